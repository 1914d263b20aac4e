/*
 * Starts and stops a MariaDB server by running a shell script through popen in a directory made by
 * mkdtemp, and reads the port and password back from the script's "export" lines. Start picks a
 * port once by trial-binding loopback ports in a fixed span, and reuses it on later calls, so a
 * restarted server keeps the same address. Exec, Scalar and Count each open a fresh connection
 * through Connect with that password, so they keep working across a stop and a start. Every
 * failure leaves its text in error_ for LastError.
 */
#include "private_db.h"

#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace {

const char kScript[] = DAVORUV_SOURCE_DIR "/scripts/testdb.sh";

struct MysqlClose {
  // Deleter that lets unique_ptr close the connection on every return path of Exec and Scalar.
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using Connection = std::unique_ptr<MYSQL, MysqlClose>;

// Ports below the kernel's ephemeral range (32768 and up by default): a
// client that keeps reconnecting while the server is down can otherwise
// connect to itself on the server's port (TCP simultaneous open) and keep
// the server from binding it again.
constexpr int kFirstPort = 23306;
// The span runs from 23306 to 25305, all below the default ephemeral range.
constexpr int kPortSpan = 2000;

bool PortFree(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // bind succeeds only when no socket holds the port. The socket is closed at once, so the script
  // can bind it.
  bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return free;
}

// The value of a line "export NAME=value" of the script's output.
std::string ExportedValue(const std::string& output, const std::string& name) {
  const std::string key = "export " + name + "=";
  size_t at = output.find(key);
  if (at == std::string::npos) return std::string();
  at += key.size();
  // If no newline follows, find gives npos and substr takes the rest of the output. For example,
  // "export DAVORUV_TEST_DB_PORT=23310\n" gives "23310". A missing key gives an empty string.
  return output.substr(at, output.find('\n', at) - at);
}

}  // namespace

PrivateDb::PrivateDb() {
  // The script removes directories of this pattern when it stops a server
  // for good.
  char pattern[] = "/tmp/davoruv-testdb.XXXXXX";
  // mkdtemp fills in the XXXXXX in place. On failure dir_ stays empty, so Start fails with "no
  // directory" and the destructor runs nothing.
  if (mkdtemp(pattern) != nullptr) dir_ = pattern;
}

PrivateDb::~PrivateDb() {
  std::string out;
  // Stops without "keep", so the script removes the directory as well.
  if (!dir_.empty()) RunScript("stop '" + dir_ + "'", &out);
}

bool PrivateDb::RunScript(const std::string& args, std::string* output) {
  // stderr is merged into stdout so that error_ carries the script's own messages.
  std::string command = std::string("'") + kScript + "' " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    error_ = "popen failed";
    return false;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) output->append(buf, n);
  // pclose gives the wait status, so an exit code other than zero and a death by signal both count
  // as failure.
  int status = pclose(pipe);
  if (status != 0) error_ = "testdb.sh " + args + ": " + *output;
  return status == 0;
}

bool PrivateDb::Start() {
  if (dir_.empty()) {
    error_ = "no directory";
    return false;
  }
  std::string out;
  if (port_ == 0) {
    // Parallel tests pick their ports from different places in the span.
    int start = static_cast<int>(getpid()) % kPortSpan;
    for (int i = 0; i < kPortSpan && port_ == 0; ++i) {
      int candidate = kFirstPort + (start + i) % kPortSpan;
      if (PortFree(candidate)) port_ = candidate;
    }
  }
  if (!RunScript("start '" + dir_ + "' " + std::to_string(port_), &out)) return false;
  const std::string port = ExportedValue(out, "DAVORUV_TEST_DB_PORT");
  passwd_ = ExportedValue(out, "DAVORUV_TEST_DB_PASSWD");
  if (port.empty() || passwd_.empty()) {
    error_ = "no port or password in: " + out;
    return false;
  }
  // True only when the script reports the very port that was asked for.
  return atoi(port.c_str()) == port_;
}

bool PrivateDb::Stop() {
  std::string out;
  return RunScript("stop '" + dir_ + "' keep", &out);
}

std::string PrivateDb::MysqlIniLines() const {
  return "mysql_host=127.0.0.1\nmysql_port=" + std::to_string(port_) +
         "\nmysql_user=davoruv\nmysql_passwd=" + passwd_ + "\nmysql_db=davoruv\n";
}

MYSQL* PrivateDb::Connect(MYSQL* conn, unsigned long flags) {
  return mysql_real_connect(conn, "127.0.0.1", "davoruv", passwd_.c_str(), "davoruv", port_,
                            nullptr, flags);
}

bool PrivateDb::Exec(const std::string& sql) {
  Connection conn(mysql_init(nullptr));
  // CLIENT_MULTI_STATEMENTS lets one call run several ';' separated statements.
  if (!conn || Connect(conn.get(), CLIENT_MULTI_STATEMENTS) == nullptr) {
    error_ = "connect: " + std::string(conn ? mysql_error(conn.get()) : "init");
    return false;
  }
  if (mysql_query(conn.get(), sql.c_str()) != 0) {
    error_ = std::string(mysql_error(conn.get())) + " in: " + sql;
    return false;
  }
  // Each statement's result must be fetched and freed before moving on. mysql_next_result returns
  // -1 when none remain, 0 when another follows, and a positive value when a later statement
  // failed.
  for (;;) {
    MYSQL_RES* res = mysql_store_result(conn.get());
    if (res != nullptr) mysql_free_result(res);
    int next = mysql_next_result(conn.get());
    if (next == -1) return true;
    if (next > 0) {
      error_ = std::string(mysql_error(conn.get())) + " in: " + sql;
      return false;
    }
  }
}

std::optional<std::string> PrivateDb::Scalar(const std::string& sql) {
  Connection conn(mysql_init(nullptr));
  if (!conn || Connect(conn.get(), 0) == nullptr ||
      mysql_query(conn.get(), sql.c_str()) != 0) {
    error_ = conn ? mysql_error(conn.get()) : "init";
    return std::nullopt;
  }
  MYSQL_RES* res = mysql_store_result(conn.get());
  // Statements that return no result set give nullopt here without changing error_.
  if (res == nullptr) return std::nullopt;
  std::optional<std::string> value;
  MYSQL_ROW row = mysql_fetch_row(res);
  if (row != nullptr && row[0] != nullptr) value = row[0];
  mysql_free_result(res);
  return value;
}

int64_t PrivateDb::Count(const std::string& fromWhere) {
  std::optional<std::string> v = Scalar("select count(*) from " + fromWhere);
  // -1 marks a failed query, which cannot be confused with a count of zero.
  return v ? atoll(v->c_str()) : -1;
}
