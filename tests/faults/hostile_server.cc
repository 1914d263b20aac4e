/*
 * Opens a loopback listening socket on a port the kernel picks. An acceptor thread then starts one
 * handler thread per connection. Each handler reads the request head and then misbehaves as mode_
 * says: it holds the connection silently, sends a valid answer one byte about every second, closes
 * with a reset, or streams a very large padded body. Every loop waits at most kPollMs before
 * checking the shared stop_ flag, so the destructor can set it and join all threads. handlers_ is
 * shared between the acceptor and the destructor under handlersMu_.
 */
#include "hostile_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace {

// Longest single wait of any loop, so it bounds how long a thread takes to notice stop_.
constexpr int kPollMs = 100;

// Waits up to ms for fd to become readable; false on timeout.
bool Readable(int fd, int ms) {
  pollfd p = {fd, POLLIN, 0};
  // A hang-up or error also makes poll report the fd, so the recv that follows returns 0 or less,
  // and callers take that as the peer being gone.
  return poll(&p, 1, ms) > 0;
}

}  // namespace

HostileServer::HostileServer(Mode mode) : mode_(mode) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // Binding port 0 lets the kernel choose, and getsockname reads the choice back. On any failure
  // port_ stays 0 and no thread starts, which is how port() reports it.
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Started last, so AcceptLoop only ever sees a bound, listening socket.
  acceptor_ = std::thread(&HostileServer::AcceptLoop, this);
}

HostileServer::~HostileServer() {
  // The acceptor is joined before the handlers, so no new handler can be added while they are
  // being joined.
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard<std::mutex> lock(handlersMu_);
  for (std::thread& t : handlers_) t.join();
  if (listenFd_ >= 0) close(listenFd_);
}

const char* HostileServer::Name(Mode mode) {
  switch (mode) {
    case Mode::kSilent: return "silent";
    case Mode::kTrickle: return "trickle";
    case Mode::kReset: return "reset";
    case Mode::kFlood: return "flood";
  }
  return "?";
}

void HostileServer::AcceptLoop() {
  while (!stop_) {
    if (!Readable(listenFd_, kPollMs)) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted at accept time, so a client that drops before sending anything still counts.
    ++connections_;
    std::lock_guard<std::mutex> lock(handlersMu_);
    handlers_.emplace_back(&HostileServer::Serve, this, fd);
  }
}

bool HostileServer::SendAll(int fd, const char* data, size_t length) {
  while (length > 0 && !stop_) {
    pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  // False also when stop_ ended the loop with bytes still unsent.
  return length == 0;
}

void HostileServer::Serve(int fd) {
  // Read the request head (and what follows it at once), so that closing
  // later does not turn into a reset by unread data.
  std::string request;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!stop_ && std::chrono::steady_clock::now() < deadline &&
         request.find("\r\n\r\n") == std::string::npos) {
    if (!Readable(fd, kPollMs)) continue;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  // Drains anything that arrives within 50 ms of the head, so unread bytes do not turn the later
  // close into a reset.
  while (Readable(fd, 50) && recv(fd, buf, sizeof(buf), 0) > 0) {
  }

  switch (mode_) {
    case Mode::kSilent:
      // Hold the connection until the client gives up (or the test ends).
      while (!stop_) {
        if (Readable(fd, kPollMs) && recv(fd, buf, sizeof(buf), 0) <= 0) break;
      }
      break;
    case Mode::kTrickle: {
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: 18\r\nConnection: close\r\n\r\n"
          "{\"Return\":\"True\"}\n";
      for (size_t i = 0; i < answer.size() && !stop_; ++i) {
        if (!SendAll(fd, &answer[i], 1)) break;
        // Ten waits of kPollMs make the roughly one second pause between bytes, while still
        // watching for the client closing.
        for (int waited = 0; waited < 1000 && !stop_; waited += kPollMs) {
          if (Readable(fd, kPollMs) && recv(fd, buf, sizeof(buf), 0) <= 0) {
            i = answer.size();  // the client has gone
            break;
          }
        }
      }
      break;
    }
    case Mode::kReset: {
      linger hard = {1, 0};
      // A zero linger time makes the close below drop the connection with a reset instead of an
      // orderly shutdown.
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
      break;
    }
    case Mode::kFlood: {
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " +
                               std::to_string(kFloodBytes) +
                               "\r\nConnection: close\r\n\r\n{\"Return\":\"True\",\"Padding\":\"";
      if (!SendAll(fd, head.data(), head.size())) break;
      std::string chunk(1 << 20, 'x');
      // The body's opening text sits after the blank line of head, so it is subtracted to make the
      // bytes sent match Content-Length exactly. For example, a 28 character prefix leaves
      // kFloodBytes - 28 bytes of padding.
      size_t left = kFloodBytes - (head.size() - head.find("\r\n\r\n") - 4);
      while (left > 0 && !stop_) {
        size_t n = left < chunk.size() ? left : chunk.size();
        if (!SendAll(fd, chunk.data(), n)) break;
        left -= n;
      }
      break;
    }
  }
  close(fd);
}
