// The domain snapshot job (thread RunDomainInsert): every 10 minutes, once
// the domain statistics have written their first rows, it drains the
// snapshot queue into domain_stat_temp, updating the row of each node and
// host or inserting one when there is none.
//
// Thread safety: the job's thread alone uses domainTempMysql; items are
// taken from the queue under snapshotLock and written outside it.
// Lifetime: the registry (and its clock) outlives the thread.
#ifndef DAVORUV_STAT_SNAPSHOT_JOB_H_
#define DAVORUV_STAT_SNAPSHOT_JOB_H_

#include <cstdint>
#include <string>

#include "store/records.h"

class VidERO;

constexpr uint32_t kSnapshotStartDelayMs = 2000;
constexpr uint32_t kSnapshotFlushMs = 600000;  // 10 minutes
constexpr int kSnapshotBatch = 30;             // items between 50 ms pauses

// Thread entry; prints "RunDomainInsert return failed.\r\n" when the job is
// off (domainStatTimeval 0).
int RunDomainInsert(VidERO* cdn);

// Writes one item: update of its node's and host's row, or an insert when
// no row matched. escaped is a reusable buffer for the escaped host.
bool UpdateDoaminTemp(const DomainRealtime& item, VidERO* cdn, std::string* escaped);
bool InserDoaminTemp(const DomainRealtime& item, VidERO* cdn, std::string* escaped);

#endif  // DAVORUV_STAT_SNAPSHOT_JOB_H_
