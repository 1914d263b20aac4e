// The loaders: each reads one table and merges its rows into the map of
// records its caller owns. A row under a new key becomes a new record, a
// known row refreshes its record's table fields, and the records of rows
// that vanished are kept and marked stale. A loader returns ok when the
// table was read; otherwise a database error naming the table (the map is as
// it was) or, when memory ran out, an internal error (the map holds the rows
// merged until then).
//
// Thread safety: the caller owns the map and the connection it passes;
// QueryAllNodes uses the registry's node connection under its lock.
#ifndef DAVORUV_STORE_LOADERS_H_
#define DAVORUV_STORE_LOADERS_H_

#include "platform/status.h"
#include "store/mysql.h"
#include "store/records.h"
#include "store/registry.h"

// videro_node through the node connection (the node job's records).
Status QueryAllNodes(SharedState* shared, NodeMap* nodes);
// videro_node through conn (the domain job's own records of the nodes).
Status QueryAllDomainNode(MysqlConnection* conn, NodeMap* nodes);
// videro_domain, keyed by MakeDomainKey(hostname, group_id).
Status QueryAllDomain(MysqlConnection* conn, DomainMap* domains);
// videro_buy, keyed by id.
Status QueryAllBuy(MysqlConnection* conn, BuyMap* buys);

#endif  // DAVORUV_STORE_LOADERS_H_
