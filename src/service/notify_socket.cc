/*
 * Keeps one datagram socket connected to systemd's notify socket: Connect closes any earlier
 * socket and connects a new one, Send writes one datagram per call, and Close or the destructor
 * releases it.
 */
#include "service/notify_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

NotifySocket::~NotifySocket() { Close(); }

bool NotifySocket::Connect(const char* name) {
  Close();
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  const size_t length = strlen(name);
  if (length == 0 || length >= sizeof(addr.sun_path)) return false;
  if (name[0] != '/' && name[0] != '@') return false;
  memcpy(addr.sun_path, name, length);
  // A leading '@' marks an abstract name, whose first byte becomes NUL.
  if (name[0] == '@') addr.sun_path[0] = '\0';
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  // The length covers only the name's bytes, so an abstract name carries no trailing zeros.
  socklen_t size = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length);
  if (connect(fd_, reinterpret_cast<struct sockaddr*>(&addr), size) != 0) {
    Close();
    return false;
  }
  return true;
}

void NotifySocket::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void NotifySocket::Send(const char* lines) {
  // Without a socket nothing is sent.
  if (fd_ >= 0) send(fd_, lines, strlen(lines), MSG_NOSIGNAL);
}
