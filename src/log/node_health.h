// HealthLog: the health of the nodes and of each job's database connection,
// told in the service log by its changes instead of once per cycle. When a
// node (or a connection) starts failing it writes one warning naming it and
// the reason; while it keeps failing, at most one reminder per hour; when
// it works again, one notice with how long it was down.
//
// The caller reports every outcome, every cycle (NodeFailed / NodeAnswered,
// DatabaseFailed / DatabaseUp); the object decides what is worth a line.
// Durations come from the clock's tick counter, summed report by report,
// so they survive its 32-bit wrap as long as reports come more often than
// every 49 days.
//
// Thread safety: every method may be called from any thread (one lock).
// Lifetime: the clock and the log handed to the constructor must outlive
// the object.
#ifndef DAVORUV_LOG_NODE_HEALTH_H_
#define DAVORUV_LOG_NODE_HEALTH_H_

#include <cstdint>
#include <map>
#include <string>

#include "log/logger.h"
#include "platform/clock.h"
#include "platform/mutex.h"

class HealthLog {
 public:
  // At most one reminder per this span while something stays down.
  static constexpr uint64_t kReminderMs = 3600u * 1000u;

  explicit HealthLog(platform::Clock* clock = platform::SystemClock(), Logger* log = &g_log);
  HealthLog(const HealthLog&) = delete;
  HealthLog& operator=(const HealthLog&) = delete;

  // A node gave no usable answer; address is "ip:port", reason a short text
  // ("connection refused", "time-out", "error code 20", ...).
  void NodeFailed(int32_t id, const std::string& address, const std::string& reason);
  void NodeAnswered(int32_t id, const std::string& address);
  // Forgets a node (removed from the node table) without a line.
  void ForgetNode(int32_t id);

  // job names the connection ("node", "domain", "snapshot").
  void DatabaseFailed(const std::string& job, const std::string& reason);
  void DatabaseUp(const std::string& job);

  // "45s", "12m05s", "3h00m10s", "2d04h00m".
  static std::string FormatDuration(uint64_t ms);

 private:
  struct Outage {
    uint32_t lastTick = 0;      // tick of the latest report
    uint64_t downMs = 0;        // since the first failure
    uint64_t sinceLineMs = 0;   // since the last line written about it
  };

  // The outage of key after a failure report: a new one (true) or the
  // running one, with its spans moved on to now.
  bool NoteFailure(std::map<std::string, Outage>* outages, const std::string& key,
                   Outage** outage);
  // Ends the outage of key; false when there was none. *downMs: its length.
  bool NoteRecovery(std::map<std::string, Outage>* outages, const std::string& key,
                    uint64_t* downMs);

  platform::Clock* const clock_;
  Logger* const log_;

  // ---- State below is protected by mu_ ----
  platform::Mutex mu_;
  std::map<std::string, Outage> nodes_ GUARDED_BY(mu_);      // by node id as text
  std::map<std::string, Outage> databases_ GUARDED_BY(mu_);  // by job name
};

#endif  // DAVORUV_LOG_NODE_HEALTH_H_
