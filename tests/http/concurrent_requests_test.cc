// ConcurrentRequests against a real HTTP server on loopback: the bound on
// requests in flight, every request finished exactly once with its own
// result, requests added from a done callback, answers read apart from the
// transfers, the body budget while bodies grow, a stop in the middle, and
// the failure kinds of the single request.
#include "http/concurrent_requests.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "refused_port.h"

namespace {

using http::Request;
using http::ConcurrentRequests;

class ConcurrentRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // Each answer holds its connection for delayMs, so requests overlap and
    // the most open at once is visible.
    server_.Get(R"(/wait/(\d+)/(\d+))", [this](const httplib::Request& q, httplib::Response& r) {
      Hold(q, r, false);
    });
    // The same, but each answer first waits (for 3 s at the most) until two
    // requests have been open at once: whether requests overlap then depends
    // on the client alone, not on how soon a loaded machine runs the
    // server's threads.
    server_.Get(R"(/meet/(\d+)/(\d+))", [this](const httplib::Request& q, httplib::Response& r) {
      Hold(q, r, true);
    });
    server_.Get(R"(/size/(\d+))", [](const httplib::Request& q, httplib::Response& r) {
      r.set_content(std::string(std::stoul(q.matches[1]), 'x'), "text/plain");
    });
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& r) {
      r.set_redirect("/size/3", 307);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void Hold(const httplib::Request& q, httplib::Response& r, bool meet) {
    const int open = ++open_;
    int seen = maxOpen_.load();
    while (open > seen && !maxOpen_.compare_exchange_weak(seen, open)) {
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (meet && maxOpen_.load() < 2 && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(q.matches[2])));
    --open_;
    r.set_content("answer " + std::string(q.matches[1]), "text/plain");
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> open_{0};
  std::atomic<int> maxOpen_{0};
};

bool Never() { return false; }

TEST_F(ConcurrentRequestsTest, AtMostMaxInFlightAndEveryAnswerToItsRequest) {
  // Every request here is answered; none may time out however loaded the
  // machine (the meeting answers wait 3 s at the most).
  http::SetRequestTimeLimitSeconds(60);
  // With room for one, the answers only wait: meeting would cost 3 s each.
  const struct {
    size_t maxInFlight;
    int requests;
    const char* route;
  } cases[] = {{1, 6, "/wait/"}, {4, 20, "/meet/"}, {64, 40, "/meet/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxInFlight);
    maxOpen_ = 0;
    ConcurrentRequests requests(c.maxInFlight, 1u << 30);
    std::vector<std::unique_ptr<Request>> https;
    std::vector<int> finished(c.requests, 0);
    std::vector<std::string> bodies(c.requests);
    for (int i = 0; i < c.requests; ++i) {
      https.push_back(std::make_unique<Request>());
      https.back()->set_collect_body(1);
      requests.Add(https.back().get(), Url(c.route + std::to_string(i) + "/50"),
                   [&, i](Request* http, const Status& status) {
                     EXPECT_TRUE(status.ok()) << status.ToString();
                     ++finished[i];
                     bodies[i] = http->Body();
                   });
    }
    ASSERT_TRUE(requests.Run(Never));
    for (int i = 0; i < c.requests; ++i) {
      EXPECT_EQ(finished[i], 1) << i;
      EXPECT_EQ(bodies[i], "answer " + std::to_string(i));
    }
    EXPECT_LE(maxOpen_.load(), static_cast<int>(c.maxInFlight));
    // With room for more than one, they do overlap.
    if (c.maxInFlight >= 4) {
      EXPECT_GT(maxOpen_.load(), 1);
    }
  }
}

// A request added by a done callback (a login after an expired session, or
// the second request after it) runs in the same Run.
TEST_F(ConcurrentRequestsTest, DoneMayAddRequestsThatRunInTheSameRun) {
  ConcurrentRequests requests(1, 1u << 30);
  Request first, followUp, other;
  for (Request* h : {&first, &followUp, &other}) h->set_collect_body(1);
  std::vector<std::string> order;  // one reader: the callbacks run one after another
  requests.Add(&first, Url("/wait/1/0"), [&](Request* http, const Status& status) {
    ASSERT_TRUE(status.ok()) << status.ToString();
    order.push_back(http->Body());
    requests.Add(&followUp, Url("/wait/2/0"),
                 [&](Request* h, const Status&) { order.push_back(h->Body()); });
  });
  requests.Add(&other, Url("/wait/3/0"),
               [&](Request* h, const Status&) { order.push_back(h->Body()); });
  ASSERT_TRUE(requests.Run(Never));
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], "answer 1");
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"answer 1", "answer 2", "answer 3"}));
}

// The answers are read on reader threads, never on Run's: one answer whose
// reading takes longer than the 5 s time limit holds up no other transfer,
// with one reader (the others queue behind it) and with several.
TEST_F(ConcurrentRequestsTest, ASlowReaderTimesOutNoOtherTransfer) {
  for (size_t readers : {1u, 4u}) {
    SCOPED_TRACE(readers);
    ConcurrentRequests requests(16, 1u << 30, readers);
    const std::thread::id runThread = std::this_thread::get_id();
    std::vector<std::unique_ptr<Request>> https;
    std::vector<Status> results(12, Status::Internal("no callback"));
    std::atomic<int> onRunThread{0};
    for (int i = 0; i < 12; ++i) {
      https.push_back(std::make_unique<Request>());
      https.back()->set_collect_body(1);
      // The first answer comes at once; the others take 1 s on the network.
      requests.Add(https.back().get(), Url("/wait/" + std::to_string(i) + (i == 0 ? "/0" : "/1000")),
                   [&, i](Request*, const Status& status) {
                     if (std::this_thread::get_id() == runThread) ++onRunThread;
                     results[i] = status;
                     if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5500));
                   });
    }
    ASSERT_TRUE(requests.Run(Never));
    EXPECT_EQ(onRunThread.load(), 0);
    for (int i = 0; i < 12; ++i) {
      EXPECT_TRUE(results[i].ok()) << i << ": " << results[i].ToString();
      EXPECT_EQ(https[i]->failure(), NodeFailure::kNone) << i;
    }
  }
}

// Results and failure kinds are those of a single request: a refused port,
// a body over its limit, a redirect not followed (its own answer, empty), and
// a prepared object used twice.
TEST_F(ConcurrentRequestsTest, FailuresKeepTheirKinds) {
  RefusedPort refused;
  ASSERT_GT(refused.port(), 0);
  struct Case {
    const char* name;
    std::string url;
    uint32_t limit;
    bool follow;
    Status::Code result;
    NodeFailure failure;
    const char* message;  // a part of the status's message
    size_t length;
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(refused.port()) + "/", 1000, true,
       Status::Code::kNetwork, NodeFailure::kRefused, "", 0},
      {"too large", Url("/size/200000"), 100000, true, Status::Code::kNetwork,
       NodeFailure::kBadAnswer, "answer too large (limit 100000 bytes)", 0},
      {"redirect kept", Url("/redirect"), 1000, false, Status::Code::kOk, NodeFailure::kNone, "",
       0},
      {"redirect followed", Url("/redirect"), 1000, true, Status::Code::kOk,
       NodeFailure::kNone, "", 3},
  };
  ConcurrentRequests requests(8, 1u << 30);
  std::vector<std::unique_ptr<Request>> https;
  std::vector<Status> results(std::size(cases), Status::Internal("no callback"));
  for (size_t i = 0; i < std::size(cases); ++i) {
    https.push_back(std::make_unique<Request>());
    https.back()->set_collect_body(1);
    https.back()->set_body_limit(cases[i].limit);
    https.back()->set_follow_redirects(cases[i].follow);
    requests.Add(https.back().get(), cases[i].url,
                 [&results, i](Request*, const Status& status) { results[i] = status; });
  }
  ASSERT_TRUE(requests.Run(Never));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(results[i].code(), cases[i].result) << results[i].ToString();
    EXPECT_NE(results[i].message().find(cases[i].message), std::string::npos)
        << results[i].ToString();
    EXPECT_EQ(https[i]->failure(), cases[i].failure);
    if (cases[i].result == Status::Code::kOk) {
      EXPECT_EQ(https[i]->BodyLength(), cases[i].length);
    }
  }

  ConcurrentRequests again(1, 1u << 30);
  Status::Code reused = Status::Code::kOk;
  again.Add(https[0].get(), Url("/size/1"),
            [&](Request*, const Status& status) { reused = status.code(); });
  ASSERT_TRUE(again.Run(Never));
  EXPECT_EQ(reused, Status::Code::kInvalidArgument);
}

// The budget holds while bodies grow: transfers whose next bytes would pass
// it pause until a reader (slowed down here) frees room, and all arrive
// whole. A body that alone passes the budget, with nothing that could free
// room, ends as too large.
TEST_F(ConcurrentRequestsTest, BodyBudgetHoldsWhileBodiesGrow) {
  const struct {
    const char* name;
    size_t budget;
    size_t inFlight;
    int requests;
    size_t size;
    Status::Code result;
  } cases[] = {
      {"paused until read", 250000, 4, 8, 100000, Status::Code::kOk},
      {"alone over the budget", 50000, 1, 1, 100000, Status::Code::kNetwork},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConcurrentRequests requests(c.inFlight, c.budget, 1);
    std::vector<std::unique_ptr<Request>> https;
    std::vector<Status> results(c.requests, Status::Internal("no callback"));
    std::vector<size_t> lengths(c.requests, 0);
    for (int i = 0; i < c.requests; ++i) {
      https.push_back(std::make_unique<Request>());
      https.back()->set_collect_body(1);
      requests.Add(https.back().get(), Url("/size/" + std::to_string(c.size)),
                   [&, i](Request* http, const Status& status) {
                     results[i] = status;
                     lengths[i] = http->BodyLength();
                     std::this_thread::sleep_for(std::chrono::milliseconds(50));
                     http->DiscardBody();
                   });
    }
    ASSERT_TRUE(requests.Run(Never));
    for (int i = 0; i < c.requests; ++i) {
      EXPECT_EQ(results[i].code(), c.result) << i << ": " << results[i].ToString();
      if (c.result == Status::Code::kOk) {
        EXPECT_EQ(lengths[i], c.size) << i;
      } else {
        EXPECT_EQ(https[i]->failure(), NodeFailure::kBadAnswer) << i;
        EXPECT_NE(results[i].message().find("answer too large"), std::string::npos)
            << results[i].ToString();
      }
    }
    EXPECT_LE(requests.PeakBodyBytes(), c.budget);
    EXPECT_GT(requests.PeakBodyBytes(), 0u);
  }
}

// A transfer's time limit measures the node, not this process: time spent
// paused while a slow reader holds the budget does not count, however long
// it lasts, while a node that answers too late still times out.
TEST_F(ConcurrentRequestsTest, TimeLimitStopsWhileATransferWaitsForRoom) {
  constexpr uint32_t kLimitMs = 2000;
  constexpr int kBodies = 8;
  ConcurrentRequests requests(4, 250000, 1, kLimitMs);
  std::vector<std::unique_ptr<Request>> https;
  std::vector<Status> results(kBodies + 1, Status::Internal("no callback"));
  auto add = [&](int i, const std::string& path, int readMs) {
    https.push_back(std::make_unique<Request>());
    https.back()->set_collect_body(1);
    requests.Add(https.back().get(), Url(path),
                 [&results, i, readMs](Request* http, const Status& status) {
                   results[i] = status;
                   std::this_thread::sleep_for(std::chrono::milliseconds(readMs));
                   http->DiscardBody();
                 });
  };
  // Reading them takes four times the limit: most wait paused for room.
  for (int i = 0; i < kBodies; ++i) add(i, "/size/100000", kLimitMs / 2);
  add(kBodies, "/wait/9/" + std::to_string(2 * kLimitMs), 0);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(requests.Run(Never));
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(kBodies * kLimitMs / 2))
      << "the reader did not hold the transfers up";
  for (int i = 0; i < kBodies; ++i) {
    EXPECT_TRUE(results[i].ok()) << i << ": " << results[i].ToString();
    EXPECT_EQ(https[i]->failure(), NodeFailure::kNone) << i;
  }
  EXPECT_EQ(https[kBodies]->failure(), NodeFailure::kTimeout) << results[kBodies].ToString();
  EXPECT_LE(requests.PeakBodyBytes(), 250000u);
}

TEST_F(ConcurrentRequestsTest, StopDropsWhatIsLeftWithoutCallbacks) {
  ConcurrentRequests requests(2, 1u << 30);
  std::vector<std::unique_ptr<Request>> https;
  int finished = 0;
  for (int i = 0; i < 10; ++i) {
    https.push_back(std::make_unique<Request>());
    requests.Add(https.back().get(), Url("/wait/" + std::to_string(i) + "/3000"),
                 [&](Request*, const Status&) { ++finished; });
  }
  const auto start = std::chrono::steady_clock::now();
  const auto stopAt = start + std::chrono::milliseconds(300);
  EXPECT_FALSE(requests.Run([&] { return std::chrono::steady_clock::now() >= stopAt; }));
  // Stopped at the next poll (100 ms), long before the 3 s answers; the
  // bound is only generous for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(finished, 0);
}

TEST(RequestTest, HttpsSchemeOnlyInLowerCase) {
  const struct {
    const char* url;
    bool https;
  } cases[] = {
      {"https://a/", true},   {"HTTPS://a/", false}, {"HtTpS://a/", false},
      {"http://a/", false},   {"https:/a/", false}, {"xhttps://a/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::IsHttpsUrl(c.url), c.https) << c.url;
}

}  // namespace
