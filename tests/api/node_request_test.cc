// What a node request may reach: only the node's own address and port. A
// redirect answer stays the answer (the login carries the password), and an
// address that is not a host name or IP literal sends nothing at all.
#include <httplib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "api/node_api.h"
#include "config/config.h"

namespace {

TEST(NodeAddressTest, OnlyHostNamesAndIpLiterals) {
  const struct {
    const char* text;
    bool accepted;
    const char* inUrl;  // how the address appears in the URL
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1"},
      {"edge-01.cdn.example.com", true, "edge-01.cdn.example.com"},
      {"edge_01.lan", true, "edge_01.lan"},
      {"::1", true, "[::1]"},
      {"[2001:db8::7]", true, "[2001:db8::7]"},
      {"host/#", false, nullptr},
      {"user@host", false, nullptr},
      {"host:8080/x?", false, nullptr},
      {"host name", false, nullptr},
      {"-leading.example.com", false, nullptr},
      {"[::1", false, nullptr},
      {"[not-v6]", false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsNodeAddress(c.text), c.accepted);
    NodeRecord node;
    CopyField(node.ip, c.text);
    node.adminPort = 6780;
    NodeRequest request;
    ASSERT_EQ(
        PrepareNodeRequest(node, NodeCommand::kRealtimeList, NodeRequestOptions(), &request).ok(),
        c.accepted);
    if (c.accepted) {
      EXPECT_EQ(request.url, std::string("http://") + c.inUrl +
                                 ":6780/zelmar/webcache.zel?type=realtime&cmd=list");
    }
  }
}

// A node that answers the login with a redirect to another host: the other
// host receives nothing (the password stays with the node), and the login
// fails as an answer that is not one.
TEST(NodeRequestTest, LoginRedirectIsNotFollowed) {
  httplib::Server elsewhere;
  std::atomic<int> stolen{0};
  elsewhere.Post(".*", [&](const httplib::Request&, httplib::Response& r) {
    ++stolen;
    r.set_content("{\"Return\":\"True\",\"SessionID\":\"s\",\"LastLoginTime\":\"t\","
                  "\"Version\":\"v\"}",
                  "text/plain");
  });
  const int elsewherePort = elsewhere.bind_to_any_port("127.0.0.1");
  ASSERT_GT(elsewherePort, 0);
  std::thread elsewhereThread([&] { elsewhere.listen_after_bind(); });

  httplib::Server node;
  node.Post("/zelmar/webcache.zel", [&](const httplib::Request&, httplib::Response& r) {
    r.set_redirect("http://127.0.0.1:" + std::to_string(elsewherePort) + "/steal", 307);
  });
  const int nodePort = node.bind_to_any_port("127.0.0.1");
  ASSERT_GT(nodePort, 0);
  std::thread nodeThread([&] { node.listen_after_bind(); });
  while (!node.is_running() || !elsewhere.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  NodeRecord target;
  CopyField(target.ip, "127.0.0.1");
  target.adminPort = nodePort;
  CopyField(target.password, "secret");
  NodeApi api;
  EXPECT_EQ(api.Login(&target).code(), Status::Code::kBadAnswer);
  EXPECT_EQ(stolen.load(), 0);
  EXPECT_STREQ(target.sessionId, "");

  node.stop();
  elsewhere.stop();
  nodeThread.join();
  elsewhereThread.join();
}

}  // namespace
