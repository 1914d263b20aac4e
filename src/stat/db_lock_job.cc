#include "stat/db_lock_job.h"

#include "log/metrics.h"
#include "platform/job.h"
#include "store/registry.h"

int RunDbLock(VidERO* cdn) {
  platform::JobSchedule schedule;
  schedule.clock = cdn->clock;
  schedule.periodMs = kDbLockPeriodMs;
  schedule.pollMs = 100;
  schedule.cycle = [cdn] { KeepDbLockAndReport(cdn); };
  platform::RunJob(schedule);
  return 0;
}

void KeepDbLockAndReport(VidERO* cdn) {
  cdn->KeepDbLock();
  ReportDbLockRole(*cdn);
}

void ReportDbLockRole(const VidERO& cdn) {
  if (!cdn.settings.dbLockOn) return;
  metrics::GlobalMetrics().SetRole(cdn.ActiveTerm() != 0 ? metrics::Role::kActive
                                                         : metrics::Role::kStandby);
}
