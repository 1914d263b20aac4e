/*
 * Tests NodeApi's Login, RealtimeList and ProxyList against a simulated node built from kNode,
 * checking the Status codes, the parsed records, the simulator's own state and served counters,
 * and what gets logged or printed. The fixture starts one node, points node_ at it with the
 * matching password and group 3; tests needing a session call LogIn first. Simulator faults (down,
 * drop, garbage, html, huge, gzip) drive the failure paths: kNetwork for transfers, kBadAnswer for
 * unparsable answers, kRefused with the node's ErrorNo, kInvalidArgument for an unusable address.
 * ResultNumber's console numbers for each code are pinned as well.
 */
#include "api/node_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node_sim_fixture.h"

namespace {

using apitest::ParseJson;

// One node with two hosts; its counters began 3600 s before simulated time 0.
constexpr char kNode[] = R"({"password": "p w&%x", "session_prefix": "s-",
  "rates": {"send_kb": 1000, "recv_kb": 10, "send_to_response_kb": 20, "recv_from_response_kb": 800},
  "user_connections": 7, "upstream_connections": 3,
  "hosts": [{"host": "a.example.com", "proxy_id": 11, "download": 125000, "upload": 1000, "request": 10, "ip": 1},
            {"host": "b.example.com", "proxy_id": 12, "download": 50}]})";

// Each test gets its own simulator, scratch log and node record.
class NodeApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = apitest::StartNodes(kNode);
    // ASSERT in SetUp ends the test before any request if the simulator failed to start.
    ASSERT_TRUE(sim_);
    apitest::PointAt(&node_, *sim_, 0);
    // The password holds a space, '&' and '%', and must match kNode's exactly, so a successful
    // login shows it reached the node unaltered.
    CopyField(node_.password, "p w&%x");
    // groupId 3 is copied into every proxy entry.
    node_.groupId = 3;
  }

  // Node 0 of simulator 0; "served" counts the requests it answered per command.
  Json::Value State() { return sim_->State(0)["nodes"][0]; }
  Json::Value Served() { return State()["served"]; }

  // Stores a fresh session in node_; ASSERT here stops only this helper, not the calling test.
  void LogIn() {
    NodeApi api;
    ASSERT_EQ(api.Login(&node_).code(), Status::Code::kOk);
  }

  void SetFault(const std::string& json) {
    nodesim::Fault fault;
    std::string error;
    ASSERT_TRUE(nodesim::Fault::FromJson(ParseJson(json), &fault, &error)) << error;
    ASSERT_TRUE(sim_->SetFault(0, fault, &error)) << error;
  }

  apitest::ScratchLog log_;
  std::unique_ptr<nodesim::NodeSim> sim_;
  NodeRecord node_;
};

// The counters began 3600 s before time 0, and AdvanceMs(60000) adds 60 s, so each total is rate ×
// 3660: send_kb 1000 gives 3660000, and ip 1 gives ipCount 3660.
TEST_F(NodeApiTest, LoginThenRealtimeAndProxyListFollowTheNode) {
  NodeApi login;
  ASSERT_EQ(login.Login(&node_).code(), Status::Code::kOk);
  EXPECT_EQ(login.returnTrue, 1);
  EXPECT_EQ(login.errorNo, 0);
  Json::Value state = State();
  EXPECT_EQ(std::string(node_.sessionId), state["sessions"][0].asString());
  EXPECT_EQ(std::string(node_.lastLoginTime), state["current_time"].asString());
  EXPECT_STREQ(node_.nodeVersion, "3.0.1");
  EXPECT_STREQ(node_.versionExt, "sim");

  sim_->AdvanceMs(60000);
  state = State();
  NodeApi realtimeApi;
  RealtimeEntry rt;
  ASSERT_EQ(realtimeApi.RealtimeList(&node_, &rt).code(), Status::Code::kOk);
  EXPECT_EQ(rt.totalSendKB, 1000 * 3660);
  EXPECT_EQ(rt.totalRecvKB, 10 * 3660);
  EXPECT_EQ(rt.totalSendToResponseKB, 20 * 3660);
  EXPECT_EQ(rt.totalRecvFromResponseKB, 800 * 3660);
  EXPECT_EQ(rt.currentUserConnections, 7);
  EXPECT_EQ(rt.currentUpstreamConnections, 3);
  EXPECT_EQ(rt.currentTickCount, state["tick"].asInt64());
  EXPECT_EQ(std::string(rt.startTime), state["start_time"].asString());
  EXPECT_EQ(std::string(rt.currentTime), state["current_time"].asString());

  std::vector<ProxyEntry> entries;
  NodeApi proxyApi;
  // Stdout is captured to check the progress line ProxyList prints, including its \r\n.
  testing::internal::CaptureStdout();
  const Status rc = proxyApi.ProxyList(&node_, [&](ProxyEntry& e) { entries.push_back(e); });
  const std::string console = testing::internal::GetCapturedStdout();
  ASSERT_EQ(rc.code(), Status::Code::kOk);
  EXPECT_NE(console.find("proxy,request ok.begin parse.\r\n"), std::string::npos);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_STREQ(entries[0].host, "a.example.com");
  EXPECT_EQ(entries[0].no, 1);
  EXPECT_EQ(entries[0].proxyId, 11);
  EXPECT_EQ(entries[0].groupId, 3);
  EXPECT_EQ(entries[0].downloadCount, 125000 * 3660);
  EXPECT_EQ(entries[0].uploadCount, 1000 * 3660);
  EXPECT_EQ(entries[0].requestCount, 10 * 3660);
  EXPECT_EQ(entries[0].ipCount, 3660);
  EXPECT_EQ(entries[0].currentTickCount, state["tick"].asInt64());
  EXPECT_EQ(std::string(entries[0].endTime), state["current_time"].asString());
  EXPECT_STREQ(entries[1].host, "b.example.com");
  EXPECT_EQ(entries[1].downloadCount, 50 * 3660);

  const Json::Value served = Served();
  EXPECT_EQ(served["sign"].asInt(), 1);
  EXPECT_EQ(served["realtime"].asInt(), 1);
  EXPECT_EQ(served["proxy"].asInt(), 1);
  // Successful calls leave nothing in the log.
  EXPECT_EQ(log_.Read(), "");
}

TEST_F(NodeApiTest, RefusedAnswersReportTheNodesErrorNumber) {
  // Never logged in: the empty session is unknown to the node.
  NodeApi realtimeApi;
  RealtimeEntry rt;
  EXPECT_EQ(realtimeApi.RealtimeList(&node_, &rt).code(), Status::Code::kRefused);
  EXPECT_EQ(realtimeApi.returnTrue, 0);
  // Without a login the session is empty, so the node refuses it with ErrorNo 21.
  EXPECT_EQ(realtimeApi.errorNo, 21);

  LogIn();
  std::string error;
  // Expiring the sessions makes node_'s stored session unknown to the node.
  ASSERT_TRUE(sim_->ExpireSessions(0, &error)) << error;
  int handed = 0;
  NodeApi proxyApi;
  EXPECT_EQ(proxyApi.ProxyList(&node_, [&](ProxyEntry&) { ++handed; }).code(),
            Status::Code::kRefused);
  EXPECT_EQ(proxyApi.errorNo, 21);
  EXPECT_EQ(handed, 0);

  const std::string session = node_.sessionId;
  CopyField(node_.password, "p w&%y");
  NodeApi loginApi;
  EXPECT_EQ(loginApi.Login(&node_).code(), Status::Code::kRefused);
  EXPECT_EQ(loginApi.errorNo, 20);
  // A refused login leaves the previous session in place.
  EXPECT_EQ(std::string(node_.sessionId), session);
  EXPECT_EQ(log_.Read(), "");
}

// The console's "ProxyList return %d." line shows the numbers it has
// always shown for each kind of result.
TEST(ResultNumberTest, ConsoleNumbersOfEachKindOfResult) {
  const struct {
    Status result;
    int number;
  } cases[] = {
      {Status::Ok(), 0},
      {Status::InvalidArgument("no address"), 1},
      {Status::Network("refused"), 1},
      {Status::BadAnswer("not JSON"), 2},
      {Status::Refused("ErrorNo 21"), 3},
      {Status::Internal("no handle"), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.ToString());
    // InvalidArgument and Network both map to 1.
    EXPECT_EQ(ResultNumber(c.result), c.number);
  }
}

// ip is used first and unicomIp only when ip is empty; with neither, or with a 64-character
// address, the request is never sent, as the unchanged sign counter shows.
TEST_F(NodeApiTest, NodeAddressSelection) {
  const std::string tooLong(64, '1');
  const struct {
    const char* name;
    std::string ip, unicomIp;
    Status::Code result;
    int signServed;
  } cases[] = {
      {"ip first", "127.0.0.1", "192.0.2.1", Status::Code::kOk, 1},
      {"unicomIp when ip is empty", "", "127.0.0.1", Status::Code::kOk, 1},
      {"neither: nothing sent", "", "", Status::Code::kInvalidArgument, 0},
      {"address longer than 63 characters: nothing sent", tooLong, "127.0.0.1",
       Status::Code::kInvalidArgument, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = Served()["sign"].asInt();
    CopyField(node_.ip, c.ip);
    CopyField(node_.unicomIp, c.unicomIp);
    NodeApi api;
    EXPECT_EQ(api.Login(&node_).code(), c.result);
    EXPECT_EQ(Served()["sign"].asInt() - before, c.signServed);
  }
  RealtimeEntry rt;
  NodeApi api;
  // node_ still holds the 64-character ip from the last case, so the realtime call is refused
  // before sending, without a warning.
  EXPECT_EQ(api.RealtimeList(&node_, &rt).code(), Status::Code::kInvalidArgument);
  EXPECT_EQ(log_.Read().find("warning"), std::string::npos);  // no address: nothing logged
}

TEST_F(NodeApiTest, TransferFailuresOfListsAreLogged) {
  LogIn();
  std::string error;
  // The node is down, so every connection fails.
  ASSERT_TRUE(sim_->SetDown(0, true, &error)) << error;
  const std::string line =
      "warning: conn't connect to zelmar,node=127.0.0.1:" + std::to_string(node_.adminPort);

  NodeApi loginApi;
  EXPECT_EQ(loginApi.Login(&node_).code(), Status::Code::kNetwork);
  // Login's failure is not logged here; realtime and proxy failures each log the warning.
  EXPECT_EQ(log_.Read(), "");  // the login's caller logs its own line

  RealtimeEntry rt;
  NodeApi realtimeApi;
  EXPECT_EQ(realtimeApi.RealtimeList(&node_, &rt).code(), Status::Code::kNetwork);
  EXPECT_EQ(realtimeApi.errorNo, -1);
  NodeApi proxyApi;
  EXPECT_EQ(proxyApi.ProxyList(&node_, [](ProxyEntry&) {}).code(), Status::Code::kNetwork);
  const std::string logged = log_.Read();
  EXPECT_NE(logged.find(line + "\r\n"), std::string::npos) << logged;
  // Searching again past the first match proves the warning appears twice, once per list call.
  EXPECT_NE(logged.find(line, logged.find(line) + 1), std::string::npos) << logged;

  // A node that accepts and closes without answering is a failed transfer too.
  ASSERT_TRUE(sim_->SetDown(0, false, &error)) << error;
  // "drop" accepts the connection and closes it without an answer.
  SetFault(R"({"mode": "drop"})");
  NodeApi dropped;
  EXPECT_EQ(dropped.RealtimeList(&node_, &rt).code(), Status::Code::kNetwork);
}

// NUL cuts the answer where it stands: inside, it leaves an unparsable fragment; after, it drops
// only the junk, so the refusal with 21 is read. Realtime answers are capped at 64 KiB: 60000
// bytes are read, 4 MiB fail as a transfer.
TEST_F(NodeApiTest, BrokenAnswersAreUnparsable) {
  LogIn();
  const std::string deep = std::string(3000, '[') + std::string(3000, ']');
  const struct {
    const char* name;
    Json::Value fault;
    Status::Code result;
    int errorNo;
  } cases[] = {
      {"garbage", ParseJson(R"({"mode": "garbage"})"), Status::Code::kBadAnswer, -1},
      {"html with 200", ParseJson(R"({"mode": "html"})"), Status::Code::kBadAnswer, -1},
      {"html with 404", ParseJson(R"({"mode": "html404"})"), Status::Code::kBadAnswer, -1},
      {"empty body", ParseJson(R"({"mode": "empty"})"), Status::Code::kBadAnswer, -1},
      {"top-level array", ParseJson(R"({"mode": "raw", "body": "[{\"Return\":\"True\"}]"})"),
       Status::Code::kBadAnswer, -1},
      {"False without ErrorNo", ParseJson(R"({"mode": "raw", "body": "{\"Return\":\"False\"}"})"),
       Status::Code::kBadAnswer, -1},
      {"deeply nested", ParseJson(R"({"mode": "raw", "body": ")" + deep + R"("})"),
       Status::Code::kBadAnswer, -1},
      {"NUL inside the answer cuts it",
       ParseJson(R"({"mode": "raw", "body": "{\"Return\":\"Tr\u0000ue\"}"})"),
       Status::Code::kBadAnswer, -1},
      {"NUL after the answer ends it",
       ParseJson(
           R"({"mode": "raw", "body": "{\"Return\":\"False\",\"ErrorNo\":\"21\"}\u0000junk"})"),
       Status::Code::kRefused, 21},
      // A realtime answer is under 1 KiB; one past its 64 KiB cap ends as
      // a failed transfer, one within it is read.
      {"answer within the cap", ParseJson(R"({"mode": "huge", "huge_bytes": 60000})"),
       Status::Code::kOk, 0},
      {"4 MiB answer past the cap", ParseJson(R"({"mode": "huge", "huge_bytes": 4194304})"),
       Status::Code::kNetwork, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nodesim::Fault fault;
    std::string error;
    ASSERT_TRUE(nodesim::Fault::FromJson(c.fault, &fault, &error)) << error;
    ASSERT_TRUE(sim_->SetFault(0, fault, &error)) << error;
    NodeApi api;
    RealtimeEntry rt;
    EXPECT_EQ(api.RealtimeList(&node_, &rt).code(), c.result);
    EXPECT_EQ(api.errorNo, c.errorNo);
    // returnTrue is 1 only when the call succeeded.
    EXPECT_EQ(api.returnTrue, c.result == Status::Code::kOk ? 1 : 0);
  }
}

// "auto" compresses only when the request asks, "always" compresses regardless; uncompressed
// handling of compressed bytes is an unparsable answer.
TEST_F(NodeApiTest, CompressedAnswers) {
  LogIn();
  const struct {
    const char* gzip;
    int requestZip;
    Status::Code result;
  } cases[] = {
      {"auto", 1, Status::Code::kOk},  // compressed because asked
      {"always", 1, Status::Code::kOk},
      {"always", 0, Status::Code::kBadAnswer},  // compressed bytes are not JSON
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.gzip) + " zip=" + std::to_string(c.requestZip));
    std::string error;
    ASSERT_TRUE(sim_->Configure(0, ParseJson(std::string(R"({"gzip": ")") + c.gzip + "\"}"),
                                &error))
        << error;
    NodeRequestOptions options;
    options.compressed = c.requestZip != 0;
    NodeApi api(options);
    int handed = 0;
    EXPECT_EQ(api.ProxyList(&node_, [&](ProxyEntry&) { ++handed; }).code(), c.result);
    // Both of kNode's hosts reach the callback only on success.
    EXPECT_EQ(handed, c.result == Status::Code::kOk ? 2 : 0);
  }
}

}  // namespace
