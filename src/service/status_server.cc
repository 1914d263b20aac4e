#include "service/status_server.h"

#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/ini_reader.h"

namespace status {

namespace {

// A fixed set of workers with a bounded queue. When the queue is full,
// enqueue (called by the listener's accept loop) waits, so the listener
// stops accepting and further clients wait in the kernel's backlog instead
// of in the service's memory.
class BoundedPool : public httplib::TaskQueue {
 public:
  BoundedPool(size_t workers, size_t queued) : queued_(queued) {
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
  }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(mu_);
    space_.wait(lock, [this] { return jobs_.size() < queued_ || shutdown_; });
    // Also after shutdown: the task owns the connection, and the workers
    // run what is queued before they leave.
    jobs_.push_back(std::move(fn));
    work_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      shutdown_ = true;
    }
    work_.notify_all();
    space_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(mu_);
        work_.wait(lock, [this] { return !jobs_.empty() || shutdown_; });
        if (jobs_.empty()) return;  // shut down and drained
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      space_.notify_one();
      fn();
    }
  }

  const size_t queued_;
  std::vector<std::thread> threads_;
  // A plain std::mutex, not the service's annotated lock: the condition
  // variables wait on it.
  std::mutex mu_;  // guards jobs_ and shutdown_
  std::condition_variable work_;
  std::condition_variable space_;
  std::deque<std::function<void()>> jobs_;
  bool shutdown_ = false;
};

// One connection's socket, with a deadline for the whole connection and a
// budget of bytes it may read, so a client that trickles bytes or sends
// endless header lines is cut off instead of holding a worker or growing
// its memory.
class BoundedStream : public httplib::Stream {
 public:
  BoundedStream(socket_t fd, std::chrono::steady_clock::time_point deadline, size_t readBudget)
      : fd_(fd), deadline_(deadline), readBudget_(readBudget) {}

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
    if (!WaitFor(POLLOUT)) return -1;
    ssize_t n;
    do {
      n = send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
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
  // True when the socket is ready for events before the deadline.
  bool WaitFor(short events) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p = {fd_, events, 0};
    int rc;
    do {
      rc = poll(&p, 1, static_cast<int>(left.count()));
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }

  const socket_t fd_;
  const std::chrono::steady_clock::time_point deadline_;
  size_t readBudget_;
};

// cpp-httplib's server, serving each connection through a BoundedStream
// (one request per connection).
class BoundedServer : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override {
    BoundedStream stream(sock,
                         std::chrono::steady_clock::now() +
                             std::chrono::seconds(StatusServer::kConnectionSeconds),
                         StatusServer::kMaxRequestBytes);
    bool closed = false;
    const bool ok = process_request(stream, true, closed, [](httplib::Request&) {});
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return ok;
  }
};

// True when the host resolves to an address to bind; else *error names it.
bool Resolves(const ListenAddress& address, std::string* error) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  struct addrinfo* found = nullptr;
  const int rc = getaddrinfo(address.host.c_str(), nullptr, &hints, &found);
  if (found != nullptr) freeaddrinfo(found);
  if (rc == 0) return true;
  *error = "status listener: cannot listen on " + address.host + ":" +
           std::to_string(address.port) + ": the name does not resolve (" + gai_strerror(rc) +
           ")";
  return false;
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

bool ParseListenAddress(const std::string& text, ListenAddress* out, std::string* error) {
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *error = "status listen address '" + text + "': expected [address]:port";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      *error = "status listen address '" + text + "': no port (expected host:port)";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      *error = "status listen address '" + text + "': write an IPv6 address as [address]:port";
      return false;
    }
  }
  if (host.empty()) {
    *error = "status listen address '" + text + "': no host (expected host:port)";
    return false;
  }
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    *error = "status listen address '" + text + "': port '" + port +
             "' is not a number in 0..65535";
    return false;
  }
  out->host = host;
  out->port = std::stoi(port);
  return true;
}

std::string ReadListenSetting(const std::string& iniPath) {
  return platform::ProfileReader(iniPath).GetString("status", "listen", "");
}

StatusServer::StatusServer(metrics::Metrics* registry) : registry_(registry) {}

StatusServer::~StatusServer() { Stop(); }

void StatusServer::InstallHandlers() {
  server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET") return httplib::Server::HandlerResponse::Unhandled;
    res.status = 404;
    return httplib::Server::HandlerResponse::Handled;
  });
  server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(registry_->RenderPrometheus(), "text/plain; version=0.0.4; charset=utf-8");
  });
  server_->Get("/", [this](const httplib::Request& req, httplib::Response& res) {
    res.set_content(RenderStatusPage(registry_->Read(), pageSettings_, PageNumber(req)),
                    "text/html; charset=utf-8");
  });
  server_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::to_string(res.status) + "\n", "text/plain; charset=utf-8");
  });
}

bool StatusServer::Start(const std::string& listen, std::string* error) {
  Stop();
  if (listen.empty()) return true;
  ListenAddress address;
  if (!ParseListenAddress(listen, &address, error)) return false;

  server_ = std::make_unique<BoundedServer>();
  server_->new_task_queue = [] { return new BoundedPool(kWorkers, kQueuedConnections); };
  server_->set_payload_max_length(kMaxBodyBytes);
  // The library's default also sets SO_REUSEPORT, which would let a second
  // process bind the same port beside this one instead of failing.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  InstallHandlers();

  if (!Resolves(address, error)) {
    server_.reset();
    return false;
  }
  errno = 0;
  int bound = address.port;
  if (address.port == 0) {
    bound = server_->bind_to_any_port(address.host);
  } else if (!server_->bind_to_port(address.host, address.port)) {
    bound = -1;
  }
  if (bound <= 0) {
    const int cause = errno;
    *error = "status listener: cannot listen on " + listen + ": " +
             (cause != 0 ? strerror(cause) : "the address is not available");
    server_.reset();
    return false;
  }
  port_ = bound;
  loopEnded_ = false;
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    loopEnded_ = true;
  });
  // stop() only reaches a loop that has started: wait for it, so that a
  // Stop right after Start cannot leave the thread listening.
  while (!server_->is_running() && !loopEnded_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void StatusServer::Stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
  server_.reset();
  port_ = 0;
}

}  // namespace status
