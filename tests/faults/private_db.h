// PrivateDb: a MariaDB server of one test's own, started and stopped with
// scripts/testdb.sh, which a test may stop in the middle of a run and start
// again on the same port with the same data, or leave down from the start.
// Queries go through a fresh connection each time, so they work across a
// restart. The account and its password are the ones the script made (the
// password is random and survives a restart).
//
// Thread safety: one test thread.
// Lifetime: the destructor stops the server (only the one it started, by the
// pid the script keeps) and removes its directory.
#ifndef DAVORUV_TESTS_FAULTS_PRIVATE_DB_H_
#define DAVORUV_TESTS_FAULTS_PRIVATE_DB_H_

#include <mysql.h>

#include <cstdint>
#include <optional>
#include <string>

class PrivateDb {
 public:
  PrivateDb();
  ~PrivateDb();
  PrivateDb(const PrivateDb&) = delete;
  PrivateDb& operator=(const PrivateDb&) = delete;

  // The first call makes the directory and picks a free port; later calls
  // reuse both. False (with LastError) when the server does not come up.
  bool Start();
  // Stops the server and keeps its data for the next Start.
  bool Stop();

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  const std::string& passwd() const { return passwd_; }
  // [mysql] lines of the service's configuration for this server.
  std::string MysqlIniLines() const;

  // Runs statements (';' separated); false with LastError on failure.
  bool Exec(const std::string& sql);
  // First column of the first row; nullopt on failure, no row or NULL.
  std::optional<std::string> Scalar(const std::string& sql);
  int64_t Count(const std::string& fromWhere);
  const std::string& LastError() const { return error_; }

 private:
  bool RunScript(const std::string& args, std::string* output);
  MYSQL* Connect(MYSQL* conn, unsigned long flags);

  std::string dir_;
  std::string passwd_;
  int port_ = 0;
  std::string error_;
};

#endif  // DAVORUV_TESTS_FAULTS_PRIVATE_DB_H_
