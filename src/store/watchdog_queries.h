// The stall watchdog's two reads: the newest domain_stat_host_bandwidth row
// and the number of domains, each on the registry's node connection. Each
// tells which step failed, because the watchdog reports the two apart: a
// failed statement (also without a connection) is a database error, a
// result that could not be fetched a bad answer.
//
// Thread safety: any thread; each read holds the node connection's lock for
// its statement and result.
// Lifetime: the registry must outlive the call.
#ifndef DAVORUV_STORE_WATCHDOG_QUERIES_H_
#define DAVORUV_STORE_WATCHDOG_QUERIES_H_

#include <cstdint>

#include "platform/status.h"

class SharedState;

// The id and time of the newest domain_stat_host_bandwidth row; both 0 when
// there is none or a column is NULL.
struct NewestDomainRow {
  int32_t id = 0;
  int64_t time = 0;
};

Status ReadNewestDomainRow(SharedState* shared, NewestDomainRow* row);
// Rows of videro_domain into *count; 0 when the answer holds no usable count.
Status ReadDomainCount(SharedState* shared, int32_t* count);

#endif  // DAVORUV_STORE_WATCHDOG_QUERIES_H_
