// StatusServer: the optional HTTP listener for operators. It serves the
// Prometheus metrics at GET /metrics and the HTML status page at GET /
// (status_page.h; "?page=N" pages its node table), both rendered from the
// metrics registry at the time of the request. Anything else gets
// 404. It is off unless the setting [status] listen names an address.
//
// DESIGN: cpp-httplib with limits so that no client can hold or grow the
// service: a few worker threads and a short, bounded queue (when both are
// full the listener stops accepting until a worker is free; the statistics
// jobs never wait for it), one request per connection, a deadline for the
// whole connection and a budget of bytes read from it (the library itself
// bounds a line, not the number of header lines), no request body. Pages
// are built from copies of the figures, so a slow client holds no lock the
// jobs need.
//
// Thread safety: Start and Stop belong to one thread (the run loop); the
// workers read the registry, which is thread-safe.
// Lifetime: the registry must outlive the server; Stop (or destruction)
// joins every thread the server started.
#ifndef DAVORUV_SERVICE_STATUS_SERVER_H_
#define DAVORUV_SERVICE_STATUS_SERVER_H_

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "log/metrics.h"
#include "service/status_page.h"

namespace httplib {
class Server;
}

namespace status {

// "host:port" or "[v6 address]:port"; port 0 asks for any free port.
struct ListenAddress {
  std::string host;
  int port = 0;
};

// Parses a listen setting. False with *error (one line, naming the text)
// when there is no port, the port is not a number in 0..65535 or the host
// is empty.
bool ParseListenAddress(const std::string& text, ListenAddress* out, std::string* error);

// The [status] listen setting of iniPath; empty (listener off) when absent.
std::string ReadListenSetting(const std::string& iniPath);

class StatusServer {
 public:
  // Workers serving requests, and connections that may wait for one.
  static constexpr size_t kWorkers = 2;
  static constexpr size_t kQueuedConnections = 8;
  // A connection is closed this long after it was accepted, whatever state
  // its request or answer is in.
  static constexpr int kConnectionSeconds = 5;
  // Bytes read from one connection at most (request line, headers, body);
  // a request that needs more is refused.
  static constexpr size_t kMaxRequestBytes = 16384;
  static constexpr size_t kMaxBodyBytes = 1024;  // larger request bodies get 413

  explicit StatusServer(metrics::Metrics* registry = &metrics::GlobalMetrics());
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Starts listening on listen (see ParseListenAddress). An empty setting
  // starts nothing and succeeds. False with *error, one line for the log
  // naming the address and the cause, when the address is malformed, does
  // not resolve or cannot be bound; then nothing runs.
  bool Start(const std::string& listen, std::string* error);
  // How the page is laid out; call before Start.
  void SetPageSettings(const PageSettings& settings) { pageSettings_ = settings; }
  // Closes the listener and joins its threads; safe to call twice.
  void Stop();

  bool running() const { return thread_.joinable(); }
  // The bound port while running, else 0.
  int port() const { return port_; }

 private:
  void InstallHandlers();

  metrics::Metrics* const registry_;
  PageSettings pageSettings_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> loopEnded_{false};  // set by thread_ when the listen loop returns
  int port_ = 0;
};

}  // namespace status

#endif  // DAVORUV_SERVICE_STATUS_SERVER_H_
