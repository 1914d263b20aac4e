#include "stat/db_lock_job.h"

#include "platform/job.h"
#include "store/registry.h"

int RunDbLock(VidERO* cdn) {
  platform::JobSchedule schedule;
  schedule.clock = cdn->clock;
  schedule.periodMs = kDbLockPeriodMs;
  schedule.pollMs = 100;
  schedule.cycle = [cdn] { cdn->KeepDbLock(); };
  platform::RunJob(schedule);
  return 0;
}
