/*
 * Builds the statements of the database server's named lock and runs them on the caller's
 * connection. Statements that answer with a row go through QueryOneRow, which sends the statement,
 * stores the result in the caller's MysqlResult and fetches the single row. Lock names are escaped
 * for the connection and quoted before they enter a statement.
 */
#include "store/db_lock.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "config/config.h"

namespace {

constexpr char kPrefix[] = "davoruv:";

// FNV-1a, 32 bits: the same on every machine and build, so instances of
// different versions on different machines agree on a cut name.
uint32_t Fnv1a(const std::string& text) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

// Runs sql and reads its one row; *row stays valid while *result lives.
Status QueryOneRow(MysqlConnection* mysql, const std::string& sql, const char* action,
                   MysqlResult* result, MYSQL_ROW* row) {
  Status sent = MysqlQuery(mysql, sql).Within(action);
  if (!sent.ok()) return sent;
  result->reset(mysql_store_result(mysql->handle));
  if (!*result) return MysqlError(mysql).Within(action);
  *row = mysql_fetch_row(result->get());
  if (*row == nullptr) return Status::Database(std::string(action) + ": no row");
  return Status::Ok();
}

std::string Quoted(MysqlConnection* mysql, const std::string& text) {
  std::string escaped;
  EscapeSqlText(mysql, text.data(), text.size(), &escaped);
  return "'" + escaped + "'";
}

// A NULL column counts as 0. IS_USED_LOCK gives NULL for a free lock, so a free lock becomes
// holder 0.
int64_t Number(const char* value) { return value != nullptr ? DecimalToInt64(value) : 0; }

}  // namespace

std::string DbLockName(const std::string& db) {
  std::string name = kPrefix + db;
  if (name.size() <= kDbLockNameLimit) return name;
  char hash[16];
  // The hash is ':' and eight hex digits, nine characters in all. The cut below keeps 64 - 9 = 55
  // bytes, so the result is exactly the limit.
  snprintf(hash, sizeof(hash), ":%08" PRIx32, Fnv1a(db));
  name.resize(kDbLockNameLimit - strlen(hash));
  // Never half a UTF-8 character before the hash.
  while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80) {
    name.pop_back();
  }
  // A lead byte whose continuation bytes were just removed goes too. Example: a cut inside E2 82
  // AC leaves E2 82; the loop drops 82 and this line drops E2.
  if (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0xC0) name.pop_back();
  return name + hash;
}

Status LimitDbLockIdle(MysqlConnection* mysql, unsigned int seconds) {
  return MysqlQuery(mysql, "SET SESSION wait_timeout=" + std::to_string(seconds))
      .Within("limit the lock connection's idle time");
}

Status TryTakeDbLock(MysqlConnection* mysql, const std::string& name, bool* taken) {
  *taken = false;
  MysqlResult result;
  MYSQL_ROW row = nullptr;
  // NULL means the server could not even try (out of memory, killed).
  Status status = QueryOneRow(mysql, "SELECT GET_LOCK(" + Quoted(mysql, name) + ",0)",
                              "take the database lock", &result, &row);
  if (!status.ok()) return status;
  // NULL is checked before the value is read, so it never passes as "not taken". Otherwise
  // GET_LOCK with timeout 0 answers at once: 1 when this connection holds the lock, 0 when another
  // does.
  if (row[0] == nullptr) return Status::Database("take the database lock: the server gave NULL");
  *taken = Number(row[0]) == 1;
  return Status::Ok();
}

Status ReadDbLockHolder(MysqlConnection* mysql, const std::string& name, DbLockHolder* out) {
  *out = DbLockHolder();
  MysqlResult result;
  MYSQL_ROW row = nullptr;
  // Both ids come from one row of one statement, so HeldHere compares the holder with the
  // connection that asked.
  Status status =
      QueryOneRow(mysql, "SELECT IS_USED_LOCK(" + Quoted(mysql, name) + "),CONNECTION_ID()",
                  "read the database lock", &result, &row);
  if (!status.ok()) return status;
  out->holder = Number(row[0]);
  out->self = Number(row[1]);
  return Status::Ok();
}

Status DescribeDbLockHolder(MysqlConnection* mysql, const std::string& name, DbLockHolder* out) {
  Status status = ReadDbLockHolder(mysql, name, out);
  // A failed read is passed on as it is. A free lock (holder 0) has no holder to describe.
  if (!status.ok() || out->holder == 0) return status;
  MysqlResult result;
  MYSQL_ROW row = nullptr;
  // Another account's connection is invisible without PROCESS: no address then.
  if (QueryOneRow(mysql,
                  "SELECT HOST FROM information_schema.PROCESSLIST WHERE ID=" +
                      std::to_string(out->holder),
                  "read the lock holder", &result, &row)
          .ok() &&
      row[0] != nullptr) {
    out->address = row[0];
  }
  // A failed or empty address lookup is no error: the holder is still known and address stays
  // empty.
  return Status::Ok();
}

// Only whether the statement ran is returned; RELEASE_LOCK's value is not read.
Status ReleaseDbLock(MysqlConnection* mysql, const std::string& name) {
  MysqlResult result;
  MYSQL_ROW row = nullptr;
  return QueryOneRow(mysql, "SELECT RELEASE_LOCK(" + Quoted(mysql, name) + ")",
                     "release the database lock", &result, &row);
}
