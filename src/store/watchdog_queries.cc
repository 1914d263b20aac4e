/*
 * Runs the watchdog's two reads through ReadFirstRow, which holds the node connection's lock for
 * both the query and its result. ReadFirstRow passes the first row, or null, to a callback that
 * fills the caller's output.
 */
#include "store/watchdog_queries.h"

#include <cstring>

#include "config/config.h"
#include "store/mysql.h"
#include "store/registry.h"
#include "store/tables.h"

namespace {

// Runs sql on the node connection and hands its result with the first row
// (null when there is none) to use, all under the connection's lock.
template <typename Use>
Status ReadFirstRow(SharedState* shared, const char* sql, Use&& use) {
  return shared->WithNodeMysql([&](MysqlConnection* mysql) {
    const Status query = MysqlQuery(mysql, sql);
    // A query failure is returned unchanged, which keeps it apart from the bad answer below.
    if (!query.ok()) return query;
    MysqlResult res(mysql_store_result(mysql->handle));
    if (!res) return Status::BadAnswer("reading the result: " + MysqlError(mysql).message());
    // use runs even for an empty result, with a null row, so each caller decides what "no row"
    // means.
    use(res.get(), mysql_fetch_row(res.get()));
    return Status::Ok();
  });
}

}  // namespace

Status ReadNewestDomainRow(SharedState* shared, NewestDomainRow* out) {
  const char* sql = tables::StatementText(tables::Statement::kNewestDomainRow);
  return ReadFirstRow(shared, sql, [out](MYSQL_RES* res, MYSQL_ROW row) {
    // Without a row, *out keeps whatever the caller put there.
    if (row == nullptr) return;
    // Looked up by column name; a NULL value leaves that field unchanged.
    if (const char* v = ColumnValue(res, row, "id")) out->id = DecimalToInt32(v);
    if (const char* v = ColumnValue(res, row, "time")) out->time = DecimalToInt64(v);
  });
}

Status ReadDomainCount(SharedState* shared, int32_t* count) {
  *count = 0;
  const char* sql = tables::StatementText(tables::Statement::kCountDomains);
  return ReadFirstRow(shared, sql, [count](MYSQL_RES* res, MYSQL_ROW row) {
    if (row == nullptr || row[0] == nullptr) return;
    MYSQL_FIELD* field = mysql_fetch_field_direct(res, 0);
    // The value is taken only when the first column's header is "count(*)", the name the
    // kCountDomains text produces.
    if (field == nullptr || strcmp(field->name, "count(*)") != 0) return;
    *count = DecimalToInt32(row[0]);
  });
}
