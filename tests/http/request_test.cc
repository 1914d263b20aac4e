/*
 * Drives http::Request against a cpp-httplib server that each LocalServerTest starts on a free
 * loopback port in its own thread, then checks both what the client returned and what the server
 * recorded. Handlers that call Record copy the method, body and selected headers into a
 * mutex-guarded Seen, and a test reads a copy through seen() after Send returns. Server payloads
 * come from Pattern and Gzip, so the client's decoding and buffer growth can be compared byte for
 * byte. A separate table test covers UrlEncode.
 */
#include "http/request.h"

#include <httplib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "config/config.h"
#include "refused_port.h"

namespace {

using http::Request;
using http::UrlEncode;

// Deterministic filler: position-dependent bytes, so a lost or repeated
// chunk changes the content and not only the length.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // Worked values: i=0 gives 'a', i=1 gives 7, so 'h', and i=4 gives 28 % 26 = 2, so 'c'. The i*7
  // term alone repeats every 26 bytes; the i/4096 term shifts each 4 KiB block by one, so at
  // i=4096 the byte is 'v' instead of 'u'.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

std::string Gzip(const std::string& data) {
  z_stream zs{};
  // windowBits 15+16 asks zlib for a gzip wrapper around a 32 KiB window, and memLevel 9 is the
  // largest memory setting.
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9,
                         Z_DEFAULT_STRATEGY),
            Z_OK);
  // deflateBound is the worst-case output size for this stream's settings, so a single deflate
  // call with Z_FINISH has room to finish, which the Z_STREAM_END check confirms.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // total_out is the number of compressed bytes actually produced, so the buffer shrinks to
  // exactly the gzip data.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// What the server saw of the last request.
struct Seen {
  // Counts every recorded request, while the other fields are overwritten each time.
  int requests = 0;
  // Only filled by handlers that call Record, which are /echo and /gzip.
  std::string method, body, contentType, connection, userAgent, acceptEncoding;
};

// A cpp-httplib server on 127.0.0.1 (any free port) in this process.
class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Record answers "ok" because these handlers set no content of their own.
    server_.Get("/echo", [this](const httplib::Request& q, httplib::Response& r) { Record(q, r); });
    server_.Post("/echo", [this](const httplib::Request& q, httplib::Response& r) { Record(q, r); });
    server_.Get(R"(/size/(\d+))", [](const httplib::Request& q, httplib::Response& r) {
      // matches[1] is the digit group, so /size/0 gives an empty body and /size/N gives exactly N
      // Pattern bytes.
      r.set_content(Pattern(std::stoul(q.matches[1])), "application/octet-stream");
    });
    server_.Get("/status404", [](const httplib::Request&, httplib::Response& r) {
      r.status = 404;
      r.set_content("<html>missing</html>", "application/octet-stream");
    });
    // Compresses by hand, only when asked, so the test sees exactly what
    // the client announced and what it decoded.
    server_.Get("/gzip", [this](const httplib::Request& q, httplib::Response& r) {
      // Record sets "ok" here because the body is still empty, and the set_content below replaces
      // it.
      Record(q, r);
      const std::string text = Pattern(300000);
      // A substring test, so a header such as "gzip, deflate" also selects compression.
      if (q.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
        r.set_header("Content-Encoding", "gzip");
        r.set_content(Gzip(text), "application/octet-stream");
      } else {
        r.set_content(text, "application/octet-stream");
      }
    });
    // 64 MiB of zeros in about 64 KiB of gzip.
    server_.Get("/bomb", [](const httplib::Request&, httplib::Response& r) {
      // A function-local static is built on the first /bomb request and reused by every later one
      // in the process.
      static const std::string bomb = Gzip(std::string(64u << 20, '\0'));
      r.set_header("Content-Encoding", "gzip");
      r.set_content(bomb, "application/octet-stream");
    });
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& r) {
      std::unique_lock<std::mutex> lock(mu_);
      // wait_for releases mu_ while it waits, so Record can still run. The handler holds its
      // worker until TearDown sets stopping_ or 30 s pass, which keeps the client waiting past its
      // time-out.
      released_.wait_for(lock, std::chrono::seconds(30), [this] { return stopping_; });
      r.set_content("late", "text/plain");
    });
    server_.Get("/loop", [this](const httplib::Request&, httplib::Response& r) {
      // Atomic because the handler runs on a server thread while the test body reads the count.
      loopHits_++;
      r.set_redirect("/loop");
    });
    server_.Get("/tofile", [](const httplib::Request&, httplib::Response& r) {
      // A redirect to a non-HTTP scheme, which the client is expected to refuse to follow.
      r.set_redirect("file:///etc/hostname");
    });
    server_.Get("/hop", [](const httplib::Request&, httplib::Response& r) {
      r.set_redirect("/echo");
    });
    // Returns the port it bound, or a value that is not positive on failure, which the assertion
    // turns into a failed setup.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // listen_after_bind blocks, so it runs on its own thread. The polling that follows keeps every
    // test from sending before the server accepts connections.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Set under mu_ so the /slow predicate cannot check it and then miss the notify that
      // follows.
      stopping_ = true;
    }
    // Wakes any /slow handler before stop(), so stopping and joining do not wait out its 30 s.
    released_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Returns a copy taken under mu_, because Record writes seen_ from a server thread.
  Seen seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  httplib::Server server_;
  int port_ = 0;
  std::atomic<int> loopHits_{0};

 private:
  void Record(const httplib::Request& q, httplib::Response& r) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.requests++;
      seen_.method = q.method;
      seen_.body = q.body;
      seen_.contentType = q.get_header_value("Content-Type");
      seen_.connection = q.get_header_value("Connection");
      seen_.userAgent = q.get_header_value("User-Agent");
      seen_.acceptEncoding = q.has_header("Accept-Encoding")
                                 ? q.get_header_value("Accept-Encoding")
                                 : "<none>";
    }
    // Leaves alone a body the handler set before calling Record.
    if (r.body.empty()) r.set_content("ok", "text/plain");
  }

  std::thread thread_;
  std::mutex mu_;
  std::condition_variable released_;
  bool stopping_ = false;
  Seen seen_;
};

// No form body at all, and an empty one, which changes nothing.
TEST_F(LocalServerTest, WithoutFormBodyIsGetWithFixedHeaders) {
  // Each pass uses a fresh Request, and SCOPED_TRACE labels failures with the pass.
  for (bool setEmptyBody : {false, true}) {
    SCOPED_TRACE(setEmptyBody);
    Request http;
    http.set_collect_body(1);
    // Setting an empty form body must still produce a GET with no body.
    if (setEmptyBody) http.SetPostData("");
    ASSERT_EQ(http.Send(Url("/echo")).code(), Status::Code::kOk);
    const Seen s = seen();
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.connection, "Close");
    EXPECT_EQ(s.userAgent,
              "Mozilla/5.0 (Windows NT 10.0; WOW64; rv:49.0) Gecko/20100101 Firefox/49.0");
    // Without set_accept_compressed the client sends no Accept-Encoding header at all.
    EXPECT_EQ(s.acceptEncoding, "<none>");
    EXPECT_STREQ(http.Body(), "ok");
    // The length counts the two data bytes only, not the terminator.
    EXPECT_EQ(http.BodyLength(), 2u);
  }
}

TEST_F(LocalServerTest, FormBodyIsPostedExactly) {
  Request http;
  http.set_collect_body(1);
  // Sent verbatim: "%20" must reach the server unchanged, not be encoded again.
  http.SetPostData("Username=admin&Password=p%20w");
  ASSERT_EQ(http.Send(Url("/echo")).code(), Status::Code::kOk);
  const Seen s = seen();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.body, "Username=admin&Password=p%20w");
  EXPECT_EQ(s.contentType, "application/x-www-form-urlencoded");
}

TEST_F(LocalServerTest, SecondRequestOnSameObjectFailsAndSendsNothing) {
  Request http;
  http.set_collect_body(1);
  ASSERT_EQ(http.Send(Url("/echo")).code(), Status::Code::kOk);
  // A Request serves one Send. The second fails with kInvalidArgument, the server's count stays at
  // 1, and the first body is kept.
  EXPECT_EQ(http.Send(Url("/echo")).code(), Status::Code::kInvalidArgument);
  EXPECT_EQ(seen().requests, 1);
  EXPECT_STREQ(http.Body(), "ok");
}

// The buffer must keep one free byte after the data at every size: a body
// of exactly the initial capacity has to grow it.
TEST_F(LocalServerTest, BodiesArriveWholeAndTerminated) {
  // The buffer needs size + 1 bytes, so growth is expected only from kInitialCapacity up.
  // kInitialCapacity - 1 data bytes plus the terminator fill it exactly.
  const struct {
    size_t size;
    bool grows;
  } cases[] = {
      {0, false},
      {Request::kInitialCapacity - 1, false},
      {Request::kInitialCapacity, true},
      {3u * 1048576u, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Request http;
    http.set_collect_body(1);
    ASSERT_EQ(http.Send(Url("/size/" + std::to_string(c.size))).code(), Status::Code::kOk);
    ASSERT_EQ(http.BodyLength(), c.size);
    EXPECT_EQ(std::string(http.Body(), http.BodyLength()), Pattern(c.size));
    // The byte after the data must be the terminator.
    EXPECT_EQ(http.Body()[c.size], '\0');
    EXPECT_GT(http.BodyCapacity(), c.size);
    EXPECT_EQ(http.BodyCapacity() > Request::kInitialCapacity, c.grows);
  }
}

TEST_F(LocalServerTest, BodyIsNotCollectedUnlessAsked) {
  Request http;
  ASSERT_EQ(http.Send(Url("/size/5000")).code(), Status::Code::kOk);
  // Without set_collect_body the transfer still succeeds, but nothing is stored, and Body() is an
  // empty string rather than null.
  EXPECT_EQ(http.BodyLength(), 0u);
  EXPECT_STREQ(http.Body(), "");
}

TEST_F(LocalServerTest, HttpErrorStatusStillCompletesWithBody) {
  Request http;
  http.set_collect_body(1);
  // Send reports the transfer, not the HTTP status, so a 404 with a body is kOk.
  EXPECT_EQ(http.Send(Url("/status404")).code(), Status::Code::kOk);
  EXPECT_STREQ(http.Body(), "<html>missing</html>");
}

TEST_F(LocalServerTest, CompressionOnlyWhenAsked) {
  const std::string plain = Pattern(300000);
  for (int zip : {0, 1}) {
    SCOPED_TRACE(zip);
    Request http;
    http.set_collect_body(1);
    http.set_accept_compressed(zip != 0);
    ASSERT_EQ(http.Send(Url("/gzip")).code(), Status::Code::kOk);
    // "gzip, deflate" is announced only when compression is enabled, and the body compares equal
    // to the plain text in both passes.
    EXPECT_EQ(seen().acceptEncoding, zip ? "gzip, deflate" : "<none>");
    EXPECT_EQ(std::string(http.Body(), http.BodyLength()), plain);
  }
}

TEST_F(LocalServerTest, DecodedBodyAboveLimitAbortsTransfer) {
  Request http;
  http.set_collect_body(1);
  http.set_accept_compressed(true);
  // 8 MiB limit on decoded bytes: the bomb decodes to 64 MiB, so the transfer aborts with kNetwork
  // and the stored length never passes the limit.
  http.set_body_limit(8u << 20);
  EXPECT_EQ(http.Send(Url("/bomb")).code(), Status::Code::kNetwork);
  EXPECT_LE(http.BodyLength(), 8u << 20);
}

TEST_F(LocalServerTest, RedirectsFollowedOnlyWithinBoundsAndOverHttp) {
  // /hop is one redirect to /echo, /loop redirects to itself, and /tofile leaves HTTP. Only the
  // first may succeed.
  const struct {
    const char* path;
    Status::Code result;
  } cases[] = {
      {"/hop", Status::Code::kOk},
      {"/loop", Status::Code::kNetwork},
      {"/tofile", Status::Code::kNetwork},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request http;
    http.set_collect_body(1);
    EXPECT_EQ(http.Send(Url(c.path)).code(), c.result);
    if (c.result == Status::Code::kOk) {
      EXPECT_STREQ(http.Body(), "ok");
    }
  }
  // The loop ends after a handful of hops, not at the transfer time-out.
  EXPECT_GE(loopHits_.load(), 2);
  EXPECT_LE(loopHits_.load(), 10);
}

// The transfer limit is 5 s. How late the client notices depends on the
// machine's load, so the upper bound only tells the limit from one twice as
// long or none at all (the answer comes after 30 s).
TEST_F(LocalServerTest, LateAnswerTimesOutAfterFiveSeconds) {
  Request http;
  http.set_collect_body(1);
  const auto start = std::chrono::steady_clock::now();
  // /slow answers only when TearDown releases it or after 30 s, so success here would mean the
  // time-out did not fire.
  EXPECT_EQ(http.Send(Url("/slow")).code(), Status::Code::kNetwork);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The half second below 5 s allows for timer granularity.
  EXPECT_GE(seconds, 4.5);
  EXPECT_LT(seconds, 10.0);
}

TEST_F(LocalServerTest, RefusedConnectionAndUnsupportedSchemeFail) {
  // Bound but not listening, so connecting to its port is refused at once, and the port cannot be
  // reused while the test runs.
  RefusedPort refused;
  ASSERT_GT(refused.port(), 0);
  // A refused connection, a file scheme and an ftp scheme: each must fail with kNetwork and leave
  // the body empty.
  for (const std::string& url :
       {"http://127.0.0.1:" + std::to_string(refused.port()) + "/",
        std::string("file:///etc/hostname"),
        std::string("ftp://127.0.0.1:1/x")}) {
    SCOPED_TRACE(url);
    Request http;
    http.set_collect_body(1);
    EXPECT_EQ(http.Send(url).code(), Status::Code::kNetwork);
    EXPECT_EQ(http.BodyLength(), 0u);
  }
}

// Letters, digits and -_.!~*'() pass unchanged. Every other byte becomes % and two uppercase hex
// digits, bytes from 0x80 up included. NUL is encoded too, so the length comes from the input and
// not from a terminator.
TEST(UrlEncodeTest, Table) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"abcXYZ019", "abcXYZ019"},
      {"-_.!~*'()", "-_.!~*'()"},
      {"a b", "a%20b"},
      {"&", "%26"},
      {"%", "%25"},
      {"/", "%2F"},
      {"+=?#", "%2B%3D%3F%23"},
      {"\xE4", "%E4"},
      {std::string("a\0b", 3), "a%00b"},
      {"\x7F\x80\xFF", "%7F%80%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UrlEncode(c.in), c.out) << c.in;
  }
  EXPECT_EQ(UrlEncode("abc", 2), "ab");  // exactly length bytes are read
}

}  // namespace
