#include "service/status_server.h"

#include "headless_chromium.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using status::ListenAddress;
using status::StatusServer;

constexpr int64_t kWall = 1767596889;

// A figure of /proc/self/status in kB ("VmRSS:", "VmHWM:"); 0 if missing.
size_t ProcessMemoryKb(const char* field) {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  size_t kb = 0;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (strncmp(line, field, strlen(field)) == 0) kb = strtoull(line + strlen(field), nullptr, 10);
  }
  fclose(f);
  return kb;
}

// Starts the peak (VmHWM) afresh from the current resident size.
void ResetPeakMemory() {
  if (FILE* f = fopen("/proc/self/clear_refs", "w")) {
    fputs("5", f);
    fclose(f);
  }
}

TEST(ListenAddressTest, ParsesHostPortAndBracketedV6) {
  const struct {
    const char* text;
    const char* host;
    int port;
  } good[] = {
      {"127.0.0.1:9531", "127.0.0.1", 9531},
      {"[::1]:9531", "::1", 9531},
      {"localhost:0", "localhost", 0},
      {"0.0.0.0:65535", "0.0.0.0", 65535},
  };
  for (const auto& c : good) {
    ListenAddress a;
    const Status parsed = status::ParseListenAddress(c.text, &a);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.ToString();
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
  }
  const struct {
    const char* text;
    const char* says;
  } bad[] = {
      {"127.0.0.1", "no port"},
      {"127.0.0.1:", "port ''"},
      {":9531", "no host"},
      {"127.0.0.1:65536", "0..65535"},
      {"127.0.0.1:95x", "0..65535"},
      {"127.0.0.1:-1", "0..65535"},
      {"127.0.0.1:0000009531", "0..65535"},
      {"::1:9531", "[address]:port"},
      {"[::1]9531", "[address]:port"},
      {"[::1", "[address]:port"},
  };
  for (const auto& c : bad) {
    ListenAddress a;
    const Status parsed = status::ParseListenAddress(c.text, &a);
    EXPECT_EQ(parsed.code(), Status::Code::kInvalidArgument) << c.text;
    const std::string& error = parsed.message();
    EXPECT_NE(error.find(c.says), std::string::npos) << c.text << ": " << error;
    EXPECT_NE(error.find(c.text), std::string::npos) << "names the setting: " << error;
  }
}

// A registry with two nodes and a finished cycle, and a server on a free
// loopback port.
class StatusServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    metrics::NodeStatus up;
    up.id = 1;
    up.name = "edge-1";
    up.address = "127.0.0.1:6780";
    up.state = metrics::NodeState::kUp;
    up.lastAnswerUnix = kWall - 5;
    up.lastAnswerSeconds = 0.25;
    up.lastLoginUnix = kWall - 3725;
    registry_.UpdateNode(up);
    metrics::NodeStatus hostile;
    hostile.id = 2;
    hostile.name = "<script>document.body.setAttribute('data-pwned','1')</script>";
    hostile.address = "10.0.0.2:6780";
    hostile.state = metrics::NodeState::kDown;
    hostile.lastError = "bad answer: <b>\"quoted\"</b> & more";
    registry_.UpdateNode(hostile);
    metrics::CycleReport cycle;
    cycle.startUnix = kWall - 60;
    cycle.durationSeconds = 1.5;
    cycle.nodesAsked = 2;
    cycle.nodesAnswered = 1;
    cycle.AddFailure(NodeFailure::kBadAnswer);
    cycle.rowsWritten = 2;
    registry_.RecordCycle(metrics::Job::kNode, cycle);
    registry_.SetDatabaseUp(metrics::Job::kNode, true);
    registry_.SetDatabaseUp(metrics::Job::kDomain, false);

    const Status started = server_.Start("127.0.0.1:0");
    ASSERT_TRUE(started.ok()) << started.ToString();
    ASSERT_GT(server_.port(), 0);
  }

  httplib::Client Client() {
    httplib::Client client("127.0.0.1", server_.port());
    client.set_read_timeout(20, 0);
    return client;
  }

  // A raw connection to the server; -1 on failure.
  int Connect() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server_.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd);
      return -1;
    }
    timeval bound = {30, 0};  // the test's own limit; the server's is shorter
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    return fd;
  }

  // Everything the server sends until it closes the connection; "TIMEOUT"
  // when it keeps it open beyond the test's limit.
  static std::string ReadUntilClosed(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n == 0) return got;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? "TIMEOUT" : got;
      got.append(buf, static_cast<size_t>(n));
    }
  }

  platform::SimulatedClock clock_{kWall, 1000};
  metrics::Metrics registry_{&clock_, "9.8.7"};
  StatusServer server_{&registry_};
};

TEST_F(StatusServerTest, ServesMetricsAndThePageAndNothingElse) {
  httplib::Client client = Client();
  auto res = client.Get("/metrics");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(res->body.find("davoruv_build_info{version=\"9.8.7\"} 1\n"), std::string::npos);
  EXPECT_NE(res->body.find("davoruv_database_up{job=\"domain\"} 0\n"), std::string::npos);

  res = client.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res->body.find("<td>edge-1</td>"), std::string::npos);

  const struct {
    const char* method;
    const char* path;
  } others[] = {{"GET", "/metrics/"}, {"GET", "/index.html"}, {"GET", "/../etc/passwd"},
                {"POST", "/metrics"}, {"POST", "/"},          {"PUT", "/"},
                {"DELETE", "/metrics"}, {"HEAD", "/metrics"}, {"OPTIONS", "/"}};
  for (const auto& o : others) {
    httplib::Request req;
    req.method = o.method;
    req.path = o.path;
    auto r = client.send(req);
    ASSERT_TRUE(r) << o.method << " " << o.path;
    EXPECT_EQ(r->status, 404) << o.method << " " << o.path;
  }
}

TEST_F(StatusServerTest, BadAddressesGiveOneClearErrorAndNothingRuns) {
  const struct {
    std::string listen;
    Status::Code code;
    const char* says;
  } cases[] = {
      {"127.0.0.1", Status::Code::kInvalidArgument, "no port"},
      {"127.0.0.1:" + std::to_string(server_.port()), Status::Code::kNetwork,
       "Address already in use"},
      {"no-such-host.invalid:9531", Status::Code::kInvalidArgument, "does not resolve"},
  };
  for (const auto& c : cases) {
    StatusServer second(&registry_);
    const Status started = second.Start(c.listen);
    EXPECT_EQ(started.code(), c.code) << c.listen;
    const std::string& error = started.message();
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_FALSE(second.running());
    EXPECT_EQ(second.port(), 0);
  }
  StatusServer off(&registry_);
  EXPECT_TRUE(off.Start("").ok()) << "an empty setting is off, not an error";
  EXPECT_FALSE(off.running());
  // The first server still serves.
  ASSERT_TRUE(Client().Get("/metrics"));
}

// Silent clients are cut off at the deadline counted from their accept,
// also while they wait in the queue, so a request queued behind them is
// answered as soon as the workers are free of them.
//
// Had the queued ones had their own deadline from when a worker took them,
// they would be closed a whole kConnectionSeconds after the first two, which
// freed those workers. Counted from their accept, all four close together:
// the gap between the first and the last close is all that is measured, so
// a slow machine that delays everything alike does not change it.
TEST_F(StatusServerTest, SlowClientsAreCutOffAtTheirDeadlineAndOthersStillServed) {
  // Two hold the workers, two wait in the queue.
  std::vector<int> slow;
  for (size_t i = 0; i < StatusServer::kWorkers + 2; ++i) {
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "GET /metr", 9, 0), 9);  // and then nothing more
    slow.push_back(fd);
  }
  struct Closed {
    std::string got;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Closed> closed(slow.size());
  std::atomic<int> closedCount{0};
  std::vector<std::thread> readers;
  for (size_t i = 0; i < slow.size(); ++i) {
    readers.emplace_back([&, i] {
      closed[i].got = ReadUntilClosed(slow[i]);
      closed[i].at = std::chrono::steady_clock::now();
      ++closedCount;
    });
  }
  // Asked once the first slow one is cut: the queued ones are still there,
  // and would hold the workers for a deadline of their own. The request has
  // its whole deadline to be served in, however slowly the machine runs.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (closedCount.load() == 0 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto res = Client().Get("/metrics");
  for (std::thread& reader : readers) reader.join();
  ASSERT_TRUE(res) << "served once the slow ones timed out";
  EXPECT_EQ(res->status, 200);
  auto first = closed.front().at;
  auto last = closed.front().at;
  for (size_t i = 0; i < slow.size(); ++i) {
    EXPECT_EQ(closed[i].got, "") << "the server closed the slow connection unanswered";
    close(slow[i]);
    first = std::min(first, closed[i].at);
    last = std::max(last, closed[i].at);
  }
  EXPECT_LT(std::chrono::duration<double>(last - first).count(),
            StatusServer::kConnectionSeconds - 1)
      << "the queued connections were given a deadline of their own from when a worker took them";
}

// Idle connections, more than the workers and the queue hold, do not delay
// a stop: the running ones are cut, the queued ones closed unserved.
TEST_F(StatusServerTest, StopWithIdleConnectionsEndsAtOnce) {
  std::vector<int> idle;
  for (int i = 0; i < 17; ++i) {
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // accepted and queued
  const auto start = std::chrono::steady_clock::now();
  server_.Stop();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, StatusServer::kConnectionSeconds - 1) << "waited for the idle connections";
  EXPECT_FALSE(server_.running());
  for (int fd : idle) {
    EXPECT_EQ(ReadUntilClosed(fd), "");
    close(fd);
  }
}

// A Range header of thousands of ranges (each would be one more copy of the
// page in a multi-part answer) is refused before any page is built.
TEST_F(StatusServerTest, RangeRequestsAreRefusedBeforeAnyAnswerIsBuilt) {
  for (int id = 100; id < 1100; ++id) {
    metrics::NodeStatus n;
    n.id = id;
    n.name = "edge-" + std::to_string(id);
    n.address = "10.1.2.3:6780";
    n.state = metrics::NodeState::kUp;
    n.lastAnswerUnix = kWall - 5;
    registry_.UpdateNode(n);
  }
  std::string ranges = "bytes=0-";
  for (int i = 1; i < 2700; ++i) ranges += ",0-";
  const size_t rssBefore = ProcessMemoryKb("VmRSS:");
  ResetPeakMemory();
  const struct {
    const char* path;
    std::string range;
  } cases[] = {
      {"/", ranges},
      {"/metrics", ranges},
      {"/", "bytes=0-10"},
      {"/metrics", "bytes=nonsense"},
      {"/nothing", "bytes=0-1"},
  };
  for (const auto& c : cases) {
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    const std::string request = std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\nRange: " +
                                c.range + "\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    const std::string answer = ReadUntilClosed(fd);
    close(fd);
    EXPECT_EQ(answer.compare(0, 13, "HTTP/1.1 416 "), 0) << c.path << " " << answer.substr(0, 200);
    EXPECT_LT(answer.size(), 1024u) << c.path;
  }
  const size_t peak = ProcessMemoryKb("VmHWM:");
  // Room for the sanitizers' own bookkeeping (ThreadSanitizer's shadow of
  // the workers' stacks is some 40 MiB); one answer with the ranges applied
  // took 550 MB.
  EXPECT_LT(peak, rssBefore + 128 * 1024) << "peak " << peak << " kB, before " << rssBefore
                                          << " kB";
  // Without the header the page is served whole (a page past the last
  // shows the last, which holds the highest id).
  auto res = Client().Get("/?page=99");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("<td>edge-1099</td>"), std::string::npos);
  EXPECT_NE(res->body.find("</html>"), std::string::npos);
}

// Lines the listener reported, for the test that makes its loop fail.
std::mutex reportedMu;
std::vector<std::string> reported;
void Record(const std::string& line) {
  std::lock_guard<std::mutex> lock(reportedMu);
  reported.push_back(line);
}
std::string Reported() {
  std::lock_guard<std::mutex> lock(reportedMu);
  std::string all;
  for (const std::string& line : reported) all += line + "\n";
  return all;
}

// The listening socket of port in this process, -1 if none.
int ListeningSocket(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    const int fd = atoi(e->d_name);
    int listening = 0;
    socklen_t size = sizeof(listening);
    sockaddr_in addr = {};
    socklen_t length = sizeof(addr);
    if (fd > 2 && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
        listening == 1 && getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == port) {
      found = fd;
    }
  }
  closedir(dir);
  return found;
}

// An accept loop that ends by itself (here: its socket is shut down under
// it, so accept fails) is reported and bound again on the same port.
TEST(StatusServerRestartTest, AnEndedAcceptLoopIsReportedAndListensAgain) {
  platform::SimulatedClock clock{kWall, 1000};
  metrics::Metrics registry{&clock, "9.8.7"};
  StatusServer server(&registry, Record);
  const Status started = server.Start("127.0.0.1:0");
  ASSERT_TRUE(started.ok()) << started.ToString();
  const int port = server.port();
  const int fd = ListeningSocket(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(shutdown(fd, SHUT_RDWR), 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.restarts() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(server.restarts(), 1) << Reported();
  EXPECT_EQ(server.port(), port);
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/metrics");
  ASSERT_TRUE(res) << "listening again";
  EXPECT_EQ(res->status, 200);
  const std::string said = Reported();
  EXPECT_NE(said.find("error: status listener on 127.0.0.1:0: the accept loop ended; listening "
                      "again in 1 s."),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("notice: status listener on 127.0.0.1:0, port " + std::to_string(port) +
                      ", listening again."),
            std::string::npos)
      << said;
  server.Stop();
  EXPECT_EQ(Reported(), said) << "a stop is no failure";
}

std::string Repeat(const std::string& text, size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST_F(StatusServerTest, HugeRequestsAreRefusedWithoutBeingRead) {
  const struct {
    std::string head;
    const char* status;  // null: closed without an answer
  } cases[] = {
      // A body far beyond the limit, announced and then not sent: refused
      // before the body is read.
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n", " 404 "},
      // Endless small header lines.
      {"GET /metrics HTTP/1.1\r\n" + Repeat("X-A: b\r\n", 200000) + "\r\n", " 400 "},
      // A request line beyond the read budget: cut off unanswered, as the
      // line never ends within what the server reads.
      {"GET /" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", nullptr},
      // One header line beyond the limit.
      {"GET /metrics HTTP/1.1\r\nX-Big: " + std::string(100000, 'b') + "\r\n\r\n", " 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head.substr(0, 40));
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    send(fd, c.head.data(), c.head.size(), MSG_NOSIGNAL);  // may stop early: server closed
    const std::string answer = ReadUntilClosed(fd);
    close(fd);
    // The answer is in before the server closes, so a refusal without one
    // (or with another status) fails here.
    if (c.status == nullptr) {
      EXPECT_EQ(answer, "");
    } else {
      EXPECT_EQ(answer.rfind("HTTP/1.1" + std::string(c.status), 0), 0u)
          << answer.substr(0, 200);
    }
  }
  ASSERT_TRUE(Client().Get("/metrics")) << "still serving";
}

TEST(StatusPageTest, EscapesUntrustedTextAndShowsEveryPart) {
  metrics::Snapshot s;
  s.nowUnix = kWall;
  metrics::NodeStatus n;
  n.id = 4;
  n.name = "a<b>&\"c'";
  n.lastError = "</td><script>x()</script>";
  n.lastLoginUnix = kWall - 90;
  s.nodes.push_back(n);
  const std::string page = status::RenderStatusPage(s);
  EXPECT_NE(page.find("<td>a&lt;b&gt;&amp;&quot;c&#39;</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("<td>&lt;/td&gt;&lt;script&gt;x()&lt;/script&gt;</td>"),
            std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("<td>1m30s</td>"), std::string::npos) << "session age";
  EXPECT_NE(page.find("<td>never asked</td>"), std::string::npos);
  EXPECT_NE(page.find("no cycle yet"), std::string::npos);
  EXPECT_NE(page.find("This instance: active (database lock off)."), std::string::npos);
  s.role = metrics::Role::kStandby;
  EXPECT_NE(status::RenderStatusPage(s).find(
                "This instance: standby (another instance holds the database lock)."),
            std::string::npos);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The points of every polyline of class series, one list per polyline.
std::vector<std::vector<std::string>> Polylines(const std::string& page, const std::string& series) {
  std::vector<std::vector<std::string>> lines;
  const std::string start = "<polyline class=\"" + series + "\"";
  for (size_t at = page.find(start); at != std::string::npos; at = page.find(start, at + 1)) {
    const size_t from = page.find("points=\"", at) + 8;
    const size_t to = page.find('"', from);
    std::vector<std::string> points;
    std::istringstream in(page.substr(from, to - from));
    for (std::string p; in >> p;) points.push_back(p);
    lines.push_back(points);
  }
  return lines;
}

TEST(StatusPageTest, ShowsTheNetworksFiguresWithUnitsAndMarksCarriedNodes) {
  metrics::Snapshot s;
  s.nowUnix = kWall;
  s.jobs[0].hasCycle = true;
  s.jobs[0].lastCycle.startUnix = kWall - 5;
  s.hasTotals = true;
  s.totals.timeUnix = kWall - 5;
  s.totals.client = metrics::Figures{1234.5678, 0.0004, 1023.9996, 1536};
  s.totals.origin = metrics::Figures{2, 3, 4, 5};
  metrics::NodeStatus fresh;
  fresh.id = 1;
  fresh.state = metrics::NodeState::kUp;
  fresh.lastRowUnix = kWall - 5;
  fresh.lastRow = metrics::Figures{10.25, 1.5, 0.125, 0.5};
  metrics::NodeStatus carried = fresh;
  carried.id = 2;
  carried.state = metrics::NodeState::kDown;
  carried.lastRowUnix = kWall - 65;
  metrics::NodeStatus none;
  none.id = 3;
  s.nodes = {fresh, carried, none};
  metrics::DomainCycleFigures cycle(kWall - 30);
  metrics::DomainFigures d;
  d.host = "<img src=x onerror=alert(1)>.example.com";
  d.groupId = 4;
  d.figures = metrics::Figures{7, 8, 9, 10};
  d.requests = 12345;
  cycle.AddDomain(d);
  metrics::PurchaseFigures p;
  p.buyId = 77;
  p.figures = metrics::Figures{7, 8, 9, 10};
  p.requests = 12345;
  cycle.AddPurchase(p);
  s.hasDomainCycle = true;
  s.domainCycle = cycle;

  const std::string page = status::RenderStatusPage(s);
  const char* shown[] = {
      // The rows' rounding; megabytes up to 1024, gigabytes from there.
      "<td>client</td><td class=\"n\">1234.568 Mbit/s</td><td class=\"n\">0.000 Mbit/s</td>"
      "<td class=\"n\">1024.000 MB</td><td class=\"n\">1.500 GB</td>",
      "<td>origin</td><td class=\"n\">2.000 Mbit/s</td><td class=\"n\">3.000 Mbit/s</td>"
      "<td class=\"n\">4.000 MB</td><td class=\"n\">5.000 MB</td>",
      "<td>&lt;img src=x onerror=alert(1)&gt;.example.com</td><td class=\"n\">4</td>"
      "<td class=\"n\">7.000 Mbit/s</td><td class=\"n\">8.000 Mbit/s</td>"
      "<td class=\"n\">9.000 MB</td><td class=\"n\">10.000 MB</td><td class=\"n\">12345</td>",
      "<td class=\"n\">77</td><td class=\"n\">7.000 Mbit/s</td>",
      "<td class=\"n\">10.250 Mbit/s</td><td class=\"n\">1.500 Mbit/s</td>"
      "<td class=\"n\">0.125 MB</td><td class=\"n\">0.500 MB</td><td>this cycle</td>",
      "<td class=\"carried\">carried, row of ",
      "<td colspan=\"4\"></td><td>no row</td>",
      "The 1 largest of 1 domain rows",
  };
  for (const char* text : shown) EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
  EXPECT_EQ(page.find("<img"), std::string::npos);
  // Sick first: the down node's row comes before the others.
  EXPECT_LT(page.find("<tr class=\"down\"><td>2</td>"), page.find("<tr class=\"up\"><td>1</td>"));
}

TEST(StatusPageTest, ChartHasOnePointPerWrittenRowAndAGapForEachMissingOne) {
  metrics::Snapshot s;
  s.nowUnix = kWall;
  s.nodeIntervalSeconds = 60;
  // Rows at -600..-360 s, the one at -300 failed, rows at -240 and -180,
  // no cycle at all for four minutes, then a row at 0.
  const struct {
    int64_t at;
    bool written;
  } cycles[] = {{-600, true}, {-540, true}, {-480, true}, {-420, true}, {-360, true},
                {-300, false}, {-240, true}, {-180, true}, {0, true}};
  for (const auto& c : cycles) {
    metrics::HistoryPoint p;
    p.timeUnix = kWall + c.at;
    p.written = c.written;
    p.bandwidthDown = c.written ? 100 + c.at / 60 : 0;
    p.bandwidthUp = 5;
    s.history.push_back(p);
  }
  const std::string chart = status::RenderBandwidthChart(s);
  for (const char* series : {"down", "up"}) {
    const auto lines = Polylines(chart, series);
    ASSERT_EQ(lines.size(), 3u) << chart;
    EXPECT_EQ(lines[0].size(), 5u);
    EXPECT_EQ(lines[1].size(), 2u);
    EXPECT_EQ(lines[2].size(), 1u);
  }
  EXPECT_EQ(Count(chart, "<circle"), 2u) << "the lone point of each series is drawn";
  EXPECT_NE(chart.find(">100 Mbit/s</text>"), std::string::npos) << chart;
  EXPECT_NE(chart.find(">0 Mbit/s</text>"), std::string::npos) << chart;
  EXPECT_EQ(chart.find("<script"), std::string::npos);
  // The newest point sits at the right edge, at the top of its scale.
  EXPECT_EQ(Polylines(chart, "down")[2][0], "740.0,20.0") << chart;

  metrics::Snapshot empty;
  EXPECT_NE(status::RenderBandwidthChart(empty).find("No totals row"), std::string::npos);
}

TEST(StatusPageTest, NodeTableIsPagedWithTheSickNodesFirst) {
  metrics::Snapshot s;
  s.nowUnix = kWall;
  for (int32_t id = 1; id <= 10000; ++id) {
    metrics::NodeStatus n;
    n.id = id;
    n.name = "edge-" + std::to_string(id);
    n.state = id % 1000 == 0 ? metrics::NodeState::kDown : metrics::NodeState::kUp;
    s.nodes.push_back(n);
  }
  status::PageSettings settings;
  settings.nodesPerPage = 200;
  const std::string first = status::RenderStatusPage(s, settings, 1);
  EXPECT_EQ(Count(first, "<tr class=\""), 200u);
  EXPECT_EQ(Count(first, "<tr class=\"down\">"), 10u) << "all down nodes on the first page";
  EXPECT_LT(first.find("<td>edge-10000</td>"), first.find("<td>edge-1</td>"));
  EXPECT_NE(first.find("10 down, 0 never asked, 9990 up, 0 closed."), std::string::npos);
  EXPECT_NE(first.find("Page 1 of 50 (nodes 1 to 200) <a href=\"/?page=2\">next</a>"),
            std::string::npos);
  EXPECT_LT(first.size(), 100000u);
  for (size_t page : {size_t{50}, size_t{51}, size_t{1000000}}) {
    const std::string last = status::RenderStatusPage(s, settings, page);
    EXPECT_NE(last.find("Page 50 of 50 (nodes 9801 to 10000) <a href=\"/?page=49\">previous</a>"),
              std::string::npos)
        << page;
    EXPECT_NE(last.find("<td>edge-9999</td>"), std::string::npos);
  }
}

// The page as a real browser builds it: chromium's serialised DOM.
std::string DumpDom(const std::string& url, int* exitStatus) {
  return HeadlessChromium("--dump-dom", url, exitStatus);
}

TEST_F(StatusServerTest, HeadlessBrowserShowsTheTablesAndRunsNoInjectedScript) {
  if (access("/usr/bin/chromium", X_OK) != 0) {
    GTEST_SKIP() << "/usr/bin/chromium is not installed (Debian package chromium)";
  }
  int exitStatus = -1;
  const std::string dom =
      DumpDom("http://127.0.0.1:" + std::to_string(server_.port()) + "/", &exitStatus);
  ASSERT_EQ(exitStatus, 0) << dom;
  EXPECT_NE(dom.find("<table id=\"nodes\">"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<td>edge-1</td>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<td>1h02m05s</td>"), std::string::npos) << "session age\n" << dom;
  EXPECT_NE(dom.find("&lt;script&gt;document.body.setAttribute"), std::string::npos) << dom;
  EXPECT_NE(dom.find("bad answer: &lt;b&gt;\"quoted\"&lt;/b&gt; &amp; more"), std::string::npos)
      << dom;
  EXPECT_EQ(dom.find("data-pwned=\"1\""), std::string::npos) << "the node's name ran as a script";
  EXPECT_EQ(dom.find("<script"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<b>"), std::string::npos) << dom;
}

}  // namespace
