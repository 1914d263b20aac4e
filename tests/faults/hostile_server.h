// HostileServer: a loopback TCP endpoint that behaves like a broken node:
// it accepts and never answers, answers one byte per second, resets the
// connection, or sends a body of 100 MiB. It counts the connections it
// took, so a test can tell that the service really asked it.
//
// Thread safety: the constructor, port(), connections() and the destructor
// may be called from any one thread; the server runs its own threads.
// Lifetime: the destructor ends every thread it started (each handler polls
// the stop flag at least every 100 ms).
#ifndef DAVORUV_TESTS_FAULTS_HOSTILE_SERVER_H_
#define DAVORUV_TESTS_FAULTS_HOSTILE_SERVER_H_

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

class HostileServer {
 public:
  enum class Mode {
    kSilent,   // reads the request, then holds the connection without a byte
    kTrickle,  // a valid answer, one byte per second
    kReset,    // resets the connection as soon as the request arrived
    kFlood,    // status 200 and a 100 MiB body that starts like JSON
  };
  static constexpr size_t kFloodBytes = 100u << 20;

  explicit HostileServer(Mode mode);
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  int port() const { return port_; }  // 0 when the socket could not be opened
  int connections() const { return connections_.load(); }
  static const char* Name(Mode mode);

 private:
  void AcceptLoop();
  void Serve(int fd);
  bool SendAll(int fd, const char* data, size_t length);

  const Mode mode_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex handlersMu_;  // guards handlers_
  std::vector<std::thread> handlers_;
};

#endif  // DAVORUV_TESTS_FAULTS_HOSTILE_SERVER_H_
