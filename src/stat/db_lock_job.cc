/*
 * Runs the lock job on the shared job skeleton, calling KeepDbLockAndReport once every
 * kDbLockPeriodMs, and publishes the role as active when the registry's term is nonzero and as
 * standby otherwise, only while the lock is switched on.
 */
#include "stat/db_lock_job.h"

#include "log/metrics.h"
#include "platform/job.h"
#include "store/registry.h"

int RunDbLock(SharedState* shared) {
  platform::JobSchedule schedule;
  schedule.clock = shared->clock;
  schedule.periodMs = kDbLockPeriodMs;
  schedule.pollMs = 100;
  schedule.cycle = [shared] { KeepDbLockAndReport(shared); };
  platform::RunJob(schedule);
  return 0;
}

void KeepDbLockAndReport(SharedState* shared) {
  shared->KeepDbLock();
  ReportDbLockRole(*shared);
}

void ReportDbLockRole(const SharedState& shared) {
  if (!shared.settings.dbLockOn) return;
  metrics::GlobalMetrics().SetRole(shared.ActiveTerm() != 0 ? metrics::Role::kActive
                                                         : metrics::Role::kStandby);
}
