#include "service/service_control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/stop_flag.h"

extern char** environ;

const char kServiceName[] = "DavOruvService";
const char kServiceUnitName[] = "DavOruvService.service";

ServiceRunBody serviceRunBody = nullptr;

namespace {

// Service states as reported to systemd.
enum class ServiceState { kStopped, kStartPending, kStopPending, kRunning, kPaused };

// The whole "-stop" sequence, waits included, ends after this time.
constexpr uint32_t kStopLimitMs = 1000;
// systemd gives no wait hint; the stop sequence looks again after this pause.
constexpr uint32_t kStopPollMs = 100;
// How often the dispatcher looks for the stop request, and how long a child
// process's output is waited for before its exit is checked.
constexpr uint32_t kPollMs = 20;

// ---------------------------------------------------------------------------
// System log

void WriteSystemLog(int priority, const char* text) {
  openlog(kServiceName, LOG_PID, LOG_DAEMON);
  syslog(priority, "%s", text);
  closelog();
}

// An event (the texts an operator looks for) and a debugging trace.
void ReportEvent(const ServiceControlEnv& env, const char* text) {
  env.writeEvent(LOG_INFO, text);
}
void ReportDebug(const ServiceControlEnv& env, const char* text) {
  env.writeEvent(LOG_DEBUG, text);
}

// ---------------------------------------------------------------------------
// Child processes

bool WaitExited(pid_t pid, int* status, int flags) {
  pid_t r;
  do {
    r = waitpid(pid, status, flags);
  } while (r < 0 && errno == EINTR);
  return r == pid;
}

// Runs argv[0] with the arguments, standard input and error on /dev/null,
// standard output collected into *out when out is set. Returns the exit
// status, or -1 when the program could not run, ended by a signal, or ran
// longer than timeoutMs (then its process group is killed).
int RunProgram(const std::vector<std::string>& args, uint32_t timeoutMs, std::string* out) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  // A group of its own, so a time-out ends the program with its helpers;
  // signal handling as a fresh program expects it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int spawnError = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(pipeFds[1]);
  if (spawnError != 0) {
    close(pipeFds[0]);
    return -1;
  }

  using SteadyClock = std::chrono::steady_clock;
  const SteadyClock::time_point deadline =
      SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  bool outputEnded = false;
  int status = 0;
  bool exited = false;
  while (!exited) {
    if (!outputEnded) {
      struct pollfd p = {pipeFds[0], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(kPollMs)) > 0) {
        char buf[4096];
        ssize_t n = read(pipeFds[0], buf, sizeof(buf));
        if (n > 0 && out != nullptr) out->append(buf, static_cast<size_t>(n));
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) outputEnded = true;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    exited = WaitExited(pid, &status, WNOHANG);
    if (!exited && SteadyClock::now() >= deadline) {
      kill(-pid, SIGKILL);
      WaitExited(pid, &status, 0);
      close(pipeFds[0]);
      return -1;
    }
  }
  // Output written just before the exit may still wait in the pipe.
  fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  char buf[4096];
  ssize_t n;
  while (!outputEnded && (n = read(pipeFds[0], buf, sizeof(buf))) > 0) {
    if (out != nullptr) out->append(buf, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunSystemctl(const ServiceControlEnv& env, std::vector<std::string> args,
                 std::string* out = nullptr) {
  args.insert(args.begin(), {env.systemctl, "--no-pager", "--no-ask-password"});
  return RunProgram(args, env.commandTimeoutMs, out);
}

// ---------------------------------------------------------------------------
// Unit file

std::string UnitPath(const ServiceControlEnv& env) {
  return env.unitDir + "/" + kServiceUnitName;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool RequireRoot(const ServiceControlEnv& env, const char* operation) {
  if (env.hasRoot()) return true;
  printf("%s: changing the system service needs root rights; nothing was changed.\r\n",
         operation);
  fflush(stdout);
  return false;
}

// A path as one word of a unit file: '%' would start a specifier and '$' a
// variable (in command lines), and blanks, quotes and backslashes need
// quoting. False for a text no unit file can carry (control characters).
bool UnitFileWord(const std::string& path, bool commandLine, std::string* word) {
  bool quote = false;
  std::string body;
  for (char c : path) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
    if (c == '%') {
      body += "%%";
    } else if (c == '$' && commandLine) {
      body += "$$";
    } else if (c == '\\' || c == '"') {
      body += '\\';
      body += c;
      quote = true;
    } else {
      if (c == ' ' || c == '\'') quote = true;
      body += c;
    }
  }
  *word = quote ? "\"" + body + "\"" : body;
  return true;
}

bool UnderDirectory(const std::string& path, const char* dir) {
  return path.compare(0, strlen(dir), dir) == 0;
}

// Writes the file under a temporary name and renames it into place, so
// systemd never reads half a unit.
bool WriteFileAtomically(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == text.size() && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
  unlink(temp.c_str());
  return false;
}

// ---------------------------------------------------------------------------
// Service state queries

enum class ActiveState { kStopped, kStopPending, kOther };

std::string PropertyValue(const std::string& show, const std::string& name) {
  const std::string key = name + "=";
  size_t pos = 0;
  while (pos < show.size()) {
    size_t end = show.find('\n', pos);
    if (end == std::string::npos) end = show.size();
    if (show.compare(pos, key.size(), key) == 0) {
      return show.substr(pos + key.size(), end - pos - key.size());
    }
    pos = end + 1;
  }
  return std::string();
}

// False when systemctl fails or systemd does not know the unit.
bool QueryServiceState(const ServiceControlEnv& env, ActiveState* state) {
  std::string show;
  if (RunSystemctl(env, {"show", "--property=LoadState", "--property=ActiveState", kServiceUnitName},
                   &show) != 0) {
    return false;
  }
  if (PropertyValue(show, "LoadState") != "loaded") return false;
  const std::string active = PropertyValue(show, "ActiveState");
  if (active.empty()) return false;
  if (active == "inactive" || active == "failed") {
    *state = ActiveState::kStopped;
  } else if (active == "deactivating") {
    *state = ActiveState::kStopPending;
  } else {
    *state = ActiveState::kOther;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Service run: the reported status, shared by the dispatcher, the service
// main thread and the control handler.

class NotifySocket {
 public:
  // Connects to the socket named by NOTIFY_SOCKET (a path, or an abstract
  // name written with a leading '@'); false when that fails.
  bool Connect(const char* name) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    const size_t length = strlen(name);
    if (length == 0 || length >= sizeof(addr.sun_path)) return false;
    if (name[0] != '/' && name[0] != '@') return false;
    memcpy(addr.sun_path, name, length);
    if (name[0] == '@') addr.sun_path[0] = '\0';
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    socklen_t size = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length);
    if (connect(fd_, reinterpret_cast<struct sockaddr*>(&addr), size) != 0) {
      Close();
      return false;
    }
    return true;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // One datagram of newline-separated assignments; a missing reader is
  // not an error of the service.
  void Send(const char* lines) {
    if (fd_ >= 0) send(fd_, lines, strlen(lines), MSG_NOSIGNAL);
  }

 private:
  int fd_ = -1;
};

struct ServiceRun {
  std::mutex mu;
  ServiceState state = ServiceState::kStopped;      // guarded by mu
  bool mainEnded = false;                           // guarded by mu
  NotifySocket notify;                              // sends under mu
  const ServiceControlEnv* env = nullptr;           // set while a run lasts
};

ServiceRun& TheRun() {
  static ServiceRun run;
  return run;
}

void ReportStatusLocked(ServiceRun& run) {
  switch (run.state) {
    case ServiceState::kStartPending:
      run.notify.Send("STATUS=Start pending");
      break;
    case ServiceState::kRunning:
      run.notify.Send("READY=1\nSTATUS=Running");
      break;
    case ServiceState::kStopPending:
      run.notify.Send("STOPPING=1\nSTATUS=Stop pending");
      break;
    case ServiceState::kStopped:
      run.notify.Send("STOPPING=1\nSTATUS=Stopped");
      break;
    case ServiceState::kPaused:
      run.notify.Send("STATUS=Paused");
      break;
  }
}

void ControlLocked(ServiceRun& run, uint32_t controlCode) {
  switch (controlCode) {
    case kServiceControlStop:
      run.state = ServiceState::kStopPending;
      ReportStatusLocked(run);
      RaiseStop();
      break;
    case kServiceControlPause:
      run.state = ServiceState::kPaused;
      ReportStatusLocked(run);
      break;
    case kServiceControlContinue:
      run.state = ServiceState::kRunning;
      ReportStatusLocked(run);
      break;
    case kServiceControlInterrogate:
      break;
    case kServiceControlShutdown:
      run.state = ServiceState::kStopped;
      ReportStatusLocked(run);
      RaiseStop();
      break;
    default: {
      auto writeEvent = run.env != nullptr ? run.env->writeEvent : WriteSystemLog;
      writeEvent(LOG_INFO, "Bad service request");
      writeEvent(LOG_DEBUG, "Bad service request");
      break;
    }
  }
}

void SetStatus(ServiceRun& run, ServiceState state) {
  std::lock_guard<std::mutex> lock(run.mu);
  run.state = state;
  ReportStatusLocked(run);
}

// The service main: runs on its own thread while the dispatcher waits.
void ZelService_Main(ServiceRun& run, const char* notifySocket) {
  {
    std::lock_guard<std::mutex> lock(run.mu);
    run.state = ServiceState::kStartPending;
    if (!run.notify.Connect(notifySocket)) {
      ReportEvent(*run.env, "Handler not installed");
      run.mainEnded = true;
      return;
    }
    ReportStatusLocked(run);
  }
  SetStatus(run, ServiceState::kRunning);
  if (serviceRunBody != nullptr) serviceRunBody();
  {
    std::lock_guard<std::mutex> lock(run.mu);
    run.state = ServiceState::kStopped;
    ReportStatusLocked(run);
    run.mainEnded = true;
  }
  ReportDebug(*run.env, "Service stopped");
}

bool RealRootCheck() { return geteuid() == 0; }

}  // namespace

bool ServiceUnitText(const std::string& executablePath, std::string* text) {
  if (executablePath.empty() || executablePath[0] != '/') return false;
  const std::string programDir = executablePath.substr(0, executablePath.rfind('/') + 1);
  std::string execWord, logWord;
  if (!UnitFileWord(executablePath, true, &execWord) ||
      !UnitFileWord(programDir + "log", false, &logWord)) {
    return false;
  }
  // ProtectHome=yes would hide a program that lives under a home directory.
  const bool inHome = UnderDirectory(programDir, "/home/") ||
                      UnderDirectory(programDir, "/root/") ||
                      UnderDirectory(programDir, "/run/user/");
  *text =
      "[Unit]\n"
      "Description=DavOruvService\n"
      "Wants=network-online.target\n"
      "After=network-online.target mariadb.service mysql.service\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=" + execWord + " -start\n"
      "Restart=on-failure\n"
      // Five failed starts within 10 s would hit systemd's start limit.
      "RestartSec=10\n"
      // A worker may be inside an HTTP request (5 s connect + 5 s transfer)
      // and then a database call (5 s connect, 30 s read, 30 s write) when
      // the stop comes; all workers are joined before the process ends.
      "TimeoutStopSec=120\n"
      "NoNewPrivileges=yes\n"
      "PrivateTmp=yes\n"
      "ProtectHome=" + std::string(inHome ? "read-only" : "yes") + "\n"
      "ProtectSystem=strict\n"
      "ReadWritePaths=" + logWord + "\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return true;
}

ServiceControlEnv DefaultServiceControlEnv() {
  ServiceControlEnv env;
  env.unitDir = "/etc/systemd/system";
  env.systemctl = "/usr/bin/systemctl";
  env.executablePath = platform::ExecutablePath();
  env.hasRoot = RealRootCheck;
  env.commandTimeoutMs = 15000;
  env.clock = platform::SystemClock();
  env.writeEvent = WriteSystemLog;
  return env;
}

bool ZelService_Install(const ServiceControlEnv& env) {
  const std::string unitPath = UnitPath(env);
  if (PathExists(unitPath)) return true;
  if (!RequireRoot(env, "-install")) return false;

  std::string unitText;
  if (!ServiceUnitText(env.executablePath, &unitText)) {
    printf("-install: the executable path cannot be written into a unit file; "
           "nothing was changed.\r\n");
    fflush(stdout);
    return false;
  }
  // ProtectSystem=strict leaves only the log directory writable, and a
  // directory named in ReadWritePaths must exist when the service starts.
  const std::string logDir =
      env.executablePath.substr(0, env.executablePath.rfind('/') + 1) + "log";
  if (mkdir(logDir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  if (!WriteFileAtomically(unitPath, unitText)) return false;

  if (RunSystemctl(env, {"daemon-reload"}) == 0 &&
      RunSystemctl(env, {"enable", kServiceUnitName}) == 0) {
    return true;
  }
  // Leave no unit behind that a second "-install" would take as installed.
  unlink(unitPath.c_str());
  RunSystemctl(env, {"daemon-reload"});
  return false;
}

bool ZelService_Uninstall(const ServiceControlEnv& env) {
  const std::string unitPath = UnitPath(env);
  if (!PathExists(unitPath)) return true;
  if (!RequireRoot(env, "-uninstall")) return false;

  // The stop request is sent without waiting for it; systemd finishes it
  // even after the unit file is gone.
  RunSystemctl(env, {"stop", "--no-block", kServiceUnitName});
  if (RunSystemctl(env, {"disable", kServiceUnitName}) != 0 ||
      unlink(unitPath.c_str()) != 0) {
    ReportEvent(env, "Service could not be deleted");
    return false;
  }
  // The unit is gone from disk; systemd forgets it at its next reload
  // whatever this one does.
  RunSystemctl(env, {"daemon-reload"});
  return true;
}

bool ZelService_Stop(const ServiceControlEnv& env) {
  platform::Clock* clock = env.clock;
  const uint32_t start = clock->TickCount();
  auto timeUp = [&] { return clock->TickCount() - start > kStopLimitMs; };

  ActiveState state;
  if (!QueryServiceState(env, &state)) return false;
  if (state == ActiveState::kStopped) return true;

  // A stop already under way is waited for, not requested again.
  while (state == ActiveState::kStopPending) {
    clock->SleepMs(kStopPollMs);
    if (!QueryServiceState(env, &state)) return false;
    if (state == ActiveState::kStopped) return true;
    if (timeUp()) return false;
  }

  if (!RequireRoot(env, "-stop")) return false;
  // systemd stops the units that depend on this one together with it.
  if (RunSystemctl(env, {"stop", "--no-block", kServiceUnitName}) != 0) return false;
  for (;;) {
    clock->SleepMs(kStopPollMs);
    if (!QueryServiceState(env, &state)) return false;
    if (state == ActiveState::kStopped) return true;
    if (timeUp()) return false;  // the stop request stays in force
  }
}

bool ZelService_Start(const ServiceControlEnv& env) {
  ReportEvent(env, "ZelService_Start enter.");
  // systemd names the notify socket of a Type=notify unit; without it this
  // process was not started by systemd.
  const char* notifySocket = getenv("NOTIFY_SOCKET");
  if (notifySocket == nullptr || notifySocket[0] == '\0') return false;
  const std::string socketName = notifySocket;

  ServiceRun& run = TheRun();
  {
    std::lock_guard<std::mutex> lock(run.mu);
    run.env = &env;
    run.mainEnded = false;
  }
  std::thread serviceMain;
  try {
    serviceMain = std::thread(ZelService_Main, std::ref(run), socketName.c_str());
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(run.mu);
    run.env = nullptr;
    return false;
  }

  bool stopForwarded = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(run.mu);
      if (run.mainEnded) break;
      if (!stopForwarded && StopRequested()) {
        stopForwarded = true;
        ControlLocked(run, kServiceControlStop);
      }
    }
    env.clock->SleepMs(kPollMs);
  }
  serviceMain.join();

  std::lock_guard<std::mutex> lock(run.mu);
  run.notify.Close();
  run.env = nullptr;
  return true;
}

void ZelService_Control(uint32_t controlCode) {
  ServiceRun& run = TheRun();
  std::lock_guard<std::mutex> lock(run.mu);
  ControlLocked(run, controlCode);
}

bool ZelService_Install() { return ZelService_Install(DefaultServiceControlEnv()); }
bool ZelService_Uninstall() { return ZelService_Uninstall(DefaultServiceControlEnv()); }
bool ZelService_Start() { return ZelService_Start(DefaultServiceControlEnv()); }
bool ZelService_Stop() { return ZelService_Stop(DefaultServiceControlEnv()); }
