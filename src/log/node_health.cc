/*
 * Turns per-cycle failure and success reports into log lines written only on changes. Each key's
 * outage lives in a map entry from its first failure to its recovery. NoteFailure and NoteRecovery
 * keep the spans on 32-bit ticks by adding each unsigned difference, so a counter wrap costs
 * nothing. The public methods take the lock, call them, and pick the line to write. Nodes and
 * database connections share this logic through separate maps.
 */
#include "log/node_health.h"

#include <cinttypes>
#include <cstdio>

HealthLog::HealthLog(platform::Clock* clock, Logger* log) : clock_(clock), log_(log) {}

// Truncates to whole seconds and drops the seconds unit beyond a day; 93784000 ms is 93784 s and
// prints as 1d02h03m.
std::string HealthLog::FormatDuration(uint64_t ms) {
  const uint64_t s = ms / 1000;
  char text[64];
  if (s < 60) {
    snprintf(text, sizeof(text), "%" PRIu64 "s", s);
  } else if (s < 3600) {
    snprintf(text, sizeof(text), "%" PRIu64 "m%02" PRIu64 "s", s / 60, s % 60);
  } else if (s < 86400) {
    snprintf(text, sizeof(text), "%" PRIu64 "h%02" PRIu64 "m%02" PRIu64 "s", s / 3600,
             s / 60 % 60, s % 60);
  } else {
    snprintf(text, sizeof(text), "%" PRIu64 "d%02" PRIu64 "h%02" PRIu64 "m", s / 86400,
             s / 3600 % 24, s / 60 % 60);
  }
  return text;
}

bool HealthLog::NoteFailure(std::map<std::string, Outage>* outages, const std::string& key,
                            Outage** outage) {
  const uint32_t now = clock_->TickCount();
  auto it = outages->find(key);
  if (it == outages->end()) {
    // A new outage starts with zero spans, so the first warning carries no duration; timing starts
    // at this tick.
    Outage& fresh = (*outages)[key];
    fresh.lastTick = now;
    *outage = &fresh;
    return true;
  }
  Outage& running = it->second;
  // Unsigned difference: with lastTick 4294967000 and now 704, elapsed is 1000 ms despite the
  // wrap.
  const uint32_t elapsed = now - running.lastTick;
  running.lastTick = now;
  running.downMs += elapsed;
  running.sinceLineMs += elapsed;
  *outage = &running;
  return false;
}

bool HealthLog::NoteRecovery(std::map<std::string, Outage>* outages, const std::string& key,
                             uint64_t* downMs) {
  auto it = outages->find(key);
  if (it == outages->end()) return false;
  *downMs = it->second.downMs + static_cast<uint32_t>(clock_->TickCount() - it->second.lastTick);
  outages->erase(it);
  return true;
}

void HealthLog::NodeFailed(int32_t id, const std::string& address, const std::string& reason) {
  platform::MutexLock lock(&mu_);
  Outage* outage = nullptr;
  if (NoteFailure(&nodes_, std::to_string(id), &outage)) {
    log_->Writef("warning: node %d (%s) is failing: %s", id, OneLine(address).c_str(),
                 OneLine(reason).c_str());
  } else if (outage->sinceLineMs >= kReminderMs) {
    outage->sinceLineMs = 0;
    log_->Writef("warning: node %d (%s) still failing after %s: %s", id,
                 OneLine(address).c_str(), FormatDuration(outage->downMs).c_str(),
                 OneLine(reason).c_str());
  }
}

void HealthLog::NodeAnswered(int32_t id, const std::string& address) {
  platform::MutexLock lock(&mu_);
  uint64_t downMs = 0;
  if (NoteRecovery(&nodes_, std::to_string(id), &downMs)) {
    log_->Writef("notice: node %d (%s) answers again after %s down", id,
                 OneLine(address).c_str(), FormatDuration(downMs).c_str());
  }
}

void HealthLog::ForgetNode(int32_t id) {
  platform::MutexLock lock(&mu_);
  // With the entry gone, a later failure of the same id starts a fresh outage and a new first
  // warning.
  nodes_.erase(std::to_string(id));
}

void HealthLog::DatabaseFailed(const std::string& job, const std::string& reason) {
  platform::MutexLock lock(&mu_);
  Outage* outage = nullptr;
  if (NoteFailure(&databases_, job, &outage)) {
    log_->Writef("warning: mysql connection of the %s job is failing: %s",
                 OneLine(job).c_str(), OneLine(reason).c_str());
  } else if (outage->sinceLineMs >= kReminderMs) {
    outage->sinceLineMs = 0;
    log_->Writef("warning: mysql connection of the %s job still failing after %s: %s",
                 OneLine(job).c_str(), FormatDuration(outage->downMs).c_str(),
                 OneLine(reason).c_str());
  }
}

void HealthLog::DatabaseUp(const std::string& job) {
  platform::MutexLock lock(&mu_);
  uint64_t downMs = 0;
  if (NoteRecovery(&databases_, job, &downMs)) {
    log_->Writef("notice: mysql connection of the %s job works again after %s down",
                 OneLine(job).c_str(), FormatDuration(downMs).c_str());
  }
}
