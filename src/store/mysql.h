// MysqlConnection: one database connection (owns the client library's MYSQL
// handle), and the small helpers every statement of the service goes through:
// ping, query, escaping of quoted text, formatting into a growable buffer and
// reading a column of a row by name.
//
// DESIGN: a connection is opened by the registry's connect operations with
// automatic reconnect, so a ping before each statement quietly reopens a
// connection the server has dropped. Nothing may depend on session state
// (variables, temporary tables, LAST_INSERT_ID across statements): a
// reconnect loses it.
//
// Thread safety: a MysqlConnection is used by one thread at a time (see the
// registry for which thread owns which connection). The free functions keep
// no state of their own.
// Lifetime: the object closes its handle on destruction.
#ifndef DAVORUV_STORE_MYSQL_H_
#define DAVORUV_STORE_MYSQL_H_

#include <mysql.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "platform/status.h"

class MysqlConnection {
 public:
  MysqlConnection() = default;
  ~MysqlConnection();
  MysqlConnection(const MysqlConnection&) = delete;
  MysqlConnection& operator=(const MysqlConnection&) = delete;

  // Closes the handle (if any) and forgets it.
  void Close();

  MYSQL* handle = nullptr;  // from mysql_init; null when none
  bool connected = false;   // mysql_real_connect succeeded on this handle
};

// Whether the connection and its handle exist and mysql_ping succeeds
// (which reconnects a dropped connection).
bool MysqlPing(MysqlConnection* mysql);
// Runs one statement: ok, or a database error with the server's reason
// ("Table 'x' doesn't exist [1146]", or "no connection"). Callers put what
// they were doing in front (Status::Within).
Status MysqlQuery(MysqlConnection* mysql, const char* sql);
inline Status MysqlQuery(MysqlConnection* mysql, const std::string& sql) {
  return MysqlQuery(mysql, sql.c_str());
}
// The connection's last error as MysqlQuery reports it.
Status MysqlError(MysqlConnection* mysql);

// Escapes len bytes of text for use between single quotes in a statement
// into *out (reusing its capacity). Uses the connection's character set and
// SQL mode when it has a handle; without one, the client library's escaping
// for its default character set (safe for UTF-8 text).
void EscapeSqlText(MysqlConnection* mysql, const char* text, size_t len, std::string* out);
inline void EscapeSqlText(MysqlConnection* mysql, const char* text, std::string* out) {
  EscapeSqlText(mysql, text, text ? strlen(text) : 0, out);
}

// Formats like printf into *out, replacing its content. Keeps the buffer's
// capacity from call to call and grows it when a statement does not fit, so
// a statement is never cut short. False (and *out empty) when the format
// itself fails.
bool FormatSql(std::string* out, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The value of the first column of res named exactly (case-sensitive) name
// in row, or null when there is no such column or its value is NULL.
const char* ColumnValue(MYSQL_RES* res, MYSQL_ROW row, const char* name);

// A stored result, freed at scope exit.
struct MysqlResultFree {
  void operator()(MYSQL_RES* res) const { mysql_free_result(res); }
};
using MysqlResult = std::unique_ptr<MYSQL_RES, MysqlResultFree>;

#endif  // DAVORUV_STORE_MYSQL_H_
