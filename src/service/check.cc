#include "service/check.h"

#include <curl/curl.h>
#include <mysql.h>

#include <memory>

#include "api/node_api.h"
#include "config/config.h"
#include "config/settings.h"
#include "platform/ini_reader.h"
#include "platform/process.h"
#include "service/run_codes.h"
#include "service/status_server.h"
#include "stat/node_poller.h"
#include "store/db_lock.h"
#include "store/loaders.h"
#include "store/registry.h"
#include "store/schema_check.h"

namespace check {

namespace {

// The check waits less for each statement than the jobs do: an operator is
// waiting for its answer.
constexpr unsigned int kStatementTimeoutSeconds = 5;

// Reads each node's realtime answer into a NodeAnswer; an expired session
// stays the answer, so nothing is logged in or written back.
class CheckAnswers : public NodePoller::Handler {
 public:
  explicit CheckAnswers(const std::vector<NodeRecord*>& nodes)
      : nodes_(nodes), answers(nodes.size()) {}

  Status ReadAnswer(size_t index, NodeApi* api, const NodeRequest& request,
                    const Status& transfer) override {
    RealtimeEntry realtime;
    const Status result = api->FinishRealtimeList(*nodes_[index], request, transfer, &realtime);
    NodeAnswer& a = answers[index];
    const bool refused = result.code() == Status::Code::kRefused;
    a.reachable = result.ok() || refused;
    if (refused) {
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
    a.usable = outcome.result.ok() || a.sessionExpired;
    a.failure = outcome.failure;
  }

  std::vector<NodeRecord*> const& nodes_;
  std::vector<NodeAnswer> answers;
};

std::string Address(const NodeRecord& node) {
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

// Prints the effective settings. Fails when the file cannot be read or the
// listen address is malformed.
Status PrintSettings(const std::string& iniPath, const Settings& s, FILE* out) {
  const bool readable = platform::ProfileReader(iniPath).loaded();
  fprintf(out, "configuration: %s%s\r\n", iniPath.c_str(), readable ? "" : " (cannot be read)");
  for (const std::string& line : SettingsLines(s)) fprintf(out, "%s\r\n", line.c_str());
  if (!readable) {
    return Status::InvalidArgument("configuration file " + iniPath + " cannot be read");
  }
  status::ListenAddress address;
  if (s.statusListen.empty()) return Status::Ok();
  return status::ParseListenAddress(s.statusListen, &address);
}

// Which instance writes: the holder of the database lock, if any. For
// information only; it does not change the outcome.
void PrintDbLock(MysqlConnection* conn, const Settings& s, FILE* out) {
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

Status CheckTables(MysqlConnection* conn, FILE* out) {
  std::vector<schema::FoundColumn> found;
  const Status read = schema::ReadColumns(conn, &found);
  if (!read.ok()) return read;
  const std::vector<std::string> problems = schema::CompareSchema(found);
  for (const std::string& p : problems) fprintf(out, "schema: %s\r\n", p.c_str());
  if (problems.empty()) {
    fprintf(out, "schema: every table and column the service uses is there\r\n");
    return Status::Ok();
  }
  return Status::Database(std::to_string(problems.size()) +
                          " schema problem(s), first: " + problems.front());
}

void PrintNode(const NodeRecord& node, const NodeAnswer& a, FILE* out) {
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
          node.nodeVersion[0] != '\0' ? Printable(node.nodeVersion).c_str() : "unknown",
          node.versionExt[0] != '\0' ? " " : "", Printable(node.versionExt).c_str());
}

// Asks the open nodes and prints a line for each. Fails when one is not
// usable.
Status CheckNodes(const NodeMap& nodes, SharedState* registry, FILE* out) {
  std::vector<const NodeRecord*> open;
  int closed = 0;
  for (const auto& entry : nodes) {
    if (entry.second->closed) {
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
  if (unusable == 0) return Status::Ok();
  return Status::Network("nodes: " + std::to_string(unusable) + " of " +
                         std::to_string(open.size()) + " open nodes not usable");
}

// The database part: connect as the jobs do (with a shorter wait for each
// statement, and nothing printed: the check reports for itself), compare
// the schema, load the node table into *nodes. A failure's message starts
// with "database: ".
Status CheckDatabase(const Settings& settings, NodeMap* nodes, FILE* out) {
  std::unique_ptr<MysqlConnection> conn;
  ConnectOptions options;
  options.quiet = true;
  options.readWriteTimeoutS = kStatementTimeoutSeconds;
  const Status connected = ConnectMysql(settings, options, &conn);
  if (!connected.ok()) return connected.Within("database");
  fprintf(out, "database: connected to %s:%d, database %s\r\n", settings.mysqlHost,
          settings.mysqlPort, settings.mysqlDb);
  PrintDbLock(conn.get(), settings, out);
  const Status tables = CheckTables(conn.get(), out);
  if (!tables.ok()) return tables.Within("database");
  if (!QueryAllDomainNode(conn.get(), nodes).ok()) {
    return Status::Database("database: cannot read videro_node");
  }
  return Status::Ok();
}

// Prints the last line and returns the exit status: exitOnFailure when
// result failed.
int Finish(FILE* out, const Status& result, int exitOnFailure) {
  if (result.ok()) {
    fprintf(out, "check ok\r\n");
  } else {
    fprintf(out, "check failed: %s\r\n", result.message().c_str());
  }
  fflush(out);
  return result.ok() ? kExitOk : exitOnFailure;
}

}  // namespace

std::vector<NodeAnswer> AskNodesOnce(const std::vector<const NodeRecord*>& nodes,
                                     SharedState* registry) {
  // Copies: a login or a reading must not reach the caller's records.
  std::vector<std::unique_ptr<NodeRecord>> copies;
  std::vector<NodeRecord*> asked;
  for (const NodeRecord* node : nodes) {
    copies.push_back(std::make_unique<NodeRecord>());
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
  SharedState registry(LoadSettings(iniPath));
  const Status settings = PrintSettings(iniPath, registry.settings, out);
  if (!settings.ok()) return Finish(out, settings, kExitConfig);
  NodeMap nodes;
  const Status database = CheckDatabase(registry.settings, &nodes, out);
  if (!database.ok()) return Finish(out, database, kExitConfig);
  curl_global_init(CURL_GLOBAL_ALL);
  const Status asked = CheckNodes(nodes, &registry, out);
  curl_global_cleanup();
  return Finish(out, asked, kExitNodes);
}

}  // namespace check
