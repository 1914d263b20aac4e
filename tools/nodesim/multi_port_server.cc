/*
 * Serves HTTP on many loopback listening sockets with one accept thread and a fixed worker pool.
 * Each listening socket sits in one epoll set tagged with its endpoint index, and an eventfd
 * tagged UINT32_MAX wakes the loop for Stop. The accept thread takes every pending connection and
 * queues it to the pool, where a worker wraps it in ConnectionStream and runs the library's
 * request processing. A thread-local pointer to that worker's Connection lets handlers read the
 * endpoint and mark the connection dropped, while mu_ guards the listening descriptors that
 * SetEndpointUp closes and reopens under the accept thread.
 */
#include "multi_port_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace nodesim {

namespace {

// Bounds every wait for readability or writability, so a peer that stays silent this long makes
// the read or write fail and ends the request.
constexpr int kIoTimeoutMs = 5000;
constexpr int kBacklog = 128;

// The connection a worker is serving.
struct Connection {
  int fd = -1;
  int endpoint = -1;
  bool dropped = false;
};
// Set only while ServeConnection runs on a worker, so the static methods see just the request of
// the calling thread.
thread_local Connection* currentConnection = nullptr;

// A signal interrupting poll restarts it; error and hang-up events count as ready, so the
// following recv or send reports them.
bool WaitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = poll(&p, 1, kIoTimeoutMs);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

// A failed lookup gives an empty ip and port -1; on a listening socket bound to port 0 it yields
// the port the kernel picked.
void AddressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                      : getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  char text[INET_ADDRSTRLEN] = "";
  if (rc == 0) inet_ntop(AF_INET, &sa.sin_addr, text, sizeof(text));
  ip = text;
  port = rc == 0 ? ntohs(sa.sin_port) : -1;
}

// One accepted connection as the library's stream, with 5 s I/O limits.
class ConnectionStream : public httplib::Stream {
 public:
  explicit ConnectionStream(Connection* c) : c_(c) {}

  bool is_readable() const override { return WaitFor(c_->fd, POLLIN); }
  bool is_writable() const override {
    // After a handler drops the connection every write fails, so no answer goes out before
    // ServeConnection closes the socket.
    return !c_->dropped && WaitFor(c_->fd, POLLOUT);
  }
  ssize_t read(char* ptr, size_t size) override {
    if (!is_readable()) return -1;
    ssize_t n;
    do {
      n = recv(c_->fd, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE on this send.
      n = send(c_->fd, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(c_->fd, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(c_->fd, false, ip, port);
  }
  socket_t socket() const override { return c_->fd; }

 private:
  Connection* c_;
};

}  // namespace

MultiPortServer::MultiPortServer(size_t workers)
    : workers_(workers == 0 ? 1 : workers) {
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epollFd_ >= 0 && wakeFd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    // UINT32_MAX tags the wake eventfd; endpoint indices start at 0 and AcceptLoop skips this tag.
    ev.data.u32 = UINT32_MAX;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  }
}

MultiPortServer::~MultiPortServer() {
  Stop();
  for (Endpoint& e : endpoints_) {
    if (e.fd >= 0) close(e.fd);
  }
  if (wakeFd_ >= 0) close(wakeFd_);
  if (epollFd_ >= 0) close(epollFd_);
}

int MultiPortServer::Listen(const std::string& address, int port,
                            int* boundPort, std::string* error) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (port < 0 || port > 65535 ||
      inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
      (ntohl(sa.sin_addr.s_addr) >> 24) != 127) {
    *error = "not a loopback address and port: " + address + ":" + std::to_string(port);
    return -1;
  }
  // Nonblocking, so accept4 in AcceptFrom returns with EAGAIN once the backlog is empty instead of
  // stalling the accept thread.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + strerror(errno);
    return -1;
  }
  const int one = 1;
  // Lets SetEndpointUp listen again on the same port soon after closing it, while old connections
  // may still be in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::listen(fd, kBacklog) != 0) {
    *error = "listen on " + address + ":" + std::to_string(port) + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  std::string ip;
  AddressOf(fd, false, ip, *boundPort);
  return fd;
}

int MultiPortServer::AddEndpoint(const std::string& address, int port,
                                 std::string* error) {
  int boundPort = 0;
  const int fd = Listen(address, port, &boundPort, error);
  if (fd < 0) return -1;
  std::lock_guard<std::mutex> lock(mu_);
  // The index serves both as the endpoint number and as the epoll tag; it stays valid because
  // endpoints are never removed from the vector.
  const int endpoint = static_cast<int>(endpoints_.size());
  endpoints_.push_back(Endpoint{address, boundPort, fd});
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u32 = static_cast<uint32_t>(endpoint);
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
  return endpoint;
}

bool MultiPortServer::SetEndpointUp(int endpoint, bool up, std::string* error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (endpoint < 0 || endpoint >= static_cast<int>(endpoints_.size())) {
    *error = "no such endpoint";
    return false;
  }
  Endpoint& e = endpoints_[endpoint];
  // Already in the wanted state, e.g. raising an endpoint that is up: nothing to change.
  if (up == (e.fd >= 0)) return true;
  if (!up) {
    // Taken out of epoll before closing so no further events arrive for it; AcceptFrom also
    // rechecks fd under mu_.
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, e.fd, nullptr);
    close(e.fd);
    e.fd = -1;
    return true;
  }
  int boundPort = 0;
  // The stored port is the bound one even when the endpoint was added with 0, so clients find the
  // node at the same address again.
  e.fd = Listen(e.address, e.port, &boundPort, error);
  // On failure fd stays -1 and the endpoint counts as down.
  if (e.fd < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u32 = static_cast<uint32_t>(endpoint);
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, e.fd, &ev);
  return true;
}

bool MultiPortServer::EndpointUp(int endpoint) const {
  std::lock_guard<std::mutex> lock(mu_);
  // at throws std::out_of_range for an endpoint number that was never added.
  return endpoints_.at(endpoint).fd >= 0;
}

int MultiPortServer::EndpointPort(int endpoint) const {
  std::lock_guard<std::mutex> lock(mu_);
  return endpoints_.at(endpoint).port;
}

std::string MultiPortServer::EndpointAddress(int endpoint) const {
  std::lock_guard<std::mutex> lock(mu_);
  return endpoints_.at(endpoint).address;
}

bool MultiPortServer::Start(std::string* error) {
  if (epollFd_ < 0 || wakeFd_ < 0) {
    *error = "epoll or eventfd could not be created";
    return false;
  }
  // A second Start while running changes nothing.
  if (acceptThread_.joinable()) return true;
  pool_.reset(new httplib::ThreadPool(workers_));
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void MultiPortServer::Stop() {
  if (!acceptThread_.joinable()) return;
  stopping_ = true;
  const uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof(one)) < 0) {
    // The eventfd cannot be full here; the loop also polls stopping_.
  }
  // The accept thread is joined before the pool shuts down, so nothing is enqueued to a pool that
  // is gone.
  acceptThread_.join();
  pool_->shutdown();
  pool_.reset();
}

void MultiPortServer::AcceptLoop() {
  epoll_event events[64];
  while (!stopping_) {
    // The 200 ms limit lets the loop notice stopping_ even without the eventfd write.
    const int n = epoll_wait(epollFd_, events, 64, 200);
    for (int i = 0; i < n && !stopping_; ++i) {
      if (events[i].data.u32 != UINT32_MAX) AcceptFrom(static_cast<int>(events[i].data.u32));
    }
  }
}

void MultiPortServer::AcceptFrom(int endpoint) {
  for (;;) {
    int fd;
    {
      // The endpoint may have gone down since epoll reported it.
      std::lock_guard<std::mutex> lock(mu_);
      const int listenFd = endpoints_[endpoint].fd;
      if (listenFd < 0) return;
      // Accepting while holding mu_ keeps SetEndpointUp from closing listenFd between the check
      // and the call.
      fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd < 0) {
      // Out of descriptors: leave the connection in the backlog and let
      // the workers close some before trying again.
      if (errno == EMFILE || errno == ENFILE) usleep(10000);
      // EAGAIN, the normal sign that the backlog is drained, also ends the loop here.
      return;
    }
    // The endpoint travels with the descriptor because the worker has no other way to learn which
    // socket accepted it.
    pool_->enqueue([this, fd, endpoint] { ServeConnection(fd, endpoint); });
  }
}

void MultiPortServer::ServeConnection(int fd, int endpoint) {
  Connection c{fd, endpoint, false};
  currentConnection = &c;
  ConnectionStream stream(&c);
  bool closed = false;
  // The library parses, routes and writes the answer over stream; setup_ sees the parsed request
  // before routing.
  process_request(stream, true, closed, [this, endpoint](httplib::Request& req) {
    if (setup_) setup_(endpoint, req);
  });
  currentConnection = nullptr;
  // shutdown ends both directions at once, also for a dropped connection whose answer was never
  // written.
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

int MultiPortServer::CurrentEndpoint() {
  return currentConnection ? currentConnection->endpoint : -1;
}

void MultiPortServer::DropCurrentConnection() {
  if (currentConnection) currentConnection->dropped = true;
}

}  // namespace nodesim
