#include "stat/db_lock_job.h"

#include "platform/job.h"
#include "store/registry.h"

int RunDbLock(VidERO* cdn) {
  platform::JobSpec spec;
  spec.clock = cdn->clock;
  spec.periodMs = kDbLockPeriodMs;
  spec.pollMs = 100;
  spec.cycle = [cdn] { cdn->KeepDbLock(); };
  platform::RunJob(spec);
  return 0;
}
