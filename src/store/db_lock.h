// The statements of the database lock: a named lock of the database server
// (GET_LOCK) that at most one connection holds at a time, and that the
// server releases when that connection ends. An instance of the service
// writes rows only while its lock connection holds the lock of its
// database, so two instances on one database never both write.
//
// Usage: the registry keeps the lock connection and calls these on it
// (SharedState::KeepDbLock); the check command reads the holder.
//
// Thread safety: the functions keep no state; the caller owns the
// connection for the call.
// Lifetime: nothing outlives a call.
#ifndef DAVORUV_STORE_DB_LOCK_H_
#define DAVORUV_STORE_DB_LOCK_H_

#include <cstdint>
#include <string>

#include "store/mysql.h"
#include "platform/status.h"

// Longest lock name every server accepts.
constexpr size_t kDbLockNameLimit = 64;

// The lock's name for database db: "davoruv:" and the database name, so
// instances on different databases of one server do not exclude each other.
// A name too long for the limit keeps its start and ends in a fixed hash of
// the whole database name.
std::string DbLockName(const std::string& db);

// Who holds the lock, as one connection sees it.
struct DbLockHolder {
  int64_t holder = 0;   // the holding connection's id; 0 = free
  int64_t self = 0;     // the asking connection's id
  std::string address;  // the holder's client host:port, when the server shows it
  bool HeldHere() const { return holder != 0 && holder == self; }
};

// Has the server end the connection after seconds without a statement, so
// that the lock of a holder whose machine vanished (no word to the server)
// is released then, instead of after the server's default of hours.
Status LimitDbLockIdle(MysqlConnection* mysql, unsigned int seconds);

// Takes the lock without waiting. *taken tells whether this connection
// holds it now (false: another connection does).
Status TryTakeDbLock(MysqlConnection* mysql, const std::string& name, bool* taken);

// Reads who holds the lock now (without the holder's address).
Status ReadDbLockHolder(MysqlConnection* mysql, const std::string& name, DbLockHolder* out);

// As ReadDbLockHolder, and the holder's client address from the process
// list (visible when the holder uses the same account, or with the
// PROCESS privilege).
Status DescribeDbLockHolder(MysqlConnection* mysql, const std::string& name, DbLockHolder* out);

// Gives the lock back; the server releases it anyway when the connection
// ends.
Status ReleaseDbLock(MysqlConnection* mysql, const std::string& name);

#endif  // DAVORUV_STORE_DB_LOCK_H_
