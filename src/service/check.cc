#include "service/check.h"

#include <curl/curl.h>
#include <mysql.h>

#include <memory>

#include "api/zel_api.h"
#include "config/config.h"
#include "config/settings.h"
#include "platform/ini_reader.h"
#include "platform/process.h"
#include "service/status_server.h"
#include "store/db_lock.h"
#include "store/loaders.h"
#include "store/registry.h"
#include "stat/node_poller.h"
#include "store/schema_check.h"
#include "service/run_codes.h"

namespace check {

namespace {

constexpr unsigned int kConnectTimeoutSeconds = 5;

// Reads each node's realtime answer into a NodeAnswer; an expired session
// stays the answer, so nothing is logged in or written back.
class CheckAnswers : public NodePoller::Handler {
 public:
  explicit CheckAnswers(const std::vector<ZelNode*>& nodes) : nodes_(nodes), answers(nodes.size()) {}

  int ReadAnswer(size_t index, CZelApi* api, const NodeRequest& request,
                 const Status& transfer) override {
    ZelRealtime realtime;
    const int result = api->FinishRealtimeList(*nodes_[index], request, transfer, &realtime);
    NodeAnswer& a = answers[index];
    a.reachable = result == kApiOk || result == kApiRefused;
    if (result == kApiRefused) {
      a.errorNo = api->errorNo;
      a.sessionExpired = api->SessionExpired(result);
    }
    return result;
  }
  bool RenewsSessions() const override { return false; }
  void Done(size_t index, const NodeOutcome& outcome) override {
    NodeAnswer& a = answers[index];
    a.id = nodes_[index]->id;
    a.seconds = outcome.answerMs / 1000.0;
    // The service logs in and asks again by itself after an expired session.
    a.usable = outcome.result == kApiOk || a.sessionExpired;
    a.failure = outcome.failure;
  }

  std::vector<ZelNode*> const& nodes_;
  std::vector<NodeAnswer> answers;
};

std::string Address(const ZelNode& node) {
  return std::string(node.ip[0] != '\0' ? node.ip : node.unicomIp) + ":" +
         std::to_string(node.adminPort);
}

// Node names come from the node table: no control characters on the console.
std::string Printable(const char* text) {
  std::string out = text;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

// Prints the effective settings. False with *reason when the file cannot
// be read or the listen address is malformed.
bool PrintSettings(const std::string& iniPath, const Settings& s, FILE* out, std::string* reason) {
  const bool readable = platform::ProfileReader(iniPath).loaded();
  fprintf(out, "configuration: %s%s\r\n", iniPath.c_str(), readable ? "" : " (cannot be read)");
  for (const std::string& line : SettingsLines(s)) fprintf(out, "%s\r\n", line.c_str());
  if (!readable) {
    *reason = "configuration file " + iniPath + " cannot be read";
    return false;
  }
  status::ListenAddress address;
  if (s.statusListen.empty()) return true;
  const Status parsed = status::ParseListenAddress(s.statusListen, &address);
  if (!parsed.ok()) *reason = parsed.message();
  return parsed.ok();
}

// Opens a connection with the configured settings. Null with *reason.
std::unique_ptr<ZelMysql> Connect(const Settings& s, std::string* reason) {
  auto conn = std::make_unique<ZelMysql>();
  conn->handle = mysql_init(nullptr);
  if (conn->handle == nullptr) {
    *reason = "database: mysql_init failed";
    return nullptr;
  }
  unsigned int timeout = kConnectTimeoutSeconds;
  mysql_options(conn->handle, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(conn->handle, MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_options(conn->handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(conn->handle, s.mysqlHost, s.mysqlUser, s.mysqlPasswd, s.mysqlDb,
                         static_cast<unsigned int>(s.mysqlPort), nullptr, 0) == nullptr) {
    *reason = std::string("database: cannot connect to ") + s.mysqlHost + ":" +
              std::to_string(s.mysqlPort) + ": " + mysql_error(conn->handle);
    return nullptr;
  }
  conn->connected = true;
  return conn;
}

// Which instance writes: the holder of the database lock, if any. For
// information only; it does not change the outcome.
void PrintDbLock(ZelMysql* conn, const Settings& s, FILE* out) {
  if (!s.dbLockOn) {
    fprintf(out, "database lock: off (db_lock=0): every instance on this database writes\r\n");
    return;
  }
  const std::string name = DbLockName(s.mysqlDb);
  DbLockHolder holder;
  const Status status = DescribeDbLockHolder(conn, name, &holder);
  if (!status.ok()) {
    fprintf(out, "database lock %s: cannot be read: %s\r\n", name.c_str(),
            status.message().c_str());
  } else if (holder.holder == 0) {
    fprintf(out, "database lock %s: free, no instance is active\r\n", name.c_str());
  } else {
    fprintf(out, "database lock %s: held by connection %lld%s%s (the active instance)\r\n",
            name.c_str(), static_cast<long long>(holder.holder),
            holder.address.empty() ? "" : " from ", holder.address.c_str());
  }
}

bool CheckTables(ZelMysql* conn, FILE* out, std::string* reason) {
  std::vector<schema::FoundColumn> found;
  const Status read = schema::ReadColumns(conn, &found);
  if (!read.ok()) {
    *reason = "database: " + read.message();
    return false;
  }
  const std::vector<std::string> problems = schema::CompareSchema(found);
  for (const std::string& p : problems) fprintf(out, "schema: %s\r\n", p.c_str());
  if (problems.empty()) {
    fprintf(out, "schema: every table and column the service uses is there\r\n");
    return true;
  }
  *reason = "database: " + std::to_string(problems.size()) + " schema problem(s), first: " +
            problems.front();
  return false;
}

void PrintNode(const ZelNode& node, const NodeAnswer& a, FILE* out) {
  std::string state;
  if (a.usable) {
    state = std::string("reachable, session ") + (a.sessionExpired ? "expired" : "valid");
  } else {
    state = InfoOf(a.failure).check;
    if (a.failure == NodeFailure::kErrorCode) state += " " + std::to_string(a.errorNo);
  }
  fprintf(out, "node %d %s %s: %s, %.3f s, version %s%s%s\r\n", node.id,
          Printable(node.name).c_str(), Printable(Address(node).c_str()).c_str(), state.c_str(),
          a.seconds,
          node.zelVersion[0] != '\0' ? Printable(node.zelVersion).c_str() : "unknown",
          node.versionExt[0] != '\0' ? " " : "", Printable(node.versionExt).c_str());
}

// Asks the open nodes and prints a line for each. False with *reason when
// one is not usable.
bool CheckNodes(const NodeMap& nodes, VidERO* registry, FILE* out, std::string* reason) {
  std::vector<const ZelNode*> open;
  int closed = 0;
  for (const auto& entry : nodes) {
    if (entry.second->isClose != 0) {
      ++closed;
    } else {
      open.push_back(entry.second.get());
    }
  }
  fprintf(out, "nodes: %zu open, %d closed (not asked)\r\n", open.size(), closed);
  const std::vector<NodeAnswer> answers = AskNodesOnce(open, registry);
  size_t unusable = 0;
  for (size_t i = 0; i < open.size(); ++i) {
    PrintNode(*open[i], answers[i], out);
    if (!answers[i].usable) ++unusable;
  }
  if (unusable == 0) return true;
  *reason = "nodes: " + std::to_string(unusable) + " of " + std::to_string(open.size()) +
            " open nodes not usable";
  return false;
}

// The database part: connect, compare the schema, load the node table into
// *nodes. False with *reason.
bool CheckDatabase(const Settings& settings, NodeMap* nodes, FILE* out, std::string* reason) {
  std::unique_ptr<ZelMysql> conn = Connect(settings, reason);
  if (!conn) return false;
  fprintf(out, "database: connected to %s:%d, database %s\r\n", settings.mysqlHost,
          settings.mysqlPort, settings.mysqlDb);
  PrintDbLock(conn.get(), settings, out);
  if (!CheckTables(conn.get(), out, reason)) return false;
  if (!QueryAllDomainNode(conn.get(), nodes)) {
    *reason = "database: cannot read videro_node";
    return false;
  }
  return true;
}

int Finish(FILE* out, int status, const std::string& reason) {
  if (status == kExitOk) {
    fprintf(out, "check ok\r\n");
  } else {
    fprintf(out, "check failed: %s\r\n", reason.c_str());
  }
  fflush(out);
  return status;
}

}  // namespace

std::vector<NodeAnswer> AskNodesOnce(const std::vector<const ZelNode*>& nodes, VidERO* registry) {
  // Copies: a login or a reading must not reach the caller's records.
  std::vector<std::unique_ptr<ZelNode>> copies;
  std::vector<ZelNode*> asked;
  for (const ZelNode* node : nodes) {
    copies.push_back(std::make_unique<ZelNode>());
    copies.back()->CopyConfig(*node);
    asked.push_back(copies.back().get());
  }
  CheckAnswers answers(asked);
  NodePoller poller(registry, NodeCommand::kRealtimeList);
  poller.Run(asked, &answers);
  return answers.answers;
}

int RunCheck(const std::string& iniPath, FILE* out) {
  // As the service does: each node request holds a descriptor, and the
  // number in flight follows the limit.
  platform::RaiseDescriptorLimit();
  VidERO registry(LoadSettings(iniPath));
  std::string reason;
  if (!PrintSettings(iniPath, registry.settings, out, &reason)) {
    return Finish(out, kExitConfig, reason);
  }
  NodeMap nodes;
  if (!CheckDatabase(registry.settings, &nodes, out, &reason)) {
    return Finish(out, kExitConfig, reason);
  }
  curl_global_init(CURL_GLOBAL_ALL);
  const bool nodesOk = CheckNodes(nodes, &registry, out, &reason);
  curl_global_cleanup();
  return Finish(out, nodesOk ? kExitOk : kExitNodes, reason);
}

}  // namespace check
