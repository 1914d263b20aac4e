#include "stat/db_lock_job.h"

#include "stat/stat_util.h"
#include "store/registry.h"

int RunDbLock(VidERO* cdn) {
  RunPeriodically(cdn->clock, Periodic{kDbLockPeriodMs, false, 100}, nullptr, [cdn] {
    cdn->KeepDbLock();
    return true;
  });
  return 0;
}
