// The tables' descriptions and the statements built from them: every
// statement's text exactly as the service has always sent it, the columns
// a statement names known to the schema check, and the metrics' labels.
#include "store/tables.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <set>
#include <string>
#include <vector>

#include "log/metrics.h"
#include "store/schema_check.h"

namespace {

using tables::Statement;

// Pairs one statement with the exact text StatementText must give for it, whitespace and trailing
// semicolon included.
struct PinnedStatement {
  Statement statement;
  const char* text;
};

// Written out by hand: a change to a description that changes a statement
// shows here.
const PinnedStatement kPinned[] = {
    {Statement::kInsertRealtime,
     "INSERT INTO realtime_list(id,group_id,node_id,time,StartTime,EndTime,"
     "CurrentUserConnections,CurrentUpstreamConnections,\t\t\tTotalSendKB,TotalRecvKB,"
     "TotalSendToResponseKB,TotalRecvFromResponseKB,bandwidth_down,bandwidth_up,"
     "down_increase,up_increase,\t\t\tupstream_bandwidth_down,upstream_bandwidth_up,"
     "upstream_down_increase,upstream_up_increase) \t\t\tVALUE(NULL,%d,%d,%ld,%ld,%ld,%d,%d,"
     "%ld,%ld,%ld,%ld,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f);"},
    {Statement::kInsertTotals,
     "INSERT INTO realtime_list_all(id,time,bandwidth_down,bandwidth_up,user_down,user_up,"
     "upstream_bandwidth_down,upstream_bandwidth_up,upstream_down,upstream_up) "
     "\t\t\tVALUE(NULL,%ld,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f)"},
    {Statement::kInsertHostBandwidth,
     "INSERT INTO domain_stat_host_bandwidth(id,group_id,buy_id,domain_id,time,Host,"
     "down_increase,up_increase,\t\t\t\t\tbandwidth_down,bandwidth_up,RequestCount_increase,"
     "IpCount_increase) \t\t\t\t\tVALUE(NULL,%d,%d,%d,%ld,'%s',%.3f,%.3f,%.3f,%.3f,%ld,%ld)"},
    {Statement::kInsertProductBandwidth,
     "INSERT INTO domain_stat_product_bandwidth(id,buy_id,time,down_increase,up_increase,"
     "bandwidth_down,bandwidth_up,RequestCount_increase)\t\t\t\t\tVALUE(NULL,%d,%ld,%.3f,%.3f,"
     "%.3f,%.3f,%ld)"},
    {Statement::kInsertSnapshot,
     "INSERT INTO domain_stat_temp(id,group_id,node_id,time,NO,ProxyID,Host,Balance,Enable,"
     "StartTime,EndTime,RequestCount,UploadCount,DownloadCount,IpCount,UserConnections,"
     "UpstreamConnections,bandwidth_down,bandwidth_up) \t\tVALUE(NULL,%d,%d,%ld,%d,%d,'%s',%d,"
     "%d,%ld,%ld,%ld,%ld,%ld,%d,%d,%d,%.2f,%.2f);"},
    {Statement::kUpdateSnapshot,
     "update domain_stat_temp set time=%ld,NO=%d,ProxyID=%d,StartTime=%ld,EndTime=%ld,"
     "RequestCount=%ld,\t\tUploadCount=%ld,DownloadCount=%ld,IpCount=%d,bandwidth_down=%.2f,"
     "bandwidth_up=%.2f,UserConnections=%d,UpstreamConnections=%d where node_id=%d AND "
     "host='%s'"},
    {Statement::kUpdateNodeSession,
     "update videro_node set zel_version='%s',SessionID='%s',zel_LastLoginTime='%s',"
     "version_ext='%s' where id=%d"},
    {Statement::kLoadNodes, "select * from videro_node"},
    {Statement::kLoadDomains,
     "select id,hostname,username,buy_id,group_id,`offset`,upoffset,down_begin_val,"
     "up_begin_val from videro_domain"},
    {Statement::kLoadBuys, "select id,username,product_id from videro_buy"},
    {Statement::kReadColumns,
     "select TABLE_NAME,COLUMN_NAME,DATA_TYPE,EXTRA from information_schema.COLUMNS "
     "where TABLE_SCHEMA=DATABASE()"},
    {Statement::kNewestDomainRow,
     "select id,time from domain_stat_host_bandwidth order by id desc Limit 1"},
    {Statement::kCountDomains, "select count(*) from videro_domain;"},
};

// Linear search that returns the first matching entry's text, or nullptr when kPinned has none for
// this statement; a second entry for the same statement would never be read.
const char* PinnedText(Statement statement) {
  for (const PinnedStatement& p : kPinned) {
    if (p.statement == statement) return p.text;
  }
  return nullptr;
}

// Casts each index from 0 up to kStatementCount-1 to a Statement, so every enum value in that
// range must have an entry in kPinned and match it byte for byte.
TEST(TablesTest, EveryStatementIsTheTextAlwaysSent) {
  // The pinned texts use %ld where the message ties the statements to PRId64, and the two are the
  // same only when long and int64_t have the same size, so on other targets the test fails to
  // compile instead of comparing mismatched formats.
  static_assert(sizeof(int64_t) == sizeof(long), "the pinned texts write PRId64 as %ld");
  for (int i = 0; i < tables::kStatementCount; ++i) {
    const Statement statement = static_cast<Statement>(i);
    SCOPED_TRACE(i);
    const char* pinned = PinnedText(statement);
    // ASSERT ends the test here, before the next line builds a std::string from a null pointer.
    ASSERT_NE(pinned, nullptr) << "a statement without its text in this test";
    EXPECT_EQ(std::string(tables::StatementText(statement)), pinned);
  }
}

// The column names between the first "(" and ")" of an insert, or between
// "set " and " where " of an update, each without its whitespace.
std::vector<std::string> NamedColumns(const std::string& text) {
  std::string list;
  // For an insert the list is taken from the first parentheses, which hold the column names,
  // because the VALUE parentheses come later in the text, e.g. "INSERT INTO t(id,a) VALUE(...)"
  // gives "id,a".
  if (text.compare(0, 6, "INSERT") == 0) {
    const size_t open = text.find('(');
    list = text.substr(open + 1, text.find(')') - open - 1);
  } else {
    // For an update the list runs from just after " set " (5 characters) up to " where ", so the
    // where clause's columns are not counted.
    const size_t set = text.find(" set ") + 5;
    list = text.substr(set, text.find(" where ") - set);
  }
  std::vector<std::string> names;
  std::string name;
  // The appended comma flushes the last name; tabs and spaces are dropped, so
  // "\t\tUploadCount=%ld" becomes "UploadCount=%ld".
  for (char c : list + ",") {
    if (c == ',') {
      // Cutting at '=' turns "time=%ld" into "time"; an insert's names have no '=', so find
      // returns npos and the whole name is kept.
      names.push_back(name.substr(0, name.find('=')));
      name.clear();
    } else if (c != ' ' && c != '\t') {
      name += c;
    }
  }
  return names;
}

// The table name must match exactly but the column may differ in letter case, so "sessionid" would
// pass where the schema check lists "SessionID".
bool Required(const std::string& table, const std::string& column) {
  for (const schema::RequiredColumn& r : schema::RequiredColumns()) {
    if (table == r.table && strcasecmp(column.c_str(), r.column) == 0) return true;
  }
  return false;
}

// What each insert names is what the schema check requires of its table,
// and every column an update sets is required too: -check cannot pass a
// database on which the rows then fail.
TEST(TablesTest, SchemaCheckRequiresEveryColumnAStatementNames) {
  // Only statements that write are listed here, each with the table it writes.
  const struct {
    Statement statement;
    const char* table;
  } kWrites[] = {
      {Statement::kInsertRealtime, "realtime_list"},
      {Statement::kInsertTotals, "realtime_list_all"},
      {Statement::kInsertHostBandwidth, "domain_stat_host_bandwidth"},
      {Statement::kInsertProductBandwidth, "domain_stat_product_bandwidth"},
      {Statement::kInsertSnapshot, "domain_stat_temp"},
      {Statement::kUpdateSnapshot, "domain_stat_temp"},
      {Statement::kUpdateNodeSession, "videro_node"},
  };
  for (const auto& write : kWrites) {
    const std::string text = tables::StatementText(write.statement);
    SCOPED_TRACE(text);
    const std::vector<std::string> named = NamedColumns(text);
    ASSERT_FALSE(named.empty());
    for (const std::string& column : named) EXPECT_TRUE(Required(write.table, column)) << column;
    // Updates stop here because they may set only some of a table's columns; an insert must also
    // name every required column.
    if (text.compare(0, 6, "INSERT") != 0) continue;
    std::vector<std::string> required;
    for (const schema::RequiredColumn& r : schema::RequiredColumns()) {
      if (write.table == std::string(r.table)) required.push_back(r.column);
    }
    // The comparison is between ordered vectors, so the schema check must list a table's columns
    // in the insert's order; domain_stat_temp, written by both an insert and an update, is held to
    // its insert's list.
    EXPECT_EQ(named, required);
  }
}

// A written table's numbered id must be AUTO_INCREMENT; the node table,
// read with "select *", must spell its columns exactly.
TEST(TablesTest, SchemaCheckKnowsHowEachTableIsUsed) {
  // A made-up database of three columns, each with false as the last field: realtime_list.id is
  // present but not flagged, the node column is lower case, the domain column is upper case, and
  // domain_stat_temp is absent.
  const std::vector<std::string> problems = schema::CompareSchema({
      {"realtime_list", "id", "int", false},
      {"videro_node", "sessionid", "varchar", false},
      {"videro_domain", "HOSTNAME", "varchar", false},
  });
  // Matches whole problem lines only, so any change to a message's wording fails these checks.
  auto has = [&problems](const std::string& line) {
    for (const std::string& p : problems) {
      if (p == line) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("column realtime_list.id must be AUTO_INCREMENT (rows are inserted with a "
                  "NULL id)"));
  EXPECT_TRUE(has("column videro_node.sessionid must be spelled SessionID"));
  // videro_domain is read with named columns, so an upper-case name still counts as present; only
  // videro_node is held to exact spelling.
  EXPECT_FALSE(has("column videro_domain.hostname is missing"));  // any case will do
  // A table with no columns in the input is reported once as a missing table.
  EXPECT_TRUE(has("table domain_stat_temp is missing"));
}

TEST(TablesTest, MetricsLabelEachWrittenTableByItsName) {
  const std::set<std::string> written = {"realtime_list", "realtime_list_all",
                                         "domain_stat_host_bandwidth",
                                         "domain_stat_product_bandwidth", "domain_stat_temp",
                                         "videro_node"};
  std::set<std::string> labels;
  // Walks every metrics table by index, casting each index the same way as the statements above.
  for (int i = 0; i < metrics::kTableCount; ++i) {
    const std::string label = metrics::TableName(static_cast<metrics::Table>(i));
    // insert returns false in .second when the label was already seen, so two metrics tables
    // sharing a label fail here.
    EXPECT_TRUE(labels.insert(label).second) << label;
    bool described = false;
    // The |= keeps scanning every table in kAllTables and only records whether any of them has
    // this name.
    for (const tables::Table* table : tables::kAllTables) described |= label == table->name;
    EXPECT_TRUE(described) << label << " names no table";
  }
  // The labels must be exactly the six tables that are written, so a table that is only read gets
  // no label.
  EXPECT_EQ(labels, written);
}

}  // namespace
