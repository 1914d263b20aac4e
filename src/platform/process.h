// Process-level stand-ins: where the executable lives, the single-instance
// lock, leaving the terminal, the descriptor limit, and starting other
// programs (a script launched without waiting, a command run to its end).
//
// Every child this process starts, whatever the way, starts clean: no
// descriptor above standard error (the log file and the database sockets
// stay here), default signal dispositions and an empty signal mask (this
// process ignores SIGPIPE and blocks nothing a script expects), and no
// NOTIFY_SOCKET in its environment (only the service itself may talk to
// systemd).
//
// Thread safety: all functions may be called from any thread;
// DetachFromConsole and RaiseDescriptorLimit only before worker threads
// exist. SetLaunchReporter before any launch.
#ifndef DAVORUV_PLATFORM_PROCESS_H_
#define DAVORUV_PLATFORM_PROCESS_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Full path of the running executable (from /proc/self/exe); empty on failure.
std::string ExecutablePath();

// The single-instance lock: an exclusive flock(2) on a lock file. The kernel
// drops it when the holder dies in any way, so a killed instance never
// blocks the next one. Only this process's user may take it: the file must
// sit in a directory that user owns and no one else may write, and it is
// made (and kept) 0600 and owned by that user, so another local user can
// neither open it to lock it first nor swap it for a file of their own.
//
// Thread safety: one thread owns an InstanceLock.
class InstanceLock {
 public:
  enum class Result {
    kAcquired,
    kHeldElsewhere,  // another process holds the lock
    kFailed,         // the lock cannot be taken here at all; see error()
  };

  explicit InstanceLock(std::string path);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  Result TryAcquire();
  void Release();
  const std::string& path() const { return path_; }
  // Why the last TryAcquire failed, for the console.
  const std::string& error() const { return error_; }

 private:
  Result Fail(const std::string& why);

  std::string path_;
  std::string error_;
  int fd_ = -1;
};

// Leaves the terminal for good: forks, and the parent exits at once with
// status 0 (the shell that started it gets its prompt back); the child goes
// on in a session of its own, without a controlling terminal, with its
// standard streams on /dev/null and SIGHUP ignored, so closing the terminal
// cannot end it. When fork fails the process goes on undetached, still
// deaf to SIGHUP.
void DetachFromConsole();

// Raises the soft limit of open descriptors to the hard limit and returns
// the soft limit in force afterwards (unchanged when raising fails). Each
// node request and database connection holds a descriptor.
uint64_t RaiseDescriptorLimit();
// The soft limit RaiseDescriptorLimit left in force; 0 before it ran.
uint64_t DescriptorLimit();

// Starts path as a program of its own (new session, standard streams on
// /dev/null) and returns at once. The launcher never waits for the script,
// and the script is reparented to init so it never lingers as a zombie.
// False when the file is missing, when it or its directory may be written
// by another user than this process's (or root), or when the launch could
// not begin; a refusal for rights is reported (SetLaunchReporter).
bool LaunchDetached(const std::string& path);

// Where LaunchDetached reports a script it refused to run, as one line of
// text; nothing is reported while it is null.
using LaunchReporter = void (*)(const std::string& line);
void SetLaunchReporter(LaunchReporter reporter);

// Runs args[0] with the arguments in a process group of its own, standard
// input and error on /dev/null, standard output collected into *out when
// out is set. Returns the exit status, or -1 when the program could not
// run, ended by a signal, or ran longer than timeoutMs (then its process
// group is killed).
int RunProgram(const std::vector<std::string>& args, uint32_t timeoutMs, std::string* out);

}  // namespace platform

#endif  // DAVORUV_PLATFORM_PROCESS_H_
