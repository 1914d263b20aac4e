#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace platform {

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

InstanceLock::InstanceLock(std::string path) : path_(std::move(path)) {}

InstanceLock::~InstanceLock() { Release(); }

InstanceLock::Result InstanceLock::Fail(const std::string& why) {
  error_ = why;
  return Result::kFailed;
}

InstanceLock::Result InstanceLock::TryAcquire() {
  if (fd_ >= 0) return Result::kAcquired;
  const uid_t me = geteuid();
  const size_t slash = path_.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return Fail(dir + ": " + strerror(errno));
  // Anyone else who may write the directory could put a file of their own
  // in the lock's place.
  if (!S_ISDIR(st.st_mode) || st.st_uid != me || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(dir + " must be a directory of this user that no one else may write");
  }
  int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(path_ + ": " + strerror(errno));
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) {
    close(fd);
    return Fail(path_ + " must be a plain file of this user");
  }
  if ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0) {
    close(fd);
    return Fail(path_ + ": " + strerror(errno));
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) return Result::kHeldElsewhere;
    return Fail(path_ + ": " + strerror(error));
  }
  fd_ = fd;
  error_.clear();
  return Result::kAcquired;
}

void InstanceLock::Release() {
  if (fd_ < 0) return;
  // The file stays: removing it would let a waiting instance lock a file
  // that a third one no longer sees.
  close(fd_);
  fd_ = -1;
}

namespace {

std::atomic<uint64_t> descriptorLimit{0};
std::atomic<LaunchReporter> launchReporter{nullptr};

void StreamsToDevNull() {
  int fd = open("/dev/null", O_RDWR);
  if (fd < 0) return;
  dup2(fd, STDIN_FILENO);
  dup2(fd, STDOUT_FILENO);
  dup2(fd, STDERR_FILENO);
  if (fd > STDERR_FILENO) close(fd);
}

void IgnoreHangup() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGHUP, &ignore, nullptr);
}

// A program to run, with everything the child needs made before the fork:
// after it, in a process that may have other threads (one of which may hold
// the allocator's lock), only async-signal-safe calls are allowed.
class ChildImage {
 public:
  explicit ChildImage(std::vector<std::string> args) : args_(std::move(args)) {
    for (std::string& a : args_) argv_.push_back(&a[0]);
    argv_.push_back(nullptr);
    static const char kNotify[] = "NOTIFY_SOCKET=";
    for (char** e = environ; *e != nullptr; ++e) {
      if (strncmp(*e, kNotify, sizeof(kNotify) - 1) != 0) envp_.push_back(*e);
    }
    envp_.push_back(nullptr);
  }

  // In the child: a session or a process group of its own, standard output
  // to stdoutFd (or /dev/null for -1), the clean start described in the
  // header, then the program.
  [[noreturn]] void Exec(int stdoutFd, bool newSession) const {
    if (newSession) {
      setsid();
    } else {
      setpgid(0, 0);
    }
    int null = open("/dev/null", O_RDWR);
    if (null < 0) _exit(127);
    dup2(null, STDIN_FILENO);
    dup2(stdoutFd >= 0 ? stdoutFd : null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close_range(STDERR_FILENO + 1, ~0U, 0);
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv_[0], argv_.data(), envp_.data());
    _exit(127);
  }

 private:
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

bool WaitExited(pid_t pid, int* status, int flags) {
  pid_t r;
  do {
    r = waitpid(pid, status, flags);
  } while (r < 0 && errno == EINTR);
  return r == pid;
}

// Only this process's user (or root) may change what path holds: a script
// someone else can rewrite would run with the service's rights.
bool OnlyOwnerMayWrite(const std::string& path, std::string* why) {
  const uid_t me = geteuid();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *why = path + ": " + strerror(errno);
    return false;
  }
  if ((st.st_uid != me && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = path + " may be written by another user";
    return false;
  }
  return true;
}

// How often RunProgram looks at the child's output and exit.
constexpr int kPollMs = 20;

// Reads what is in fd now (waiting up to kPollMs for it); false once the
// writing end is closed or the read fails.
bool ReadAvailable(int fd, std::string* out) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, kPollMs) <= 0) return true;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof(buf));
  if (n > 0 && out != nullptr) out->append(buf, static_cast<size_t>(n));
  return n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN));
}

}  // namespace

void DetachFromConsole() {
  // Ignored before the fork, so a hangup that comes before the child's
  // setsid finds it deaf already.
  IgnoreHangup();
  fflush(nullptr);
  pid_t child = fork();
  if (child > 0) _exit(0);
  // The child: no longer a process group leader, so setsid succeeds.
  setsid();
  StreamsToDevNull();
}

uint64_t RaiseDescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return descriptorLimit.load();
  if (limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = {limit.rlim_max, limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  descriptorLimit.store(static_cast<uint64_t>(limit.rlim_cur));
  return descriptorLimit.load();
}

uint64_t DescriptorLimit() { return descriptorLimit.load(); }

void SetLaunchReporter(LaunchReporter reporter) { launchReporter.store(reporter); }

bool LaunchDetached(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string why;
  if (!OnlyOwnerMayWrite(path, &why) || !OnlyOwnerMayWrite(dir, &why)) {
    LaunchReporter report = launchReporter.load();
    if (report != nullptr) report("error: " + path + " is not run: " + why);
    return false;
  }
  const ChildImage image({path});
  // Double fork: the intermediate child exits at once and is reaped here, so
  // the script ends up a child of init and is reaped there.
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    pid_t grandchild = fork();
    if (grandchild == 0) image.Exec(-1, true);
    _exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  WaitExited(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int RunProgram(const std::vector<std::string>& args, uint32_t timeoutMs, std::string* out) {
  if (args.empty()) return -1;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  const ChildImage image(args);
  pid_t pid = fork();
  if (pid == 0) image.Exec(pipeFds[1], false);
  close(pipeFds[1]);
  if (pid < 0) {
    close(pipeFds[0]);
    return -1;
  }
  // Also here, so that a time-out that comes before the child's own call
  // still reaches its group.
  setpgid(pid, pid);

  using SteadyClock = std::chrono::steady_clock;
  const SteadyClock::time_point deadline =
      SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  bool outputOpen = true;
  int status = 0;
  while (!WaitExited(pid, &status, WNOHANG)) {
    if (SteadyClock::now() >= deadline) {
      kill(-pid, SIGKILL);
      WaitExited(pid, &status, 0);
      close(pipeFds[0]);
      return -1;
    }
    if (outputOpen) {
      outputOpen = ReadAvailable(pipeFds[0], out);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Output written just before the exit may still wait in the pipe.
  fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  char buf[4096];
  ssize_t n;
  while (outputOpen && (n = read(pipeFds[0], buf, sizeof(buf))) > 0) {
    if (out != nullptr) out->append(buf, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace platform
