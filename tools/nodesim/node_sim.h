// NodeSim: many simulated CDN nodes in one process, each answering the
// management interface /zelmar/webcache.zel on its own loopback endpoint
// (login, realtime list, proxy list), plus a control endpoint through which
// tests move simulated time, inject faults and read what was served.
//
// DESIGN: node time is simulated. It moves only by AdvanceMs (or, when the
// configuration sets time_scale, also with real time), so every counter is
// an exact function of it: value = base + perSecond * elapsedMs / 1000 since
// the counter's last restart or rate change. A node's CurrentTickCount is
// tick_base + simulated ms, its clock start_time + simulated seconds. All
// nodes share one MultiPortServer (one accept thread, a fixed worker pool).
// The configuration format is in tools/nodesim/README.md.
//
// Thread safety: every public operation may be called from any thread; the
// node state is guarded by one mutex.
// Lifetime: Stop (or destruction) ends every thread NodeSim started.
#ifndef DAVORUV_TOOLS_NODESIM_NODE_SIM_H_
#define DAVORUV_TOOLS_NODESIM_NODE_SIM_H_

#include <httplib.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nodesim {

class MultiPortServer;

// How a node misbehaves, for the commands listed (all when empty).
struct Fault {
  // none | garbage | html | html404 | empty | huge | drop | error | raw
  std::string mode = "none";
  std::vector<std::string> commands;  // "sign", "realtime", "proxy"
  int delayMs = 0;                    // before answering
  size_t hugeBytes = 4u << 20;        // padding of "huge" answers
  int errorNo = 0;                    // ErrorNo of "error" answers
  std::string body;                   // body of "raw" answers
  int remaining = -1;                 // matching requests left; -1 = no end

  // Reads the fields present in json over the defaults.
  static bool FromJson(const Json::Value& json, Fault* out, std::string* error);
  Json::Value ToJson() const;
};

class NodeSim {
 public:
  // Builds the nodes of config and starts serving them and the control
  // endpoint. Null with *error set when the configuration is wrong or an
  // endpoint cannot be opened.
  static std::unique_ptr<NodeSim> Start(const Json::Value& config,
                                        std::string* error);
  ~NodeSim();
  NodeSim(const NodeSim&) = delete;
  NodeSim& operator=(const NodeSim&) = delete;

  void Stop();

  int control_port() const { return controlPort_; }
  size_t node_count() const;
  std::string NodeAddress(size_t node) const;
  int NodePort(size_t node) const;

  // Simulated milliseconds since start.
  int64_t NowMs() const;
  void AdvanceMs(int64_t ms);

  // node -1 applies to every node. False with *error for a bad node number
  // or setting.
  bool SetFault(int node, const Fault& fault, std::string* error);
  bool SetDown(int node, bool down, std::string* error);
  // Restarts the node's counters (new StartTime) and every host's, or only
  // host's when it is not empty.
  bool RestartCounters(int node, const std::string& host, std::string* error);
  // Every session id handed out so far is answered with ErrorNo 21.
  bool ExpireSessions(int node, std::string* error);
  // Changes settings at run time: password, session_prefix, user_type,
  // version, version_ext (null: left out of the login answer), gzip,
  // rates and connection figures, host_rates (by host name), add_hosts,
  // remove_hosts.
  bool Configure(int node, const Json::Value& settings, std::string* error);

  // Builds every node's proxy-list answer for the current simulated time
  // now, so that serving it costs only sending its bytes (for benchmarks of
  // the client, whose figures must not include building answers). A built
  // answer is served while simulated time stands still and the node's
  // settings and counters are unchanged, for requests without a fault; it
  // keeps the request id it was built with.
  void PrebuildProxyAnswers();

  // Counters at the current simulated time, sessions, served requests and
  // faults of one node, or of all (-1) as {"now_ms", "nodes": [...]}.
  Json::Value State(int node) const;

  // True once a control "quit" arrived; waits up to ms for it.
  bool WaitForQuit(int ms);

 // One simulated node; defined in node_sim.cc.
  struct Node;

 private:
  NodeSim();

  bool Build(const Json::Value& config, std::string* error);
  bool AddNodes(const Json::Value& group, std::string* error);
  bool StartControl(const Json::Value& control, std::string* error);
  void InstallHandlers();
  void InstallControlHandlers();
  bool ForNodes(int node, std::string* error,
                const std::function<bool(Node&)>& apply);

  int64_t WallAt(int64_t nowMs) const;
  bool WaitOrStop(int ms);

  mutable std::mutex mu_;  // guards nodes_ and advancedMs_
  std::vector<std::unique_ptr<Node>> nodes_;
  int64_t advancedMs_ = 0;

  int64_t startWall_ = 0;   // simulated seconds since 1970 at time 0
  double timeScale_ = 0;    // simulated ms per real ms; 0 = advance only
  std::chrono::steady_clock::time_point realStart_;

  std::unique_ptr<MultiPortServer> server_;
  httplib::Server control_;
  std::thread controlThread_;
  int controlPort_ = 0;

  std::mutex stopMu_;  // guards stopping_ and quit_
  std::condition_variable stopCv_;
  bool stopping_ = false;  // delays end early once set
  bool quit_ = false;      // a control "quit" arrived
};

}  // namespace nodesim

#endif  // DAVORUV_TOOLS_NODESIM_NODE_SIM_H_
