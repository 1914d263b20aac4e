/*
 * Implements the connection wrapper and the statement helpers over the client library. Each helper
 * checks the connection and its handle before touching the library, so a missing one gives a "no
 * connection" error, false, or the library's escaping that needs no handle. Errors carry the
 * handle's last message and code, so they describe the statement just run.
 */
#include "store/mysql.h"

#include <cstdarg>
#include <cstdio>

MysqlConnection::~MysqlConnection() { Close(); }

void MysqlConnection::Close() {
  // Close can run more than once, from a call and then the destructor; the second run finds a null
  // handle.
  if (handle != nullptr) mysql_close(handle);
  handle = nullptr;
  connected = false;
}

bool MysqlPing(MysqlConnection* mysql) {
  return mysql != nullptr && mysql->handle != nullptr && mysql_ping(mysql->handle) == 0;
}

Status MysqlError(MysqlConnection* mysql) {
  if (mysql == nullptr || mysql->handle == nullptr) return Status::Database("no connection");
  return Status::Database(std::string(mysql_error(mysql->handle)) + " [" +
                          std::to_string(mysql_errno(mysql->handle)) + "]");
}

Status MysqlQuery(MysqlConnection* mysql, const char* sql) {
  if (sql == nullptr) return Status::InvalidArgument("no statement");
  if (mysql == nullptr || mysql->handle == nullptr) return MysqlError(mysql);
  if (mysql_query(mysql->handle, sql) == 0) return Status::Ok();
  return MysqlError(mysql);
}

void EscapeSqlText(MysqlConnection* mysql, const char* text, size_t len, std::string* out) {
  if (text == nullptr) len = 0;
  // This is room for the worst case, each byte escaped to two, plus the terminator: 3 bytes need
  // 7.
  out->resize(len * 2 + 1);
  unsigned long n;
  if (mysql != nullptr && mysql->handle != nullptr) {
    n = mysql_real_escape_string(mysql->handle, &(*out)[0], text ? text : "", len);
  } else {
    n = mysql_escape_string(&(*out)[0], text ? text : "", len);
  }
  // (unsigned long)-1 marks text the character set cannot take; nothing of
  // it may reach a statement then.
  out->resize(n == static_cast<unsigned long>(-1) ? 0 : n);
}

bool FormatSql(std::string* out, const char* format, ...) {
  if (out->capacity() < 256) out->reserve(256);
  for (int attempt = 0; attempt < 2; ++attempt) {
    out->resize(out->capacity());
    va_list args;
    va_start(args, format);
    // size() + 1 lets vsnprintf's terminator fall into the string's own terminator slot. args is
    // restarted on each attempt because vsnprintf consumes it.
    int n = vsnprintf(&(*out)[0], out->size() + 1, format, args);
    va_end(args);
    if (n < 0) {
      out->clear();
      return false;
    }
    // Example: a 300-character statement into 256 bytes gives n = 300. The capacity grows to at
    // least 300 and the second attempt fits.
    if (static_cast<size_t>(n) <= out->size()) {
      out->resize(n);
      return true;
    }
    out->reserve(static_cast<size_t>(n));
  }
  out->clear();
  return false;
}

const char* ColumnValue(MYSQL_RES* res, MYSQL_ROW row, const char* name) {
  if (res == nullptr || row == nullptr || name == nullptr) return nullptr;
  unsigned int count = mysql_num_fields(res);
  for (unsigned int i = 0; i < count; ++i) {
    MYSQL_FIELD* field = mysql_fetch_field_direct(res, i);
    if (field != nullptr && field->name != nullptr && strcmp(field->name, name) == 0) {
      return row[i];
    }
  }
  return nullptr;
}
