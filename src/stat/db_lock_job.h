// The database lock job (thread RunDbLock): every few seconds it takes the
// database lock while this instance stands by, or checks that it still
// holds it while active (SharedState::KeepDbLock). The statistics jobs and the
// crontab read the outcome (the registry's term) and do nothing while
// standing by.
//
// Thread safety: its own thread; everything it touches is the registry's
// lock state, under dbLockLock.
// Lifetime: the registry outlives the thread. The run body takes the lock
// once before it starts anything, and gives it back after every job has
// ended.
#ifndef DAVORUV_STAT_DB_LOCK_JOB_H_
#define DAVORUV_STAT_DB_LOCK_JOB_H_

#include <cstdint>

class SharedState;

// How often a standby tries the lock and the holder checks it: a takeover
// comes this long at most after the server released the lock.
constexpr uint32_t kDbLockPeriodMs = 3000;

// Thread entry; returns at stopFlag without giving the lock back.
int RunDbLock(SharedState* shared);

// Takes or checks the lock (SharedState::KeepDbLock) and shows the outcome in the
// metrics (ReportDbLockRole).
void KeepDbLockAndReport(SharedState* shared);

// Shows in the metrics whether this instance writes, as the database lock
// leaves it now: active or standby. Nothing while the lock is off (the
// metrics' role stays "lock off"). Called after every step that may change
// it; a report that races with a change is put right by the next period's.
void ReportDbLockRole(const SharedState& shared);

#endif  // DAVORUV_STAT_DB_LOCK_JOB_H_
