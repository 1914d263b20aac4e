// ConcurrentRequests against a real HTTP server on loopback: the bound on
// requests in flight, every request finished exactly once with its own
// result, requests added from a done callback, the body budget, a stop in
// the middle, and the failure kinds of the single request.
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

using nsKemHttp::CKemBaseHttp;
using nsKemHttp::ConcurrentRequests;
using nsKemHttp::TransferFailure;

class ConcurrentRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // Each answer holds its connection for delayMs, so requests overlap and
    // the most open at once is visible.
    server_.Get(R"(/wait/(\d+)/(\d+))", [this](const httplib::Request& q, httplib::Response& r) {
      const int open = ++open_;
      int seen = maxOpen_.load();
      while (open > seen && !maxOpen_.compare_exchange_weak(seen, open)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(q.matches[2])));
      --open_;
      r.set_content("answer " + std::string(q.matches[1]), "text/plain");
    });
    server_.Get(R"(/size/(\d+))", [](const httplib::Request& q, httplib::Response& r) {
      r.set_content(std::string(std::stoul(q.matches[1]), 'x'), "text/plain");
    });
    // /hold/1 sends 100 bytes, then holds its answer open for 300 ms;
    // /hold/0 answers once /hold/1's bytes are on their way; /hold/2
    // records how many held answers were still open when it arrived.
    server_.Get(R"(/hold/(\d+))", [this](const httplib::Request& q, httplib::Response& r) {
      const int n = std::stoi(q.matches[1]);
      if (n == 2) {
        openAtLast_ = open_.load();
        r.set_content("last", "text/plain");
        return;
      }
      if (n == 0) {
        for (int i = 0; i < 500 && !holdSent_; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        r.set_content(std::string(100, 'z'), "text/plain");
        return;
      }
      ++open_;
      r.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write(std::string(100, 'h').data(), 100);
        holdSent_ = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        --open_;
        sink.done();
        return true;
      });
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

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> open_{0};
  std::atomic<int> maxOpen_{0};
  std::atomic<bool> holdSent_{false};
  std::atomic<int> openAtLast_{-1};
};

bool Never() { return false; }

TEST_F(ConcurrentRequestsTest, AtMostMaxInFlightAndEveryAnswerToItsRequest) {
  const struct {
    size_t maxInFlight;
    int requests;
  } cases[] = {{1, 6}, {4, 20}, {64, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxInFlight);
    maxOpen_ = 0;
    ConcurrentRequests requests(c.maxInFlight, 1u << 30);
    std::vector<std::unique_ptr<CKemBaseHttp>> https;
    std::vector<int> finished(c.requests, 0);
    std::vector<std::string> bodies(c.requests);
    for (int i = 0; i < c.requests; ++i) {
      https.push_back(std::make_unique<CKemBaseHttp>());
      https.back()->set_collect_body(1);
      requests.Add(https.back().get(), Url("/wait/" + std::to_string(i) + "/50"),
                   [&, i](CKemBaseHttp* http, int result) {
                     EXPECT_EQ(result, CKemBaseHttp::kOk);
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
    // With room for all, they do overlap.
    if (c.maxInFlight >= 4) {
      EXPECT_GT(maxOpen_.load(), 1);
    }
  }
}

// A request added by a done callback (a login after an expired session, or
// the second request after it) runs in the same Run, before the requests
// still waiting from the start: with one in flight, exchanges run one after
// another.
TEST_F(ConcurrentRequestsTest, DoneMayAddRequestsThatRunNextInTheSameRun) {
  ConcurrentRequests requests(1, 1u << 30);
  CKemBaseHttp first, followUp, other;
  for (CKemBaseHttp* h : {&first, &followUp, &other}) h->set_collect_body(1);
  std::vector<std::string> order;
  requests.Add(&first, Url("/wait/1/0"), [&](CKemBaseHttp* http, int result) {
    ASSERT_EQ(result, CKemBaseHttp::kOk);
    order.push_back(http->Body());
    requests.Add(&followUp, Url("/wait/2/0"),
                 [&](CKemBaseHttp* h, int) { order.push_back(h->Body()); });
  });
  requests.Add(&other, Url("/wait/3/0"), [&](CKemBaseHttp* h, int) { order.push_back(h->Body()); });
  ASSERT_TRUE(requests.Run(Never));
  EXPECT_EQ(order, (std::vector<std::string>{"answer 1", "answer 2", "answer 3"}));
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
    int result;
    TransferFailure failure;
    size_t length;
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(refused.port()) + "/", 1000, true,
       CKemBaseHttp::kPerformFailed, TransferFailure::kRefused, 0},
      {"too large", Url("/size/200000"), 100000, true, CKemBaseHttp::kPerformFailed,
       TransferFailure::kTooLarge, 0},
      {"redirect kept", Url("/redirect"), 1000, false, CKemBaseHttp::kOk, TransferFailure::kNone,
       0},
      {"redirect followed", Url("/redirect"), 1000, true, CKemBaseHttp::kOk,
       TransferFailure::kNone, 3},
  };
  ConcurrentRequests requests(8, 1u << 30);
  std::vector<std::unique_ptr<CKemBaseHttp>> https;
  std::vector<int> results(std::size(cases), 99);
  for (size_t i = 0; i < std::size(cases); ++i) {
    https.push_back(std::make_unique<CKemBaseHttp>());
    https.back()->set_collect_body(1);
    https.back()->set_body_limit(cases[i].limit);
    https.back()->set_follow_redirects(cases[i].follow);
    requests.Add(https.back().get(), cases[i].url,
                 [&results, i](CKemBaseHttp*, int result) { results[i] = result; });
  }
  ASSERT_TRUE(requests.Run(Never));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(results[i], cases[i].result);
    EXPECT_EQ(https[i]->failure(), cases[i].failure);
    if (cases[i].result == CKemBaseHttp::kOk) {
      EXPECT_EQ(https[i]->BodyLength(), cases[i].length);
    }
  }

  ConcurrentRequests again(1, 1u << 30);
  int reused = 99;
  again.Add(https[0].get(), Url("/size/1"), [&](CKemBaseHttp*, int result) { reused = result; });
  ASSERT_TRUE(again.Run(Never));
  EXPECT_EQ(reused, CKemBaseHttp::kAlreadyUsed);
}

// While the running transfers hold more body bytes than the budget, no new
// one starts: when /hold/0 ends, /hold/1 holds 100 bytes (over the budget
// of 50) and is still open, so /hold/2 waits for it although a slot is free.
TEST_F(ConcurrentRequestsTest, BodyBudgetHoldsBackNewRequests) {
  ConcurrentRequests requests(2, 50);
  CKemBaseHttp held, quick, last;
  int finished = 0;
  for (CKemBaseHttp* h : {&held, &quick, &last}) h->set_collect_body(1);
  auto done = [&](CKemBaseHttp*, int result) {
    EXPECT_EQ(result, CKemBaseHttp::kOk);
    ++finished;
  };
  requests.Add(&held, Url("/hold/1"), done);
  requests.Add(&quick, Url("/hold/0"), done);
  requests.Add(&last, Url("/hold/2"), done);
  ASSERT_TRUE(requests.Run(Never));
  EXPECT_EQ(finished, 3);
  EXPECT_EQ(held.BodyLength(), 100u);
  EXPECT_EQ(openAtLast_.load(), 0);
}

TEST_F(ConcurrentRequestsTest, StopDropsWhatIsLeftWithoutCallbacks) {
  ConcurrentRequests requests(2, 1u << 30);
  std::vector<std::unique_ptr<CKemBaseHttp>> https;
  int finished = 0;
  for (int i = 0; i < 10; ++i) {
    https.push_back(std::make_unique<CKemBaseHttp>());
    requests.Add(https.back().get(), Url("/wait/" + std::to_string(i) + "/3000"),
                 [&](CKemBaseHttp*, int) { ++finished; });
  }
  const auto start = std::chrono::steady_clock::now();
  const auto stopAt = start + std::chrono::milliseconds(300);
  EXPECT_FALSE(requests.Run([&] { return std::chrono::steady_clock::now() >= stopAt; }));
  // Stopped at the next poll (100 ms), long before the 3 s answers; the
  // bound is only generous for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(finished, 0);
}

TEST(KemBaseHttpTest, HttpsSchemeOnlyInLowerCase) {
  const struct {
    const char* url;
    bool https;
  } cases[] = {
      {"https://a/", true},   {"HTTPS://a/", false}, {"HtTpS://a/", false},
      {"http://a/", false},   {"https:/a/", false}, {"xhttps://a/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(nsKemHttp::IsHttpsUrl(c.url), c.https) << c.url;
}

}  // namespace
