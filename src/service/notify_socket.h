// The service's end of systemd's notify socket (Type=notify): status lines
// such as "READY=1" go out as datagrams to the socket that NOTIFY_SOCKET
// names.
//
// Thread safety: one NotifySocket is used under its owner's lock (the
// service run's mutex); it does no locking of its own.
#ifndef DAVORUV_SERVICE_NOTIFY_SOCKET_H_
#define DAVORUV_SERVICE_NOTIFY_SOCKET_H_

class NotifySocket {
 public:
  NotifySocket() = default;
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Connects to the socket named by NOTIFY_SOCKET (a path, or an abstract
  // name written with a leading '@'); false when that fails.
  bool Connect(const char* name);
  void Close();
  // One datagram of newline-separated assignments; a missing reader is not
  // an error of the service.
  void Send(const char* lines);

 private:
  int fd_ = -1;
};

#endif  // DAVORUV_SERVICE_NOTIFY_SOCKET_H_
