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

// An exclusive lock named after a mutex name, held on a lock file with
// flock(): the kernel drops it when the process dies in any way, so a killed
// instance never blocks the next one.
//
// Thread safety: one thread owns an InstanceLock.
class InstanceLock {
 public:
  // lockDir: where the lock file lives ("/tmp/" for the service).
  InstanceLock(const std::string& lockDir, const std::string& name);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // False when another process holds the lock (or the file cannot be opened).
  bool TryAcquire();
  void Release();

 private:
  std::string path_;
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
