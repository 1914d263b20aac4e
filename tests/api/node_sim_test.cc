// The node simulator as the API client sees it: many nodes in one process,
// exactly computable counters, faults that run out, and the executable's
// control endpoint.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "api/node_api.h"
#include "http/request.h"
#include "node_sim_fixture.h"

// Passed to posix_spawn below so the spawned simulator runs with this process's environment.
extern char** environ;

namespace {

using apitest::ParseJson;

// Counts the entries of /proc/self/task, one per thread of this process; the test on the first
// character skips "." and "..". If the directory cannot be opened the count is 0.
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST(NodeSimTest, ThousandNodesOnOnePortShareAFewThreads) {
  // Taken before the simulator starts, so the difference below counts only the threads the
  // simulator added.
  const int threadsBefore = ThreadCount();
  // Port 0: the first node takes a free port and the others share it.
  auto sim = apitest::StartNodes(R"({"count": 1000, "address": "127.0.2.1", "address_step": true,
      "port": 0, "password": "pw"})");
  ASSERT_TRUE(sim);
  // With port 0 the operating system picks the first node's port; every node checked in the loop
  // must report this same port.
  const int port = sim->NodePort(0);
  ASSERT_GT(port, 0);
  // The bound does not grow with the node count: 1000 nodes must be served by a handful of
  // threads, in line with the "workers": 2 that StartNodes puts into every configuration.
  EXPECT_LT(ThreadCount() - threadsBefore, 16);
  ASSERT_EQ(sim->node_count(), 1000u);
  // Address stepping adds the node index to the last octet with carry: 1 + 999 = 1000 = 3 * 256 +
  // 232, so the third octet becomes 2 + 3 = 5 and the fourth 232.
  EXPECT_EQ(sim->NodeAddress(999), "127.0.5.232");  // 127.0.2.1 + 999
  for (size_t i = 0; i < 1000; ++i) {
    NodeRecord node;
    apitest::PointAt(&node, *sim, i);
    ASSERT_EQ(node.adminPort, port);
    CopyField(node.password, "pw");
    NodeApi api;
    ASSERT_EQ(api.Login(&node).code(), Status::Code::kOk) << node.ip;
  }
  // State(-1) lists every node. A "sign" count of exactly 1 on each node shows that each login
  // above reached its own node, even though all of them share one port.
  const Json::Value state = sim->State(-1);
  for (const Json::Value& n : state["nodes"]) ASSERT_EQ(n["served"]["sign"].asInt(), 1);
}

// Host "a" runs at 7 B/s downloaded and 2 requests/s, host "b" at 5 B/s, and the node sends 3
// KB/s. Counters begin 100 s before simulated time zero.
TEST(NodeSimTest, CountersFollowAdvanceAndRestartExactly) {
  auto sim = apitest::StartNodes(R"({"password": "pw", "started_s_ago": 100,
      "rates": {"send_kb": 3},
      "hosts": [{"host": "a", "download": 7, "request": 2}, {"host": "b", "download": 5}]})");
  ASSERT_TRUE(sim);
  NodeRecord node;
  apitest::PointAt(&node, *sim, 0);
  CopyField(node.password, "pw");
  NodeApi login;
  ASSERT_EQ(login.Login(&node).code(), Status::Code::kOk);

  // Lists node 0's proxy entries through a fresh NodeApi on every call, so each listing reflects
  // the simulator's state at that moment.
  auto list = [&] {
    std::vector<ProxyEntry> entries;
    NodeApi api;
    EXPECT_EQ(api.ProxyList(&node, [&](ProxyEntry& e) { entries.push_back(e); }).code(),
              Status::Code::kOk);
    return entries;
  };
  sim->AdvanceMs(1500);  // 1.5 s of 7 B/s is 10 B, whole bytes only
  auto entries = list();
  ASSERT_EQ(entries.size(), 2u);
  // The 100 s already elapsed give 7 * 100 = 700 B, and the 1.5 s advance adds 10, for 710 in all.
  EXPECT_EQ(entries[0].downloadCount, 7 * 100 + 10);
  // The tick count moves in milliseconds: the test expects 10000000 at simulated time zero, plus
  // the 1500 ms just advanced.
  EXPECT_EQ(entries[0].currentTickCount, 10000000 + 1500);
  // Kept so the restart can be seen to change host a's start time and to leave host b's alone.
  const std::string before = entries[0].startTime;

  std::string error;
  // Restarts only host "a" on node 0, at the current simulated time. The next 300 s are therefore
  // its whole counting window.
  ASSERT_TRUE(sim->RestartCounters(0, "a", &error)) << error;
  sim->AdvanceMs(300000);
  entries = list();
  EXPECT_NE(std::string(entries[0].startTime), before);
  EXPECT_EQ(TextToTime(entries[0].endTime) - TextToTime(entries[0].startTime), 300);
  // 7 B/s * 300 s = 2100. Neither the earlier 100 s nor the first 1.5 s are left in the count.
  EXPECT_EQ(entries[0].downloadCount, 7 * 300);
  EXPECT_EQ(entries[0].requestCount, 2 * 300);
  EXPECT_EQ(std::string(entries[1].startTime), before);  // b was not restarted
  EXPECT_EQ(entries[1].downloadCount, 5 * 100 + 1507);  // 5 B/s over 301.5 s

  RealtimeEntry rt;
  NodeApi realtime;
  ASSERT_EQ(realtime.RealtimeList(&node, &rt).code(), Status::Code::kOk);
  // 3 KB/s * 301.5 s = 904.5, truncated to 904, on top of the 300 KB from the 100 s before time
  // zero.
  EXPECT_EQ(rt.totalSendKB, 3 * 100 + 904);  // 3 KB/s over 301.5 s
}

// The fault answers only the "realtime" command, and only once ("remaining": 1): the first call is
// refused with error 21, the second succeeds.
TEST(NodeSimTest, FaultWithARemainingCountRunsOut) {
  auto sim = apitest::StartNodes(R"({"password": "pw",
      "fault": {"mode": "error", "error_no": 21, "commands": ["realtime"], "remaining": 1}})");
  ASSERT_TRUE(sim);
  NodeRecord node;
  apitest::PointAt(&node, *sim, 0);
  CopyField(node.password, "pw");
  NodeApi login;
  ASSERT_EQ(login.Login(&node).code(), Status::Code::kOk);  // sign is not among the commands
  RealtimeEntry rt;
  NodeApi first, second;
  // The refusal arrives as an application error, kRefused, with the node's error number kept on
  // the NodeApi that made the call.
  EXPECT_EQ(first.RealtimeList(&node, &rt).code(), Status::Code::kRefused);
  EXPECT_EQ(first.errorNo, 21);
  EXPECT_EQ(second.RealtimeList(&node, &rt).code(), Status::Code::kOk);
  // Once its remaining count is used up, the fault reports mode "none" in the node's state.
  EXPECT_EQ(sim->State(0)["nodes"][0]["fault"]["mode"].asString(), "none");
}

// The executable: ready file, control commands over HTTP, quit.
TEST(NodeSimTest, ExecutableIsDrivenThroughItsControlEndpoint) {
  char dir[] = "/tmp/davoruv-nodesim-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string config = std::string(dir) + "/nodes.json";
  const std::string ready = std::string(dir) + "/ready.json";
  // Three nodes sending 2 KB/s each. The configuration gives no start time and no elapsed seconds,
  // so the simulator's own defaults apply.
  std::ofstream(config) << R"({"nodes": [{"count": 3, "password": "pw", "rates": {"send_kb": 2}}]})";

  std::vector<std::string> args = {NODESIM_BINARY, "--config", config, "--ready-file", ready,
                                   "--max-seconds", "60"};
  std::vector<char*> argv;
  // posix_spawn wants char*; &a[0] points into the strings held by args, which outlive the spawn.
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the child's standard output (descriptor 1) to /dev/null.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  Json::Value info;
  // Polls for the ready file for up to 500 rounds, sleeping 20 ms after each round in which the
  // file is absent. That is about 10 s of waiting.
  for (int i = 0; i < 500 && info.isNull(); ++i) {
    std::ifstream in(ready);
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      info = ParseJson(text);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_EQ(info["nodes"].size(), 3u);
  const std::string control = "http://127.0.0.1:" + info["control_port"].asString();
  // POSTs a body to one path of the control endpoint, collecting the reply body, and returns that
  // reply parsed as JSON.
  auto post = [&](const std::string& path, const std::string& body) {
    http::Request http;
    http.set_collect_body(1);
    http.SetPostData(body);
    EXPECT_TRUE(http.Send(control + path).ok());
    return ParseJson(http.Body());
  };
  EXPECT_TRUE(post("/advance", R"({"ms": 5000})")["ok"].asBool());
  // Node 9 does not exist among three nodes and "garbage" is no mode, so the endpoint must answer
  // "ok": false.
  EXPECT_FALSE(post("/fault", R"({"node": 9, "mode": "garbage"})")["ok"].asBool());
  EXPECT_TRUE(post("/down", R"({"node": 1, "down": true})")["ok"].asBool());

  http::Request stateRequest;
  stateRequest.set_collect_body(1);
  // With node=1 the reply lists only that node, which is why it appears at index 0 below.
  ASSERT_TRUE(stateRequest.Send(control + "/state?node=1").ok());
  const Json::Value state = ParseJson(stateRequest.Body());
  EXPECT_EQ(state["now_ms"].asInt64(), 5000);
  EXPECT_FALSE(state["nodes"][0]["up"].asBool());
  // The expected value treats the node as started 3600 s before time zero and advanced 5 s since:
  // 2 * 3605 = 7210 KB.
  EXPECT_EQ(state["nodes"][0]["total_send_kb"].asInt64(), 2 * (3600 + 5));

  NodeRecord node;
  CopyField(node.ip, "127.0.0.1");
  node.adminPort = info["nodes"][1]["port"].asInt();
  CopyField(node.password, "pw");
  NodeApi down;
  // A node marked down refuses connections, so the login fails as a network error, not as an
  // answer.
  EXPECT_EQ(down.Login(&node).code(), Status::Code::kNetwork);

  EXPECT_TRUE(post("/quit", "{}")["ok"].asBool());
  int status = -1;
  // Waits up to about 10 s, 500 polls of 20 ms, for the child to exit after /quit.
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child that has not exited is killed and reaped, so it never outlives the test.
  if (!WIFEXITED(status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "nodesim did not end after quit";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
  unlink(config.c_str());
  unlink(ready.c_str());
  rmdir(dir);
}

}  // namespace
