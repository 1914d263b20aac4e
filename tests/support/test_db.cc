/*
 * Gives each test its own database on the server named by the environment, plus a scratch
 * directory whose ini file points the program at it. Create reads the DAVORUV_TEST_DB_* variables,
 * makes the directory, connects with multi-statement support, recreates a uniquely named database,
 * loads the schema and writes the ini. Exec, QueryRows and QueryScalar then run SQL on that one
 * connection and record failures in error_ through Fail. The destructor drops the database only if
 * Create got as far as making it, then removes the directory; DbTest maps Create's three outcomes
 * to ready, skipped or failed.
 */
#include "test_db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// The client library's global set-up, once, before any test thread opens a
// connection.
void InitClientLibraryOnce() {
  // A function-local static is initialised once even when several threads reach it together, so
  // the library set-up runs a single time per process.
  static const int init = mysql_library_init(0, nullptr, nullptr);
  (void)init;
}

// An unset variable and one set to an empty value both come back as "", which Create treats alike
// as absent.
std::string Env(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

}  // namespace

TestDb::TestDb() { InitClientLibraryOnce(); }

// created_ keeps a Create that stopped before making the database from dropping one of the same
// name; the connection is closed either way, and the directory goes whenever mkdtemp had
// succeeded.
TestDb::~TestDb() {
  if (conn_ != nullptr) {
    if (created_) mysql_query(conn_, ("DROP DATABASE IF EXISTS `" + name_ + "`").c_str());
    mysql_close(conn_);
  }
  if (!dir_.empty()) {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
  }
}

// Always returns false so callers can write return Fail(...); with a connection the server's
// message is appended, e.g. "query failed: SELECT 1: <message>".
bool TestDb::Fail(const std::string& what) {
  error_ = what;
  if (conn_ != nullptr) error_ += ": " + std::string(mysql_error(conn_));
  return false;
}

TestDb::Status TestDb::Create() {
  host_ = Env("DAVORUV_TEST_DB_HOST");
  std::string port = Env("DAVORUV_TEST_DB_PORT");
  user_ = Env("DAVORUV_TEST_DB_USER");
  passwd_ = Env("DAVORUV_TEST_DB_PASSWD");
  // An empty password is allowed; a missing host, port or user means there is no server, so the
  // test is skipped rather than failed.
  if (host_.empty() || port.empty() || user_.empty()) return Status::kNoServer;
  port_ = atoi(port.c_str());

  // mkdtemp replaces the six X's in place, so the template has to be a writable array and not a
  // string literal.
  char dirTemplate[] = "/tmp/davoruv-testdb-case-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) {
    error_ = "mkdtemp failed";
    return Status::kFailed;
  }
  dir_ = dirTemplate;
  // WriteIni opens config/davoruv.ini inside this directory.
  mkdir((dir_ + "/config").c_str(), 0755);

  // pid and a counter: unique among the tests running now; a leftover of a
  // crashed earlier run under the same name is dropped first.
  static std::atomic<int> counter{0};
  // For example pid 4242 on the third call in the process gives davoruv_t4242_2, since the counter
  // starts at 0.
  name_ = "davoruv_t" + std::to_string(getpid()) + "_" + std::to_string(counter++);

  conn_ = mysql_init(nullptr);
  if (conn_ == nullptr) {
    error_ = "mysql_init failed";
    return Status::kFailed;
  }
  // CLIENT_MULTI_STATEMENTS is what lets Exec send the DROP and CREATE pair, and the whole schema
  // file, as one text.
  if (mysql_real_connect(conn_, host_.c_str(), user_.c_str(), passwd_.c_str(), nullptr,
                         port_, nullptr, CLIENT_MULTI_STATEMENTS) == nullptr) {
    Fail("connect to the test server " + host_ + ":" + port);
    return Status::kFailed;
  }
  if (!Exec("DROP DATABASE IF EXISTS `" + name_ + "`; CREATE DATABASE `" + name_ +
            "` CHARACTER SET utf8mb4")) {
    return Status::kFailed;
  }
  // Set as soon as the database exists, so the destructor drops it even when a later step fails.
  created_ = true;
  if (mysql_select_db(conn_, name_.c_str()) != 0) {
    Fail("select database " + name_);
    return Status::kFailed;
  }
  // DAVORUV_SOURCE_DIR is pasted next to the literal path, so the schema is read from the source
  // tree whatever the working directory; a missing file and an empty one both fail below.
  std::ifstream schemaFile(DAVORUV_SOURCE_DIR "/sql/schema.sql");
  std::stringstream schema;
  schema << schemaFile.rdbuf();
  if (schema.str().empty()) {
    error_ = "cannot read " DAVORUV_SOURCE_DIR "/sql/schema.sql";
    return Status::kFailed;
  }
  if (!Exec(schema.str())) return Status::kFailed;
  WriteIni();
  return Status::kReady;
}

bool TestDb::Exec(const std::string& sql) {
  if (conn_ == nullptr) return Fail("no connection");
  if (mysql_query(conn_, sql.c_str()) != 0) return Fail("query failed: " + sql);
  // Drain every result of a multi-statement text; an error in a later
  // statement shows up here.
  for (;;) {
    MYSQL_RES* res = mysql_store_result(conn_);
    if (res != nullptr) mysql_free_result(res);
    // -1 means no more results, 0 means another result follows, and a positive value means a
    // statement failed.
    int next = mysql_next_result(conn_);
    if (next == -1) return true;
    if (next > 0) return Fail("statement failed in: " + sql);
  }
}

std::vector<TestDb::Row> TestDb::QueryRows(const std::string& sql) {
  std::vector<Row> rows;
  if (conn_ == nullptr) {
    Fail("no connection");
    return rows;
  }
  if (mysql_query(conn_, sql.c_str()) != 0) {
    Fail("query failed: " + sql);
    return rows;
  }
  MYSQL_RES* res = mysql_store_result(conn_);
  if (res == nullptr) {
    Fail("no result: " + sql);
    return rows;
  }
  unsigned int fields = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    // Lengths are used instead of C strings so cells holding NUL bytes are copied whole; a NULL
    // column becomes nullopt.
    unsigned long* lengths = mysql_fetch_lengths(res);
    Row cells;
    for (unsigned int i = 0; i < fields; ++i) {
      if (row[i] == nullptr) {
        cells.emplace_back(std::nullopt);
      } else {
        cells.emplace_back(std::string(row[i], lengths[i]));
      }
    }
    rows.push_back(std::move(cells));
  }
  mysql_free_result(res);
  return rows;
}

TestDb::Cell TestDb::QueryScalar(const std::string& sql) {
  std::vector<Row> rows = QueryRows(sql);
  // A failed query and one that returns no rows both give nullopt here.
  if (rows.empty() || rows[0].empty()) return std::nullopt;
  return rows[0][0];
}

// A caller's lines that lack a final newline get one, so e.g. "offset=5" lands on its own line
// ahead of the default offset=1.
std::string TestDb::WriteIni(const std::string& statSectionLines, const std::string& mysqlLines) {
  std::ofstream ini(iniPath(), std::ios::trunc);
  ini << "[mysql]\n"
      << mysqlLines << (mysqlLines.empty() || mysqlLines.back() == '\n' ? "" : "\n")
      << "mysql_host=" << host_ << "\n"
      << "mysql_port=" << port_ << "\n"
      << "mysql_user=" << user_ << "\n"
      << "mysql_passwd=" << passwd_ << "\n"
      << "mysql_db=" << name_ << "\n"
      << "[ZelStat]\n"
      << statSectionLines
      << (statSectionLines.empty() || statSectionLines.back() == '\n' ? "" : "\n")
      << "zel_stat_timeval=60\n"
      << "domain_stat_timeval=60\n"
      << "offset=1\n";
  return iniPath();
}

void DbTest::SetUp() {
  switch (db_.Create()) {
    case TestDb::Status::kReady:
      return;
    case TestDb::Status::kNoServer:
      // GTEST_SKIP and FAIL each return from SetUp, so no case falls through into the next.
      GTEST_SKIP() << "no test database: run eval \"$(scripts/testdb.sh start)\" "
                      "to set DAVORUV_TEST_DB_HOST/PORT/USER/PASSWD";
    case TestDb::Status::kFailed:
      FAIL() << "cannot set up the test database: " << db_.LastError();
  }
}
