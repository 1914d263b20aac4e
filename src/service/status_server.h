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
// whole connection counted from its accept, a budget of bytes read from it
// (the library itself bounds a line, not the number of header lines) and of
// bytes written to it, no request body, and no Range requests (the library
// would build a multi-part answer in memory, one copy of the page per range).
// Pages are built from copies of the figures, so a slow client holds no lock
// the jobs need. A stop cuts every connection at once, also those still
// queued, which are closed unserved. When the accept loop ends by itself
// (the kernel refused an accept), the failure is logged and the listener is
// bound again on the same port after a pause that doubles up to a minute.
//
// Thread safety: Start and Stop belong to one thread (the run loop); the
// workers read the registry, which is thread-safe; the listener's own
// thread restarts the accept loop.
// Lifetime: the registry must outlive the server; Stop (or destruction)
// joins every thread the server started.
#ifndef DAVORUV_SERVICE_STATUS_SERVER_H_
#define DAVORUV_SERVICE_STATUS_SERVER_H_

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "log/metrics.h"
#include "platform/mutex.h"
#include "platform/status.h"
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

// Parses a listen setting: an invalid argument (one line, naming the text)
// when there is no port, the port is not a number in 0..65535 or the host
// is empty.
Status ParseListenAddress(const std::string& text, ListenAddress* out);

class BoundedServer;
class BoundedPool;

class StatusServer {
 public:
  // Where the listener reports what happens to it after Start: one line.
  using Reporter = void (*)(const std::string& line);

  // Workers serving requests, and connections that may wait for one.
  static constexpr size_t kWorkers = 2;
  static constexpr size_t kQueuedConnections = 8;
  // A connection is closed this long after it was accepted, whatever state
  // its request or answer is in, also when it waited in the queue.
  static constexpr int kConnectionSeconds = 5;
  // Bytes read from one connection at most (request line, headers, body);
  // a request that needs more is refused.
  static constexpr size_t kMaxRequestBytes = 16384;
  static constexpr size_t kMaxBodyBytes = 1024;  // larger request bodies get 413
  // An answer body larger than this is replaced by a 503; the bytes written
  // to one connection never exceed it plus kMaxHeaderBytes.
  static constexpr size_t kMaxAnswerBytes = 16u << 20;
  static constexpr size_t kMaxHeaderBytes = 4096;
  // Pauses before the accept loop is bound again after it ended by itself.
  static constexpr int kRestartFirstMs = 1000;
  static constexpr int kRestartMaxMs = 60000;

  explicit StatusServer(metrics::Metrics* registry = &metrics::GlobalMetrics(),
                        Reporter report = WriteToServiceLog);
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Starts listening on listen (see ParseListenAddress). An empty setting
  // starts nothing and succeeds. Fails, with one line for the log naming the
  // address and the cause, when the address is malformed or does not
  // resolve (invalid argument), cannot be bound (network), or when the
  // listener's threads cannot be made (internal: a process or memory
  // limit); then nothing runs.
  Status Start(const std::string& listen);
  // How the page is laid out; call before Start.
  void SetPageSettings(const PageSettings& settings) { pageSettings_ = settings; }
  // Closes the listener, cuts every connection (queued ones are closed
  // unserved) and joins its threads; safe to call twice.
  void Stop();

  bool running() const { return thread_.joinable(); }
  // The bound port while running, else 0.
  int port() const { return port_.load(); }
  // Times the accept loop was bound again after it ended by itself.
  int restarts() const { return restarts_.load(); }

  // The default reporter: the service log.
  static void WriteToServiceLog(const std::string& line);

 private:
  void InstallHandlers();
  // Binds server_ to host_ and port_ (any free port when port_ is 0) with a
  // new set of workers. Caller holds mu_ (or is alone, in Start).
  Status Bind();
  // Closes ownSocket_ once the library's loop has ended. Caller holds mu_
  // (or is alone).
  void ForgetSocket();
  // thread_: runs the accept loop until Stop, binding it again after it
  // ended by itself.
  void Serve();

  metrics::Metrics* const registry_;
  const Reporter report_;
  PageSettings pageSettings_;
  std::string listen_;  // the setting, for the log
  std::string host_;
  std::unique_ptr<BoundedServer> server_;
  std::thread thread_;
  std::atomic<int> port_{0};
  std::atomic<int> restarts_{0};
  // Closed by Stop: every connection's wait ends when it hangs up.
  int stopPipe_[2] = {-1, -1};

  platform::Mutex mu_;
  platform::CondVar stopped_;  // stopping_ was set
  bool stopping_ GUARDED_BY(mu_) = false;
  // The members below are used under mu_, or by one thread at a time in
  // turn: Start before the listener's thread runs, Stop after it ended, and
  // the library's callbacks inside Bind and the accept loop. The analysis
  // cannot follow that hand-over, so they carry no annotation.
  //
  // The bound socket as the library holds it (it closes it when its loop
  // ends), and a duplicate of this server's own, through which Stop shuts
  // the socket down: it stays open until the loop has ended, so Stop never
  // reaches a descriptor number that was closed and handed out again.
  int librarySocket_ = -1;
  int ownSocket_ = -1;
  std::unique_ptr<BoundedPool> pool_;  // the workers of the next accept loop
};

}  // namespace status

#endif  // DAVORUV_SERVICE_STATUS_SERVER_H_
