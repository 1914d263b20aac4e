// Process-level stand-ins: where the executable lives, the single-instance
// lock, leaving the terminal, and launching a script without waiting for it.
//
// Thread safety: all functions may be called from any thread;
// DetachFromConsole only before worker threads exist.
#ifndef DAVORUV_PLATFORM_PROCESS_H_
#define DAVORUV_PLATFORM_PROCESS_H_

#include <string>

namespace platform {

// Full path of the running executable (from /proc/self/exe); empty on failure.
std::string ExecutablePath();

// A host-wide exclusive lock named after a mutex name: a unix socket bound
// to that name in the abstract namespace. The kernel drops it when the
// process dies in any way, so a killed instance never blocks the next one,
// and, unlike a lock file, it is seen alike by a console run and by the
// service with its private /tmp.
//
// Thread safety: one thread owns an InstanceLock.
class InstanceLock {
 public:
  explicit InstanceLock(const std::string& name);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // False when another process holds the lock (or no socket can be made).
  bool TryAcquire();
  void Release();

 private:
  std::string name_;
  int fd_ = -1;
};

// Leaves the terminal: standard streams to /dev/null and a session of its own.
void DetachFromConsole();

// Starts path as a program of its own (new session, standard streams on
// /dev/null) and returns at once. The launcher never waits for the script,
// and the script is reparented to init so it never lingers as a zombie.
// False when the file is missing or the launch could not begin.
bool LaunchDetached(const std::string& path);

}  // namespace platform

#endif  // DAVORUV_PLATFORM_PROCESS_H_
