#include "store/watchdog_queries.h"

#include <cstring>

#include "config/config.h"
#include "store/mysql.h"
#include "store/registry.h"
#include "store/rows.h"

ReadFailure ReadNewestDomainRow(VidERO* cdn, NewestDomainRow* out) {
  return cdn->WithNodeMysql([out](ZelMysql* mysql) {
    if (MysqlQuery(mysql, kNewestDomainRowQuery) != 1) return ReadFailure::kStatement;
    MysqlResult res(mysql_store_result(mysql->handle));
    if (!res) return ReadFailure::kResult;
    MYSQL_ROW row = mysql_fetch_row(res.get());
    if (row == nullptr) return ReadFailure::kNone;
    if (const char* v = ColumnValue(res.get(), row, "id")) out->id = DecimalToInt32(v);
    if (const char* v = ColumnValue(res.get(), row, "time")) out->time = DecimalToInt64(v);
    return ReadFailure::kNone;
  });
}

ReadFailure ReadDomainCount(VidERO* cdn, int32_t* count) {
  *count = 0;
  return cdn->WithNodeMysql([count](ZelMysql* mysql) {
    if (MysqlQuery(mysql, kDomainCountQuery) != 1) return ReadFailure::kStatement;
    MysqlResult res(mysql_store_result(mysql->handle));
    if (!res) return ReadFailure::kResult;
    MYSQL_ROW row = mysql_fetch_row(res.get());
    if (row == nullptr || row[0] == nullptr) return ReadFailure::kNone;
    MYSQL_FIELD* field = mysql_fetch_field_direct(res.get(), 0);
    if (field == nullptr || strcmp(field->name, "count(*)") != 0) return ReadFailure::kNone;
    *count = DecimalToInt32(row[0]);
    return ReadFailure::kNone;
  });
}
