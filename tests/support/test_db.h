// TestDb: a private database on the test server for one test.
//
// The server comes from the environment that scripts/testdb.sh start prints
// (DAVORUV_TEST_DB_HOST, _PORT, _USER, _PASSWD). Create makes a database with
// a fresh name (so tests may run in parallel), loads sql/schema.sql into it
// and writes <dir()>/config/davoruv.ini pointing at it, for SharedState(iniPath).
// The destructor drops the database and removes dir().
//
// Usage: derive the test fixture from DbTest; its SetUp skips the test with a
// clear message when the environment is not set and fails it when the
// database cannot be made. A fixture that overrides SetUp calls
// DbTest::SetUp() first and returns when IsSkipped() or HasFatalFailure().
//
// Thread safety: one test thread.
#ifndef DAVORUV_TESTS_SUPPORT_TEST_DB_H_
#define DAVORUV_TESTS_SUPPORT_TEST_DB_H_

#include <gtest/gtest.h>
#include <mysql.h>

#include <optional>
#include <string>
#include <vector>

class TestDb {
 public:
  using Cell = std::optional<std::string>;  // nullopt = SQL NULL
  using Row = std::vector<Cell>;

  enum class Status { kReady, kNoServer, kFailed };

  TestDb();
  ~TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  // kNoServer when the environment names no server; kFailed (with
  // LastError()) when the database cannot be set up.
  Status Create();

  // Runs one or more statements (separated by ';'), discarding any result.
  bool Exec(const std::string& sql);
  // Rows of a query; empty (and LastError() set) on failure.
  std::vector<Row> QueryRows(const std::string& sql);
  // First column of the first row; nullopt when the query fails, gives no
  // row or the value is NULL.
  Cell QueryScalar(const std::string& sql);

  // Rewrites config/davoruv.ini. Lines given here come first in their
  // section and so win over the defaults (the test database, 60 s
  // intervals, offset 1). Returns the file's path.
  std::string WriteIni(const std::string& statSectionLines = "",
                       const std::string& mysqlLines = "");

  const std::string& name() const { return name_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& passwd() const { return passwd_; }
  // A scratch directory of the test (holds config/).
  const std::string& dir() const { return dir_; }
  std::string iniPath() const { return dir_ + "/config/davoruv.ini"; }
  const std::string& LastError() const { return error_; }

 private:
  bool Fail(const std::string& what);

  MYSQL* conn_ = nullptr;
  std::string host_, user_, passwd_, name_, dir_, error_;
  int port_ = 0;
  bool created_ = false;
};

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override;

  TestDb db_;
};

#endif  // DAVORUV_TESTS_SUPPORT_TEST_DB_H_
