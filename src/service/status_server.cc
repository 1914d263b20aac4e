#include "service/status_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <system_error>
#include <vector>

#include "log/logger.h"
#include "platform/mutex.h"

namespace status {

namespace {

// When the connection a worker runs was accepted; set by BoundedPool for the
// task it runs on this thread.
thread_local std::chrono::steady_clock::time_point connectionAccepted;

}  // namespace

// A fixed set of workers with a bounded queue. When the queue is full,
// enqueue (called by the listener's accept loop right after an accept)
// waits, so the listener stops accepting and further clients wait in the
// kernel's backlog instead of in the service's memory.
class BoundedPool : public httplib::TaskQueue {
 public:
  // Throws std::system_error when a worker cannot be made; then none runs.
  BoundedPool(size_t workers, size_t queued) : queued_(queued) {
    try {
      for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      shutdown();
      throw;
    }
  }

  void enqueue(std::function<void()> fn) override {
    Task task{std::move(fn), std::chrono::steady_clock::now()};
    platform::MutexLock lock(&mu_);
    while (jobs_.size() >= queued_ && !shutdown_) space_.Wait(&mu_);
    // Also after shutdown: the task owns the connection, and the workers
    // run what is queued before they leave.
    jobs_.push_back(std::move(task));
    work_.Signal();
  }

  void shutdown() override {
    {
      platform::MutexLock lock(&mu_);
      shutdown_ = true;
    }
    work_.SignalAll();
    space_.SignalAll();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  struct Task {
    std::function<void()> serve;
    std::chrono::steady_clock::time_point accepted;
  };

  void Work() {
    for (;;) {
      Task task;
      {
        platform::MutexLock lock(&mu_);
        while (jobs_.empty() && !shutdown_) work_.Wait(&mu_);
        if (jobs_.empty()) return;  // shut down and drained
        task = std::move(jobs_.front());
        jobs_.pop_front();
      }
      space_.Signal();
      connectionAccepted = task.accepted;
      task.serve();
    }
  }

  const size_t queued_;
  std::vector<std::thread> threads_;
  platform::Mutex mu_;
  platform::CondVar work_;   // a task was queued, or shutdown_ was set
  platform::CondVar space_;  // a task left the queue, or shutdown_ was set
  std::deque<Task> jobs_ GUARDED_BY(mu_);
  bool shutdown_ GUARDED_BY(mu_) = false;
};

namespace {

// One connection's socket, with a deadline for the whole connection, a
// budget of bytes it may read and one of bytes it may write, so a client
// that trickles bytes, sends endless header lines or makes the library
// build a huge answer is cut off instead of holding a worker or growing the
// service's memory. A hang-up on stopFd (the server stops) ends every wait.
class BoundedStream : public httplib::Stream {
 public:
  BoundedStream(socket_t fd, int stopFd, std::chrono::steady_clock::time_point deadline,
                size_t readBudget, size_t writeBudget)
      : fd_(fd),
        stopFd_(stopFd),
        deadline_(deadline),
        readBudget_(readBudget),
        writeBudget_(writeBudget) {}

  bool is_readable() const override { return WaitFor(POLLIN); }
  bool is_writable() const override { return WaitFor(POLLOUT); }

  ssize_t read(char* ptr, size_t size) override {
    if (readBudget_ == 0 || !WaitFor(POLLIN)) return -1;
    ssize_t n;
    do {
      n = recv(fd_, ptr, size < readBudget_ ? size : readBudget_, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) readBudget_ -= static_cast<size_t>(n);
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (size > writeBudget_ || !WaitFor(POLLOUT)) return -1;
    ssize_t n;
    do {
      n = send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n > 0) writeBudget_ -= static_cast<size_t>(n);
    return n;
  }

  // The handlers do not look at the peer.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  socket_t socket() const override { return fd_; }

 private:
  // True when the socket is ready for events before the deadline and
  // before the server stops.
  bool WaitFor(short events) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}};
    int rc;
    do {
      rc = poll(p, 2, static_cast<int>(left.count()));
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && p[1].revents == 0 && (p[0].revents & (events | POLLHUP | POLLERR)) != 0;
  }

  const socket_t fd_;
  const int stopFd_;
  const std::chrono::steady_clock::time_point deadline_;
  size_t readBudget_;
  size_t writeBudget_;
};

// True once the write end of the stop pipe is closed.
bool Stopped(int stopFd) {
  pollfd p = {stopFd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

}  // namespace

// cpp-httplib's server, serving each connection through a BoundedStream
// (one request per connection). After a stop, connections still queued are
// closed unserved.
class BoundedServer : public httplib::Server {
 public:
  explicit BoundedServer(int stopFd) : stopFd_(stopFd) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    bool ok = false;
    if (!Stopped(stopFd_)) {
      BoundedStream stream(sock, stopFd_,
                           connectionAccepted +
                               std::chrono::seconds(StatusServer::kConnectionSeconds),
                           StatusServer::kMaxRequestBytes,
                           StatusServer::kMaxAnswerBytes + StatusServer::kMaxHeaderBytes);
      bool closed = false;
      // The library has parsed any Range header into ranges by now; they
      // are dropped so that not even the refusal is cut into parts.
      ok = process_request(stream, true, closed, [](httplib::Request& req) { req.ranges.clear(); });
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return ok;
  }

  const int stopFd_;
};

namespace {

// Ok when the host resolves to an address to bind.
Status Resolves(const ListenAddress& address) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  struct addrinfo* found = nullptr;
  const int rc = getaddrinfo(address.host.c_str(), nullptr, &hints, &found);
  if (found != nullptr) freeaddrinfo(found);
  if (rc == 0) return Status::Ok();
  return Status::InvalidArgument("status listener: cannot listen on " + address.host + ":" +
                                 std::to_string(address.port) + ": the name does not resolve (" +
                                 gai_strerror(rc) + ")");
}

}  // namespace

Status ParseListenAddress(const std::string& text, ListenAddress* out) {
  auto bad = [&text](const std::string& why) {
    return Status::InvalidArgument("status listen address '" + text + "': " + why);
  };
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return bad("expected [address]:port");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      return bad("no port (expected host:port)");
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      return bad("write an IPv6 address as [address]:port");
    }
  }
  if (host.empty()) {
    return bad("no host (expected host:port)");
  }
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    return bad("port '" + port + "' is not a number in 0..65535");
  }
  out->host = host;
  out->port = std::stoi(port);
  return Status::Ok();
}

StatusServer::StatusServer(metrics::Metrics* registry, Reporter report)
    : registry_(registry), report_(report) {}

StatusServer::~StatusServer() { Stop(); }

void StatusServer::WriteToServiceLog(const std::string& line) { g_log.Write(line); }

namespace {

// The answer's body, or a 503 when it is beyond what one answer may carry.
void SetBoundedContent(httplib::Response& res, std::string body, const char* type) {
  if (body.size() > StatusServer::kMaxAnswerBytes) {
    res.status = 503;
    res.set_content("503 answer too large\n", "text/plain; charset=utf-8");
    return;
  }
  res.set_content(std::move(body), type);
}

// The node table's page the query asks for ("?page=N"); 1 when absent or
// not a number.
size_t PageNumber(const httplib::Request& req) {
  const std::string text = req.get_param_value("page");
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return 1;
  }
  return static_cast<size_t>(std::stoul(text));
}

}  // namespace

void StatusServer::InstallHandlers() {
  server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // Refused before any page is built: one copy of it per range.
    if (req.has_header("Range")) {
      res.status = 416;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "GET") return httplib::Server::HandlerResponse::Unhandled;
    res.status = 404;
    return httplib::Server::HandlerResponse::Handled;
  });
  server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    SetBoundedContent(res, registry_->RenderPrometheus(),
                      "text/plain; version=0.0.4; charset=utf-8");
  });
  server_->Get("/", [this](const httplib::Request& req, httplib::Response& res) {
    SetBoundedContent(res, RenderStatusPage(registry_->Read(), pageSettings_, PageNumber(req)),
                      "text/html; charset=utf-8");
  });
  server_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::to_string(res.status) + "\n", "text/plain; charset=utf-8");
  });
}

Status StatusServer::Bind() {
  try {
    pool_ = std::make_unique<BoundedPool>(kWorkers, kQueuedConnections);
  } catch (const std::system_error& e) {
    return Status::Internal("status listener: cannot listen on " + listen_ +
                            ": cannot start its threads (" + e.what() + ")");
  }
  errno = 0;
  const int port = port_.load();
  int bound = port;
  if (port == 0) {
    bound = server_->bind_to_any_port(host_);
  } else if (!server_->bind_to_port(host_, port)) {
    bound = -1;
  }
  if (bound <= 0) {
    const int cause = errno;
    pool_->shutdown();
    pool_.reset();
    ForgetSocket();  // the library closed the sockets it could not bind
    return Status::Network("status listener: cannot listen on " + listen_ + ": " +
                           (cause != 0 ? strerror(cause) : "the address is not available"));
  }
  if (port == 0) port_ = bound;
  return Status::Ok();
}

void StatusServer::ForgetSocket() {
  if (ownSocket_ >= 0) close(ownSocket_);
  ownSocket_ = -1;
  librarySocket_ = -1;
}

Status StatusServer::Start(const std::string& listen) {
  Stop();
  if (listen.empty()) return Status::Ok();
  ListenAddress address;
  Status usable = ParseListenAddress(listen, &address);
  if (usable.ok()) usable = Resolves(address);
  if (!usable.ok()) return usable;
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) {
    return Status::Internal("status listener: cannot listen on " + listen + ": " +
                            strerror(errno));
  }
  listen_ = listen;
  host_ = address.host;
  port_ = address.port;
  {
    platform::MutexLock lock(&mu_);
    stopping_ = false;
  }

  server_ = std::make_unique<BoundedServer>(stopPipe_[0]);
  // The workers are made before the loop runs (Bind), so that a thread
  // limit shows here and not as an exception on the listener's thread.
  server_->new_task_queue = [this] { return pool_.release(); };
  server_->set_payload_max_length(kMaxBodyBytes);
  // The library's default also sets SO_REUSEPORT, which would let a second
  // process bind the same port beside this one instead of failing. The
  // socket is kept so that Stop can end the accept loop whatever state it
  // is in.
  server_->set_socket_options([this](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    // Called for each address tried; the library closes those it cannot bind.
    ForgetSocket();
    librarySocket_ = sock;
    ownSocket_ = fcntl(sock, F_DUPFD_CLOEXEC, 0);
  });
  InstallHandlers();

  Status bound = Bind();
  if (!bound.ok()) {
    Stop();
    return bound;
  }
  try {
    thread_ = std::thread([this] { Serve(); });
  } catch (const std::system_error& e) {
    // It never listened: the library leaves the socket to its owner.
    close(librarySocket_);
    Stop();
    return Status::Internal("status listener: cannot listen on " + listen +
                            ": cannot start its threads (" + e.what() + ")");
  }
  return Status::Ok();
}

void StatusServer::Serve() {
  int pauseMs = kRestartFirstMs;
  for (;;) {
    const auto began = std::chrono::steady_clock::now();
    server_->listen_after_bind();
    platform::MutexLock lock(&mu_);
    ForgetSocket();  // the library has closed its own
    if (stopping_) return;
    // A loop that served for a while before it failed starts the pauses
    // afresh.
    if (std::chrono::steady_clock::now() - began > std::chrono::milliseconds(kRestartMaxMs)) {
      pauseMs = kRestartFirstMs;
    }
    report_("error: status listener on " + listen_ +
            ": the accept loop ended; listening again in " + std::to_string(pauseMs / 1000) +
            " s.");
    for (;;) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pauseMs);
      while (!stopping_ && stopped_.WaitUntil(&mu_, until)) {
      }
      if (stopping_) return;
      pauseMs = std::min(2 * pauseMs, kRestartMaxMs);
      const Status bound = Bind();
      if (bound.ok()) break;
      report_("error: " + bound.message() + "; trying again in " + std::to_string(pauseMs / 1000) +
              " s.");
    }
    ++restarts_;
    report_("notice: status listener on " + listen_ + ", port " + std::to_string(port_.load()) +
            ", listening again.");
  }
}

void StatusServer::Stop() {
  if (thread_.joinable()) {
    {
      platform::MutexLock lock(&mu_);
      stopping_ = true;
      // Ends the accept loop whether it waits in accept or has not reached
      // it yet; the library closes the socket when the loop ends.
      if (ownSocket_ >= 0) {
        shutdown(ownSocket_, SHUT_RDWR);
      } else {
        server_->stop();  // no duplicate (descriptors ran out): the library's own way
      }
    }
    stopped_.SignalAll();
    // Every connection's wait ends at the hang-up.
    close(stopPipe_[1]);
    stopPipe_[1] = -1;
    thread_.join();
  }
  for (int& fd : stopPipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (pool_) pool_->shutdown();
  pool_.reset();
  server_.reset();
  ForgetSocket();
  port_ = 0;
}

}  // namespace status
