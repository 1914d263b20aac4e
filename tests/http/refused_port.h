// RefusedPort: a loopback TCP port on which connections are refused, held
// for the life of the object. The socket is bound but never listens, so the
// kernel answers every connection attempt with a reset, and no other process
// can take the port while the test uses it.
//
// Thread safety: one test thread. Lifetime: requests that expect a refusal
// must end before the object is destroyed.
#ifndef DAVORUV_TESTS_HTTP_REFUSED_PORT_H_
#define DAVORUV_TESTS_HTTP_REFUSED_PORT_H_

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

class RefusedPort {
 public:
  RefusedPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(addr);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~RefusedPort() {
    if (fd_ >= 0) close(fd_);
  }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  // The port, or 0 when no socket could be bound.
  int port() const { return port_; }

 private:
  const int fd_;
  int port_ = 0;
};

#endif  // DAVORUV_TESTS_HTTP_REFUSED_PORT_H_
