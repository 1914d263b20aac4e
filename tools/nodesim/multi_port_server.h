// MultiPortServer: one cpp-httplib server that listens on many loopback
// endpoints at once (one per simulated node), with a fixed number of
// threads whatever the number of endpoints.
//
// DESIGN: cpp-httplib's own listen loop serves one socket per server and
// blocks a thread in it, which would mean a thread per node. Here one epoll
// thread accepts on every listening socket and hands each connection to a
// fixed pool of workers; a worker runs the library's request processing
// (routing, handlers, compression, response writing) over the connection.
// Each connection carries one request and is closed after the answer.
// The handlers learn which endpoint a request came in on from
// CurrentEndpoint().
//
// Thread safety: register handlers before Start. AddEndpoint, SetEndpointUp
// and Stop may be called from any thread; handlers run on the workers.
// Lifetime: Stop (or destruction) joins every thread it started.
#ifndef DAVORUV_TOOLS_NODESIM_MULTI_PORT_SERVER_H_
#define DAVORUV_TOOLS_NODESIM_MULTI_PORT_SERVER_H_

#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nodesim {

class MultiPortServer : public httplib::Server {
 public:
  // Called on the worker before routing, with the endpoint and the parsed
  // request (headers may be changed there).
  using RequestSetup = std::function<void(int endpoint, httplib::Request&)>;

  explicit MultiPortServer(size_t workers);
  ~MultiPortServer() override;

  // Binds and listens on address:port (port 0: any free port). Returns the
  // endpoint number (0, 1, ...) or -1 with *error set. The address must be
  // in 127.0.0.0/8.
  int AddEndpoint(const std::string& address, int port, std::string* error);
  // Closes the endpoint's listening socket (connections are refused) or
  // listens again on the same address and port. False when reopening fails.
  bool SetEndpointUp(int endpoint, bool up, std::string* error);
  bool EndpointUp(int endpoint) const;
  int EndpointPort(int endpoint) const;
  std::string EndpointAddress(int endpoint) const;

  void set_request_setup(RequestSetup setup) { setup_ = std::move(setup); }

  // Starts the accept thread and the workers.
  bool Start(std::string* error);
  void Stop();

  // The endpoint of the request being handled on this worker thread; -1
  // outside a request.
  static int CurrentEndpoint();
  // Closes the current connection without writing the answer (a node that
  // drops the request). Only meaningful inside a handler.
  static void DropCurrentConnection();

 private:
  struct Endpoint {
    std::string address;
    int port = 0;
    int fd = -1;  // -1 while down
  };

  int Listen(const std::string& address, int port, int* boundPort,
             std::string* error);
  void AcceptLoop();
  void AcceptFrom(int endpoint);
  void ServeConnection(int fd, int endpoint);

  const size_t workers_;
  RequestSetup setup_;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::unique_ptr<httplib::ThreadPool> pool_;

  mutable std::mutex mu_;            // guards endpoints_ (fds change on up/down)
  std::vector<Endpoint> endpoints_;  // addresses and ports never change
};

}  // namespace nodesim

#endif  // DAVORUV_TOOLS_NODESIM_MULTI_PORT_SERVER_H_
