/*
 * Simulates a fleet of HTTP nodes that answer a JSON sign-in, realtime-statistics and proxy-list
 * API, each node on its own endpoint of one MultiPortServer, plus a loopback control server that
 * drives them. Start runs Build, which reads global settings, adds each group of nodes through
 * AddNodes, installs the node handler, starts the server and then the control endpoint, in that
 * order. Every reported counter is linear in simulated time: NowMs adds explicitly advanced
 * milliseconds to scaled real time, and Counter turns that into totals. Node state is shared
 * between node handlers and control commands and guarded by mu_, while stopMu_ and stopCv_ carry
 * the stop and quit signals.
 */
#include "node_sim.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <deque>

#include "multi_port_server.h"

namespace nodesim {

namespace {

// Once a node holds more live session ids than this, the oldest is dropped, so clients holding it
// start getting error 21.
constexpr size_t kMaxSessionsPerNode = 64;
// Sent as the content type of every node answer, JSON bodies included.
constexpr char kAnswerType[] = "text/html";

// A cumulative counter that grows at perSecond from sinceMs on.
struct Counter {
  int64_t base = 0;
  int64_t perSecond = 0;
  int64_t sinceMs = 0;

  // The product is taken in 128 bits so a large rate over a long span cannot overflow before the
  // division; e.g. base 100, perSecond 10, sinceMs 0 gives At(2500) = 100 + 25 = 125.
  int64_t At(int64_t nowMs) const {
    const __int128 grown = static_cast<__int128>(perSecond) * (nowMs - sinceMs) / 1000;
    return base + static_cast<int64_t>(grown);
  }
  // The rate is kept, so after a restart the counter grows again from zero at the same speed.
  void Restart(int64_t nowMs) {
    base = 0;
    sinceMs = nowMs;
  }
  // Folds the growth so far into base before switching rate, so the value stays continuous; e.g.
  // base 0, rate 10 since 0, SetRate(20, 3000) gives base 30 and then At(4000) = 50.
  void SetRate(int64_t rate, int64_t nowMs) {
    base = At(nowMs);
    sinceMs = nowMs;
    perSecond = rate;
  }
};

// Formats in local time with no zero padding, so single-digit fields stay one digit wide.
std::string TimeText(int64_t wallSeconds) {
  const time_t t = static_cast<time_t>(wallSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char text[64];
  snprintf(text, sizeof(text), "%d-%d-%d %d:%d:%d", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string Str(int64_t v) { return std::to_string(v); }

// Produces single-line JSON with non-ASCII text emitted as UTF-8 rather than escaped.
std::string WriteJson(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  return Json::writeString(b, v);
}

// windowBits 15 + 16 selects the gzip wrapper, and sizing the output with deflateBound lets a
// single Z_FINISH call complete; an empty string comes back when initialisation fails.
std::string Gzip(const std::string& data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::string();
  }
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // Trims the buffer down to the bytes deflate actually wrote.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Reads an optional member of the expected kind; false (with *error) when
// it is present with another type.
bool ReadInt(const Json::Value& obj, const char* key, int64_t* out, std::string* error) {
  // An absent member leaves *out untouched, so defaults the caller preset survive.
  if (!obj.isMember(key)) return true;
  const Json::Value& v = obj[key];
  if (!v.isIntegral()) {
    *error = std::string(key) + " must be an integer";
    return false;
  }
  *out = v.asInt64();
  return true;
}

// Same contract as ReadInt: absent is accepted and leaves *out as it was.
bool ReadText(const Json::Value& obj, const char* key, std::string* out, std::string* error) {
  if (!obj.isMember(key)) return true;
  if (!obj[key].isString()) {
    *error = std::string(key) + " must be a string";
    return false;
  }
  *out = obj[key].asString();
  return true;
}

// The only fault modes FromJson accepts; the node handler gives each its own body shape.
const char* const kModes[] = {"none", "garbage", "html", "html404", "empty",
                              "huge", "drop",    "error", "raw"};
// These must match the command names the node handler derives from type and cmd.
const char* const kCommands[] = {"sign", "realtime", "proxy"};

}  // namespace

// Fields absent from json keep the values already in *out. The numeric fields go through int64
// locals and are stored only after every check passes, while mode, body and commands are written
// straight into *out, so a failing call can leave those changed.
bool Fault::FromJson(const Json::Value& json, Fault* out, std::string* error) {
  if (!json.isObject()) {
    *error = "fault must be an object";
    return false;
  }
  int64_t delay = out->delayMs, huge = static_cast<int64_t>(out->hugeBytes),
          errorNo = out->errorNo, remaining = out->remaining;
  if (!ReadText(json, "mode", &out->mode, error) ||
      !ReadInt(json, "delay_ms", &delay, error) ||
      !ReadInt(json, "huge_bytes", &huge, error) ||
      !ReadInt(json, "error_no", &errorNo, error) ||
      !ReadText(json, "body", &out->body, error) ||
      !ReadInt(json, "remaining", &remaining, error)) {
    return false;
  }
  if (std::find(std::begin(kModes), std::end(kModes), out->mode) == std::end(kModes)) {
    *error = "unknown fault mode: " + out->mode;
    return false;
  }
  // delay_ms is capped at 600000 ms and huge_bytes at 2^31 bytes.
  if (delay < 0 || delay > 600000 || huge < 0 || huge > (int64_t{1} << 31)) {
    *error = "delay_ms or huge_bytes out of range";
    return false;
  }
  if (json.isMember("commands")) {
    const Json::Value& list = json["commands"];
    if (!list.isArray()) {
      *error = "commands must be an array";
      return false;
    }
    // A present list replaces the old one rather than extending it; an empty list makes the fault
    // match every command.
    out->commands.clear();
    for (const Json::Value& c : list) {
      if (!c.isString() || std::find(std::begin(kCommands), std::end(kCommands),
                                     c.asString()) == std::end(kCommands)) {
        *error = "commands holds sign, realtime or proxy";
        return false;
      }
      out->commands.push_back(c.asString());
    }
  }
  out->delayMs = static_cast<int>(delay);
  out->hugeBytes = static_cast<size_t>(huge);
  out->errorNo = static_cast<int>(errorNo);
  out->remaining = static_cast<int>(remaining);
  return true;
}

// Uses the same keys FromJson reads, so a fault shown by State can be posted back to /fault.
Json::Value Fault::ToJson() const {
  Json::Value j(Json::objectValue);
  j["mode"] = mode;
  j["commands"] = Json::Value(Json::arrayValue);
  for (const std::string& c : commands) j["commands"].append(c);
  j["delay_ms"] = delayMs;
  j["huge_bytes"] = Json::UInt64(hugeBytes);
  j["error_no"] = errorNo;
  j["body"] = body;
  j["remaining"] = remaining;
  return j;
}

// All state of one simulated node; every access in this file after the node is added happens under
// NodeSim::mu_.
struct NodeSim::Node {
  // One proxy-list entry, with counters that grow independently of the node totals.
  struct Host {
    std::string host;
    int32_t proxyId = 0;
    int32_t balance = 0;
    int64_t startWall = 0;
    Counter request, upload, download, ip;
    int32_t userConnections = 0;
    int32_t upstreamConnections = 0;
  };
  // Tallies per command and per outcome, reported only through State.
  struct Served {
    int64_t sign = 0, realtime = 0, proxy = 0, other = 0;
    int64_t loginsAccepted = 0, loginsRefused = 0, sessionsRejected = 0, faulted = 0;
  };

  // Index into server_'s endpoints, equal to the node's index in nodes_.
  int endpoint = -1;
  std::string password;
  std::string sessionPrefix = "nodesim-";
  std::string userType = "1";
  std::string version = "3.0.1";
  std::string versionExt = "sim";
  bool sendVersionExt = true;
  std::string gzip = "auto";  // auto | off | always

  // Added to simulated milliseconds to form CurrentTickCount.
  int64_t tickBase = 0;
  int64_t startWall = 0;
  Counter sendKB, recvKB, sendToResponseKB, recvFromResponseKB;
  // Fixed values reported verbatim by realtime answers; only settings change them.
  int32_t userConnections = 0, upstreamConnections = 0, countOfAFRWR = 0;
  int64_t numOfDiskCaches = 0;
  std::vector<Host> hosts;

  std::deque<std::string> sessions;  // valid session ids, oldest first
  // Incremented on each accepted login; ids are prefix plus serial, so ids never repeat within a
  // node.
  uint64_t sessionSerial = 0;
  // Incremented by every Success answer and sent as RequestID.
  uint64_t requestSerial = 0;
  Fault fault;
  Served served;
  // The proxy-list answer built ahead for simulated time proxyBodyMs; null
  // once the node's settings or counters change.
  std::shared_ptr<const std::string> proxyBody;
  // -1 means no prebuilt body yet; the handler reuses the body only when this equals the current
  // simulated time exactly.
  int64_t proxyBodyMs = -1;

  // Linear search returning the first host with that name, or null.
  Host* FindHost(const std::string& name) {
    for (Host& h : hosts) {
      if (h.host == name) return &h;
    }
    return nullptr;
  }
};

namespace {

using Node = NodeSim::Node;

// Missing numeric fields read as 0. Each rate becomes a counter at simulated 0 whose base is rate
// times startedAgoS; e.g. request 5 with startedAgoS 3600 gives base 18000, and At(2000) = 18010.
bool ReadHost(const Json::Value& j, int64_t startWall, int64_t startedAgoS,
              Node::Host* h, std::string* error) {
  if (!j.isObject() || !j["host"].isString()) {
    *error = "every host needs a \"host\" text";
    return false;
  }
  h->host = j["host"].asString();
  int64_t proxyId = 0, balance = 0, request = 0, upload = 0, download = 0, ip = 0,
          user = 0, upstream = 0;
  if (!ReadInt(j, "proxy_id", &proxyId, error) || !ReadInt(j, "balance", &balance, error) ||
      !ReadInt(j, "request", &request, error) || !ReadInt(j, "upload", &upload, error) ||
      !ReadInt(j, "download", &download, error) || !ReadInt(j, "ip", &ip, error) ||
      !ReadInt(j, "user_connections", &user, error) ||
      !ReadInt(j, "upstream_connections", &upstream, error)) {
    return false;
  }
  h->proxyId = static_cast<int32_t>(proxyId);
  h->balance = static_cast<int32_t>(balance);
  h->startWall = startWall;
  // Counting began startedAgoS before simulated time 0.
  h->request = Counter{request * startedAgoS, request, 0};
  h->upload = Counter{upload * startedAgoS, upload, 0};
  h->download = Counter{download * startedAgoS, download, 0};
  h->ip = Counter{ip * startedAgoS, ip, 0};
  h->userConnections = static_cast<int32_t>(user);
  h->upstreamConnections = static_cast<int32_t>(upstream);
  return true;
}

// Settings that both the configuration file and Configure accept.
bool ApplySettings(const Json::Value& j, int64_t nowMs, Node* n, std::string* error) {
  if (!j.isObject()) {
    *error = "settings must be an object";
    return false;
  }
  if (!ReadText(j, "password", &n->password, error) ||
      !ReadText(j, "session_prefix", &n->sessionPrefix, error) ||
      !ReadText(j, "user_type", &n->userType, error) ||
      !ReadText(j, "version", &n->version, error) || !ReadText(j, "gzip", &n->gzip, error)) {
    return false;
  }
  if (n->gzip != "auto" && n->gzip != "off" && n->gzip != "always") {
    *error = "gzip is auto, off or always";
    return false;
  }
  if (j.isMember("version_ext")) {
    // null turns the VersionExt member off entirely; a string turns it on and sets its text.
    n->sendVersionExt = !j["version_ext"].isNull();
    if (n->sendVersionExt && !ReadText(j, "version_ext", &n->versionExt, error)) return false;
  }
  int64_t user = n->userConnections, upstream = n->upstreamConnections,
          afrwr = n->countOfAFRWR, disk = n->numOfDiskCaches;
  if (!ReadInt(j, "user_connections", &user, error) ||
      !ReadInt(j, "upstream_connections", &upstream, error) ||
      !ReadInt(j, "count_of_afrwr", &afrwr, error) || !ReadInt(j, "disk_caches", &disk, error)) {
    return false;
  }
  n->userConnections = static_cast<int32_t>(user);
  n->upstreamConnections = static_cast<int32_t>(upstream);
  n->countOfAFRWR = static_cast<int32_t>(afrwr);
  n->numOfDiskCaches = disk;
  if (j.isMember("rates")) {
    const Json::Value& r = j["rates"];
    // Pairs each key with its counter so one loop reads and rebases all four.
    const struct {
      const char* key;
      Counter* counter;
    } rates[] = {{"send_kb", &n->sendKB},
                 {"recv_kb", &n->recvKB},
                 {"send_to_response_kb", &n->sendToResponseKB},
                 {"recv_from_response_kb", &n->recvFromResponseKB}};
    for (const auto& rate : rates) {
      // Preset to the current rate so an absent key keeps it; SetRate still rebases at nowMs,
      // which leaves the value unchanged.
      int64_t v = rate.counter->perSecond;
      if (!ReadInt(r, rate.key, &v, error)) return false;
      rate.counter->SetRate(v, nowMs);
    }
  }
  if (j.isMember("host_rates")) {
    const Json::Value& hosts = j["host_rates"];
    if (!hosts.isObject()) {
      *error = "host_rates must map host names to rates";
      return false;
    }
    // host_rates can only retune existing hosts; an unknown name fails the whole call.
    for (const std::string& name : hosts.getMemberNames()) {
      Node::Host* h = n->FindHost(name);
      if (h == nullptr) {
        *error = "no such host: " + name;
        return false;
      }
      const Json::Value& r = hosts[name];
      const struct {
        const char* key;
        Counter* counter;
      } rates[] = {{"request", &h->request},
                   {"upload", &h->upload},
                   {"download", &h->download},
                   {"ip", &h->ip}};
      for (const auto& rate : rates) {
        int64_t v = rate.counter->perSecond;
        if (!ReadInt(r, rate.key, &v, error)) return false;
        rate.counter->SetRate(v, nowMs);
      }
    }
  }
  return true;
}

// An empty command list means the fault applies to every command, "other" included.
bool InFaultCommands(const Fault& f, const std::string& command) {
  return f.commands.empty() ||
         std::find(f.commands.begin(), f.commands.end(), command) != f.commands.end();
}

// Every value is sent as text, the number included, matching the rest of the answers.
Json::Value Failure(int errorNo) {
  Json::Value a(Json::objectValue);
  a["Return"] = "False";
  a["ErrorNo"] = Str(errorNo);
  return a;
}

// Every success consumes a RequestID; a prebuilt proxy body keeps the single RequestID it was
// built with each time it is served.
Json::Value Success(Node& n) {
  Json::Value a(Json::objectValue);
  a["Return"] = "True";
  a["ErrorNo"] = "0";
  a["RequestID"] = Str(static_cast<int64_t>(++n.requestSerial));
  return a;
}

// Caller must hold mu_. NO is 1-based, counters are evaluated at now, and EndTime is the wall time
// derived from now.
Json::Value ProxyListAnswer(Node* n, int64_t now, int64_t wall) {
  Json::Value answer = Success(*n);
  answer["NumOfLists"] = Str(static_cast<int64_t>(n->hosts.size()));
  Json::Value& lists = answer["Lists"] = Json::Value(Json::arrayValue);
  for (size_t i = 0; i < n->hosts.size(); ++i) {
    const Node::Host& h = n->hosts[i];
    Json::Value e(Json::objectValue);
    e["NO"] = Str(static_cast<int64_t>(i + 1));
    e["ProxyID"] = Str(h.proxyId);
    e["Host"] = h.host;
    e["Balance"] = Str(h.balance);
    e["StartTime"] = TimeText(h.startWall);
    e["EndTime"] = TimeText(wall);
    e["RequestCount"] = Str(h.request.At(now));
    e["UploadCount"] = Str(h.upload.At(now));
    e["DownloadCount"] = Str(h.download.At(now));
    e["IpCount"] = Str(h.ip.At(now));
    e["UserConnections"] = Str(h.userConnections);
    e["UpstreamConnections"] = Str(h.upstreamConnections);
    e["CurrentTickCount"] = Str(n->tickBase + now);
    lists.append(e);
  }
  return answer;
}

}  // namespace

// realStart_ anchors the scaled real-time part of NowMs.
NodeSim::NodeSim() : realStart_(std::chrono::steady_clock::now()) {}

NodeSim::~NodeSim() { Stop(); }

// Returns null with *error set when any step of Build fails.
std::unique_ptr<NodeSim> NodeSim::Start(const Json::Value& config, std::string* error) {
  std::unique_ptr<NodeSim> sim(new NodeSim());
  if (!sim->Build(config, error)) {
    // Give the descriptors back first: running out of them is a common
    // reason for the failure.
    sim->server_.reset();
    return nullptr;
  }
  return sim;
}

// Order matters: the worker count must be known before the server exists, endpoints must exist
// before handlers and server start, and the control endpoint comes last.
bool NodeSim::Build(const Json::Value& config, std::string* error) {
  if (!config.isObject()) {
    *error = "the configuration must be a JSON object";
    return false;
  }
  // start_time defaults to the current wall clock and becomes wall time at simulated 0.
  int64_t workers = 8, startWall = static_cast<int64_t>(time(nullptr));
  if (!ReadInt(config, "workers", &workers, error) ||
      !ReadInt(config, "start_time", &startWall, error)) {
    return false;
  }
  if (config.isMember("time_scale")) {
    if (!config["time_scale"].isNumeric() || config["time_scale"].asDouble() < 0) {
      *error = "time_scale must be a number >= 0";
      return false;
    }
    timeScale_ = config["time_scale"].asDouble();
  }
  if (workers < 1 || workers > 256) {
    *error = "workers must be 1..256";
    return false;
  }
  startWall_ = startWall;
  server_.reset(new MultiPortServer(static_cast<size_t>(workers)));

  const Json::Value& groups = config["nodes"];
  if (!groups.isArray()) {
    *error = "nodes must be an array";
    return false;
  }
  // Each node needs a listening socket, each connection in flight another.
  struct rlimit limit {};
  // Raises the soft descriptor limit to the hard one as a best effort; failures are ignored.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  for (const Json::Value& group : groups) {
    if (!AddNodes(group, error)) return false;
  }
  InstallHandlers();
  if (!server_->Start(error)) return false;
  return StartControl(config["control"], error);
}

// Adds count nodes that share settings, hosts and fault. Without address_step, a nonzero port
// gives consecutive ports, e.g. port 8000 and count 3 give 8000, 8001, 8002, while port 0 passes 0
// to AddEndpoint for every node; with address_step the nodes take consecutive addresses on one
// port.
bool NodeSim::AddNodes(const Json::Value& g, std::string* error) {
  if (!g.isObject()) {
    *error = "every entry of nodes must be an object";
    return false;
  }
  // Defaults: one node, tick base 10000000, counters as if running for an hour.
  int64_t count = 1, port = 0, tickBase = 10000000, startedAgo = 3600;
  std::string address = "127.0.0.1";
  bool addressStep = false;
  if (!ReadInt(g, "count", &count, error) || !ReadInt(g, "port", &port, error) ||
      !ReadText(g, "address", &address, error) || !ReadInt(g, "tick_base", &tickBase, error) ||
      !ReadInt(g, "started_s_ago", &startedAgo, error)) {
    return false;
  }
  if (g.isMember("address_step")) addressStep = g["address_step"].asBool();
  if (count < 1 || count > 60000 || port < 0 || port > 65535 || startedAgo < 0) {
    *error = "count, port or started_s_ago out of range";
    return false;
  }
  in_addr_t first = 0;
  // Keeps the first address in network byte order for the address_step arithmetic.
  if (inet_pton(AF_INET, address.c_str(), &first) != 1) {
    *error = "bad address " + address;
    return false;
  }
  // With address_step every node listens on this port; port 0 lets the
  // first node take a free one, which the others then share.
  int stepPort = static_cast<int>(port);
  for (int64_t i = 0; i < count; ++i) {
    std::unique_ptr<Node> n(new Node());
    n->tickBase = tickBase;
    n->startWall = startWall_ - startedAgo;
    // Settings are applied at simulated time 0, so SetRate leaves each base at 0 for the loop
    // below.
    if (!ApplySettings(g, 0, n.get(), error)) return false;
    // Counting began startedAgo before simulated time 0.
    for (Counter* c : {&n->sendKB, &n->recvKB, &n->sendToResponseKB, &n->recvFromResponseKB}) {
      c->base = c->perSecond * startedAgo;
    }
    // An absent hosts member is null and iterates nothing.
    for (const Json::Value& hj : g["hosts"]) {
      Node::Host h;
      if (!ReadHost(hj, n->startWall, startedAgo, &h, error)) return false;
      n->hosts.push_back(h);
    }
    // Each node parses the group's fault afresh, starting from a default Fault.
    if (g.isMember("fault") && !Fault::FromJson(g["fault"], &n->fault, error)) return false;

    std::string nodeAddress = address;
    int nodePort = static_cast<int>(port);
    if (addressStep) {
      in_addr a{};
      a.s_addr = htonl(ntohl(first) + static_cast<uint32_t>(i));
      char text[INET_ADDRSTRLEN];
      nodeAddress = inet_ntop(AF_INET, &a, text, sizeof(text));
      nodePort = stepPort;
    } else if (port != 0) {
      nodePort = static_cast<int>(port + i);
    }
    // Endpoints are numbered in the order nodes are added: endpoint i
    // serves node i.
    n->endpoint = server_->AddEndpoint(nodeAddress, nodePort, error);
    if (n->endpoint < 0) return false;
    // After the first node binds a free port, later nodes in the group reuse that port.
    if (addressStep && stepPort == 0) stepPort = server_->EndpointPort(n->endpoint);
    if (g.isMember("down") && g["down"].asBool() &&
        !server_->SetEndpointUp(n->endpoint, false, error)) {
      return false;
    }
    // nodes_ is always modified under mu_, the lock the handlers and control commands take.
    std::lock_guard<std::mutex> lock(mu_);
    nodes_.push_back(std::move(n));
  }
  return true;
}

// Runs once through stopping_. The notify ends WaitOrStop delays, so faulted handlers return
// early, before the servers stop and the control thread is joined.
void NodeSim::Stop() {
  {
    std::lock_guard<std::mutex> lock(stopMu_);
    if (stopping_) return;
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (server_) server_->Stop();
  control_.stop();
  if (controlThread_.joinable()) controlThread_.join();
}

// True when the whole delay passed; false as soon as Stop has begun.
bool NodeSim::WaitOrStop(int ms) {
  std::unique_lock<std::mutex> lock(stopMu_);
  return !stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

// True if /quit arrived within ms; Stop alone does not satisfy it.
bool NodeSim::WaitForQuit(int ms) {
  std::unique_lock<std::mutex> lock(stopMu_);
  return stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return quit_; });
}

size_t NodeSim::node_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return nodes_.size();
}

// nodes_.at throws for an index out of range.
std::string NodeSim::NodeAddress(size_t node) const {
  std::lock_guard<std::mutex> lock(mu_);
  return server_->EndpointAddress(nodes_.at(node)->endpoint);
}

int NodeSim::NodePort(size_t node) const {
  std::lock_guard<std::mutex> lock(mu_);
  return server_->EndpointPort(nodes_.at(node)->endpoint);
}

// advancedMs_ plus scaled real elapsed time; e.g. scale 2, 1500 ms real and 10000 advanced give
// 13000. With scale 0 time moves only through AdvanceMs.
int64_t NodeSim::NowMs() const {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t now = advancedMs_;
  if (timeScale_ > 0) {
    const auto real = std::chrono::steady_clock::now() - realStart_;
    now += static_cast<int64_t>(
        timeScale_ * std::chrono::duration_cast<std::chrono::milliseconds>(real).count());
  }
  return now;
}

// Zero and negative steps are ignored, so simulated time never goes back.
void NodeSim::AdvanceMs(int64_t ms) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ms > 0) advancedMs_ += ms;
}

// Whole seconds, truncated; e.g. startWall 1000 and nowMs 2500 give 1002.
int64_t NodeSim::WallAt(int64_t nowMs) const { return startWall_ + nowMs / 1000; }

// node -1 means every node. apply runs while mu_ is held, so it must not call NowMs, which takes
// mu_ again; callers compute now beforehand. The first failing node stops the walk, and earlier
// nodes keep their changes.
bool NodeSim::ForNodes(int node, std::string* error, const std::function<bool(Node&)>& apply) {
  std::lock_guard<std::mutex> lock(mu_);
  if (node < -1 || node >= static_cast<int>(nodes_.size())) {
    *error = "no such node: " + std::to_string(node);
    return false;
  }
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (node == -1 || static_cast<int>(i) == node) {
      if (!apply(*nodes_[i])) return false;
    }
  }
  return true;
}

// Each node gets its own copy, so remaining counts down per node.
bool NodeSim::SetFault(int node, const Fault& fault, std::string* error) {
  return ForNodes(node, error, [&](Node& n) {
    n.fault = fault;
    return true;
  });
}

bool NodeSim::SetDown(int node, bool down, std::string* error) {
  return ForNodes(node, error,
                  [&](Node& n) { return server_->SetEndpointUp(n.endpoint, !down, error); });
}

// An empty host restarts the node totals and every host; a named host restarts only that host.
// Rates are kept, and the cached proxy body is dropped.
bool NodeSim::RestartCounters(int node, const std::string& host, std::string* error) {
  const int64_t now = NowMs();
  const int64_t wall = WallAt(now);
  return ForNodes(node, error, [&](Node& n) {
    n.proxyBody.reset();
    if (host.empty()) {
      n.startWall = wall;
      for (Counter* c : {&n.sendKB, &n.recvKB, &n.sendToResponseKB, &n.recvFromResponseKB}) {
        c->Restart(now);
      }
    }
    bool found = false;
    for (Node::Host& h : n.hosts) {
      if (!host.empty() && h.host != host) continue;
      found = true;
      h.startWall = wall;
      for (Counter* c : {&h.request, &h.upload, &h.download, &h.ip}) c->Restart(now);
    }
    if (!host.empty() && !found) {
      *error = "no such host: " + host;
      return false;
    }
    return true;
  });
}

// Afterwards realtime and proxy requests get error 21 until a new sign-in.
bool NodeSim::ExpireSessions(int node, std::string* error) {
  return ForNodes(node, error, [](Node& n) {
    n.sessions.clear();
    return true;
  });
}

// Applies the settings, then remove_hosts, then add_hosts, so one call can replace a host by
// removing and re-adding its name.
bool NodeSim::Configure(int node, const Json::Value& settings, std::string* error) {
  const int64_t now = NowMs();
  const int64_t wall = WallAt(now);
  return ForNodes(node, error, [&](Node& n) {
    n.proxyBody.reset();
    if (!ApplySettings(settings, now, &n, error)) return false;
    // Removes every host with the given name; an absent list iterates nothing.
    for (const Json::Value& name : settings["remove_hosts"]) {
      n.hosts.erase(std::remove_if(n.hosts.begin(), n.hosts.end(),
                                   [&](const Node::Host& h) { return h.host == name.asString(); }),
                    n.hosts.end());
    }
    for (const Json::Value& hj : settings["add_hosts"]) {
      Node::Host h;
      if (!ReadHost(hj, wall, 0, &h, error)) return false;
      // ReadHost leaves counters anchored at simulated 0 with base 0, so re-anchoring at now makes
      // added hosts count up from zero from this moment.
      for (Counter* c : {&h.request, &h.upload, &h.download, &h.ip}) c->sinceMs = now;
      n.hosts.push_back(h);
    }
    return true;
  });
}

// Builds each node's proxy-list body once at the current time; it serves proxy requests only while
// NowMs stays exactly equal, such as with time_scale 0 and no advance.
void NodeSim::PrebuildProxyAnswers() {
  const int64_t now = NowMs();
  const int64_t wall = WallAt(now);
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::unique_ptr<Node>& n : nodes_) {
    n->proxyBody = std::make_shared<const std::string>(WriteJson(ProxyListAnswer(n.get(), now, wall)));
    n->proxyBodyMs = now;
  }
}

// An unknown index yields an empty nodes list rather than an error.
Json::Value NodeSim::State(int node) const {
  const int64_t now = NowMs();
  const int64_t wall = WallAt(now);
  std::lock_guard<std::mutex> lock(mu_);
  Json::Value all(Json::objectValue);
  all["now_ms"] = Json::Int64(now);
  all["nodes"] = Json::Value(Json::arrayValue);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (node != -1 && static_cast<int>(i) != node) continue;
    const Node& n = *nodes_[i];
    Json::Value s(Json::objectValue);
    s["index"] = Json::UInt64(i);
    s["address"] = server_->EndpointAddress(n.endpoint);
    s["port"] = server_->EndpointPort(n.endpoint);
    s["up"] = server_->EndpointUp(n.endpoint);
    s["tick"] = Json::Int64(n.tickBase + now);
    s["start_time"] = TimeText(n.startWall);
    s["current_time"] = TimeText(wall);
    s["total_send_kb"] = Json::Int64(n.sendKB.At(now));
    s["total_recv_kb"] = Json::Int64(n.recvKB.At(now));
    s["total_send_to_response_kb"] = Json::Int64(n.sendToResponseKB.At(now));
    s["total_recv_from_response_kb"] = Json::Int64(n.recvFromResponseKB.At(now));
    s["sessions"] = Json::Value(Json::arrayValue);
    for (const std::string& id : n.sessions) s["sessions"].append(id);
    s["hosts"] = Json::Value(Json::arrayValue);
    for (const Node::Host& h : n.hosts) {
      Json::Value hs(Json::objectValue);
      hs["host"] = h.host;
      hs["start_time"] = TimeText(h.startWall);
      hs["request_count"] = Json::Int64(h.request.At(now));
      hs["upload_count"] = Json::Int64(h.upload.At(now));
      hs["download_count"] = Json::Int64(h.download.At(now));
      hs["ip_count"] = Json::Int64(h.ip.At(now));
      s["hosts"].append(hs);
    }
    Json::Value& served = s["served"];
    served["sign"] = Json::Int64(n.served.sign);
    served["realtime"] = Json::Int64(n.served.realtime);
    served["proxy"] = Json::Int64(n.served.proxy);
    served["other"] = Json::Int64(n.served.other);
    served["logins_accepted"] = Json::Int64(n.served.loginsAccepted);
    served["logins_refused"] = Json::Int64(n.served.loginsRefused);
    served["sessions_rejected"] = Json::Int64(n.served.sessionsRejected);
    served["faulted"] = Json::Int64(n.served.faulted);
    s["fault"] = n.fault.ToJson();
    all["nodes"].append(s);
  }
  return all;
}

void NodeSim::InstallHandlers() {
  // Runs before the handler; for off and always it strips Accept-Encoding so the library will not
  // compress on its own, and always then compresses in the handler.
  server_->set_request_setup([this](int endpoint, httplib::Request& req) {
    // "off" and "always" decide on compression here, not the library.
    std::lock_guard<std::mutex> lock(mu_);
    if (nodes_.at(endpoint)->gzip != "auto") req.headers.erase("Accept-Encoding");
  });

  // Classifies the request, then under mu_ counts it, decides on a fault and builds the answer;
  // the delay, body shaping and compression happen after the lock is released.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    const int endpoint = MultiPortServer::CurrentEndpoint();
    const std::string type = req.get_param_value("type");
    const std::string cmd = req.get_param_value("cmd");
    std::string command = "other";
    if (type == "sign" && cmd == "in") command = "sign";
    if (type == "realtime" && cmd == "list") command = "realtime";
    if (type == "proxy" && cmd == "list") command = "proxy";

    const int64_t now = NowMs();
    const int64_t wall = WallAt(now);
    Fault fault;
    bool faulted = false;
    std::string gzip = "auto";
    Json::Value answer;
    std::shared_ptr<const std::string> prebuilt;
    {
      std::lock_guard<std::mutex> lock(mu_);
      Node* n = nodes_.at(endpoint).get();
      gzip = n->gzip;
      if (command == "sign") n->served.sign++;
      if (command == "realtime") n->served.realtime++;
      if (command == "proxy") n->served.proxy++;
      if (command == "other") n->served.other++;
      // remaining 0 means the fault is spent and negative means unlimited; a positive count falls
      // with each matching request, and the node reverts to a default Fault when it reaches zero.
      // E.g. remaining 2 faults two requests.
      if (n->fault.mode != "none" || n->fault.delayMs > 0) {
        if (InFaultCommands(n->fault, command) && n->fault.remaining != 0) {
          fault = n->fault;
          faulted = true;
          n->served.faulted++;
          if (n->fault.remaining > 0 && --n->fault.remaining == 0) n->fault = Fault();
        }
      }
      // A real answer is needed when not faulted, for delay-only faults (mode none), and for huge,
      // which pads that answer.
      if (!faulted || fault.mode == "none" || fault.mode == "huge") {
        if (command == "sign") {
          // Only the username admin with the node's password is accepted.
          if (req.get_param_value("Username") != "admin" ||
              req.get_param_value("Password") != n->password) {
            n->served.loginsRefused++;
            answer = Failure(20);
          } else {
            n->served.loginsAccepted++;
            const std::string id = n->sessionPrefix + Str(static_cast<int64_t>(++n->sessionSerial));
            n->sessions.push_back(id);
            if (n->sessions.size() > kMaxSessionsPerNode) n->sessions.pop_front();
            answer = Success(*n);
            answer["SessionID"] = id;
            answer["UserType"] = n->userType;
            answer["LastLoginTime"] = TimeText(wall);
            answer["Version"] = n->version;
            if (n->sendVersionExt) answer["VersionExt"] = n->versionExt;
          }
        } else if (command == "other") {
          answer = Failure(1);
        } else if (std::find(n->sessions.begin(), n->sessions.end(),
                             req.get_param_value("SessionID")) == n->sessions.end()) {
          n->served.sessionsRejected++;
          answer = Failure(21);
        } else if (command == "realtime") {
          answer = Success(*n);
          answer["StartTime"] = TimeText(n->startWall);
          answer["CurrentTime"] = TimeText(wall);
          answer["CurrentUserConnections"] = Str(n->userConnections);
          answer["CurrentUpstreamConnections"] = Str(n->upstreamConnections);
          answer["TotalSendKB"] = Str(n->sendKB.At(now));
          answer["TotalRecvKB"] = Str(n->recvKB.At(now));
          answer["TotalSendToResponseKB"] = Str(n->sendToResponseKB.At(now));
          answer["TotalRecvFromResponseKB"] = Str(n->recvFromResponseKB.At(now));
          answer["CountOfAFRWR"] = Str(n->countOfAFRWR);
          answer["NumOfDiskCaches"] = Str(n->numOfDiskCaches);
          answer["CurrentTickCount"] = Str(n->tickBase + now);
        } else if (!faulted && n->proxyBody && n->proxyBodyMs == now) {
          prebuilt = n->proxyBody;
        } else {
          answer = ProxyListAnswer(n, now, wall);
        }
      }
    }

    // Waiting outside the lock lets other requests proceed; if Stop begins, the handler returns
    // without setting a body.
    if (faulted && fault.delayMs > 0 && !WaitOrStop(fault.delayMs)) return;
    std::string body;
    const std::string mode = faulted ? fault.mode : "none";
    // Closes the connection with no response at all.
    if (mode == "drop") {
      MultiPortServer::DropCurrentConnection();
      return;
    } else if (mode == "garbage") {
      // A body that does not parse as JSON.
      body = "\x01\x02garbage{\"Return\":\"True\"";
    } else if (mode == "html" || mode == "html404") {
      body = "<html><head><title>Error</title></head><body>Internal error</body></html>";
      if (mode == "html404") res.status = 404;
    } else if (mode == "error") {
      body = WriteJson(Failure(fault.errorNo));
    } else if (mode == "raw") {
      body = fault.body;
    } else if (mode == "huge") {
      // Pads the normal answer with hugeBytes 'x' characters in a Padding member.
      answer["Padding"] = std::string(fault.hugeBytes, 'x');
      body = WriteJson(answer);
    } else if (mode == "none") {
      // Also covers delay-only faults, which answer normally after the wait.
      body = prebuilt ? *prebuilt : WriteJson(answer);
    }
    // Under auto, compression is left to the library, based on the client's Accept-Encoding.
    if (gzip == "always") {
      res.set_header("Content-Encoding", "gzip");
      body = Gzip(body);
    }
    res.set_content(body, kAnswerType);
  };
  // GET and POST share one handler, so parameters can come from the query or the form body.
  server_->Get("/zelmar/webcache.zel", handler);
  server_->Post("/zelmar/webcache.zel", handler);
}

bool NodeSim::StartControl(const Json::Value& control, std::string* error) {
  std::string address = "127.0.0.1";
  int64_t port = 0;
  if (!control.isNull()) {
    if (!ReadText(control, "address", &address, error) || !ReadInt(control, "port", &port, error)) {
      return false;
    }
  }
  if (address.compare(0, 4, "127.") != 0) {
    *error = "the control endpoint must be on a loopback address";
    return false;
  }
  control_.new_task_queue = [] { return new httplib::ThreadPool(2); };
  // One request per connection: an idle kept-alive client must not hold a
  // worker (and Stop) for the keep-alive time-out.
  control_.set_keep_alive_max_count(1);
  InstallControlHandlers();
  if (port == 0) {
    controlPort_ = control_.bind_to_any_port(address);
  } else if (control_.bind_to_port(address, static_cast<int>(port))) {
    controlPort_ = static_cast<int>(port);
  }
  // bind_to_any_port returns a negative port on failure, and controlPort_ stays unset when
  // bind_to_port fails.
  if (controlPort_ <= 0) {
    *error = "cannot listen on the control endpoint " + address + ":" + std::to_string(port);
    return false;
  }
  controlThread_ = std::thread([this] { control_.listen_after_bind(); });
  while (!control_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void NodeSim::InstallControlHandlers() {
  // Every command takes a JSON object body and answers {"ok": true, ...}
  // or status 400 with {"ok": false, "error": text}.
  auto command = [this](const char* path,
                        std::function<bool(const Json::Value&, Json::Value*, std::string*)> run) {
    control_.Post(path, [run](const httplib::Request& req, httplib::Response& res) {
      Json::Value in(Json::objectValue), out(Json::objectValue);
      std::string error;
      Json::CharReaderBuilder b;
      std::unique_ptr<Json::CharReader> reader(b.newCharReader());
      bool ok = true;
      // An empty body counts as an empty object, so commands with only defaults need no body.
      if (!req.body.empty() &&
          (!reader->parse(req.body.data(), req.body.data() + req.body.size(), &in, &error) ||
           !in.isObject())) {
        ok = false;
        if (error.empty()) error = "the body must be a JSON object";
      }
      if (ok) ok = run(in, &out, &error);
      out["ok"] = ok;
      if (!ok) {
        out["error"] = error;
        res.status = 400;
      }
      res.set_content(WriteJson(out), "application/json");
    });
  };
  // Without a node member a command applies to every node.
  auto nodeOf = [](const Json::Value& in) { return in.isMember("node") ? in["node"].asInt() : -1; };

  control_.Get("/state", [this](const httplib::Request& req, httplib::Response& res) {
    // atoi maps non-numeric text to 0, which selects node 0.
    const int node = req.has_param("node") ? std::atoi(req.get_param_value("node").c_str()) : -1;
    res.set_content(WriteJson(State(node)), "application/json");
  });
  command("/advance", [this](const Json::Value& in, Json::Value* out, std::string* error) {
    // A missing ms is null, which fails the integer check.
    if (!in["ms"].isIntegral() || in["ms"].asInt64() < 0) {
      *error = "ms must be an integer >= 0";
      return false;
    }
    AdvanceMs(in["ms"].asInt64());
    (*out)["now_ms"] = Json::Int64(NowMs());
    return true;
  });
  command("/fault", [this, nodeOf](const Json::Value& in, Json::Value*, std::string* error) {
    Fault f;
    // Fields absent from the body take Fault defaults, not the node's current fault.
    return Fault::FromJson(in, &f, error) && SetFault(nodeOf(in), f, error);
  });
  command("/down", [this, nodeOf](const Json::Value& in, Json::Value*, std::string* error) {
    // down defaults to true, so an empty body takes every node down.
    return SetDown(nodeOf(in), in.get("down", true).asBool(), error);
  });
  command("/restart", [this, nodeOf](const Json::Value& in, Json::Value*, std::string* error) {
    // An empty host restarts the whole node.
    return RestartCounters(nodeOf(in), in.get("host", "").asString(), error);
  });
  command("/expire", [this, nodeOf](const Json::Value& in, Json::Value*, std::string* error) {
    return ExpireSessions(nodeOf(in), error);
  });
  command("/configure", [this, nodeOf](const Json::Value& in, Json::Value*, std::string* error) {
    // The whole body is passed as the settings; ApplySettings ignores the node key.
    return Configure(nodeOf(in), in, error);
  });
  // Only sets quit_ for WaitForQuit; nothing here stops the servers.
  command("/quit", [this](const Json::Value&, Json::Value*, std::string*) {
    {
      std::lock_guard<std::mutex> lock(stopMu_);
      quit_ = true;
    }
    stopCv_.notify_all();
    return true;
  });
}

}  // namespace nodesim
