#include "service/service_control.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/stop_flag.h"
#include "service/notify_socket.h"
#include "service/unit_file.h"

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
// How often the dispatcher looks for the stop request.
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
// systemctl

int RunSystemctl(const ServiceControlEnv& env, std::vector<std::string> args,
                 std::string* out = nullptr) {
  args.insert(args.begin(), {env.systemctl, "--no-pager", "--no-ask-password"});
  return platform::RunProgram(args, env.commandTimeoutMs, out);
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

// The service's system user: made when missing (adduser --system leaves an
// existing system user as it is). False when that fails.
bool EnsureServiceUser(const ServiceControlEnv& env) {
  std::vector<std::string> args = env.addUser;
  args.push_back(kServiceUser);
  return platform::RunProgram(args, env.commandTimeoutMs, nullptr) == 0;
}

// What a service run as root left behind becomes the service user's: the
// log directory and what lies in it (not followed into anything it links
// to); the configuration, which holds the database password, becomes
// readable by its group and no one else.
void GiveToServiceUser(const std::string& programDir) {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwnam_r(kServiceUser, &entry, buf, sizeof(buf), &found) != 0 || found == nullptr) return;
  const std::string logDir = programDir + "log";
  lchown(logDir.c_str(), found->pw_uid, found->pw_gid);
  if (DIR* dir = opendir(logDir.c_str())) {
    while (const dirent* e = readdir(dir)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      lchown((logDir + "/" + e->d_name).c_str(), found->pw_uid, found->pw_gid);
    }
    closedir(dir);
  }
  const std::string config = programDir + "config/davoruv.ini";
  struct stat st;
  if (lstat(config.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      lchown(config.c_str(), static_cast<uid_t>(-1), found->pw_gid) == 0) {
    chmod(config.c_str(), 0640);
  }
}

bool RequireRoot(const ServiceControlEnv& env, const char* operation) {
  if (env.hasRoot()) return true;
  printf("%s: changing the system service needs root rights; nothing was changed.\r\n",
         operation);
  fflush(stdout);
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

struct ServiceRun {
  platform::Mutex mu;
  ServiceState state GUARDED_BY(mu) = ServiceState::kStopped;
  bool mainEnded GUARDED_BY(mu) = false;
  bool bodyRefused GUARDED_BY(mu) = false;
  NotifySocket notify GUARDED_BY(mu);
  // Set under mu while a run lasts; the service main reads it unlocked, as
  // the dispatcher clears it only after joining that thread.
  const ServiceControlEnv* env = nullptr;
};

ServiceRun& TheRun() {
  static ServiceRun run;
  return run;
}

void ReportStatusLocked(ServiceRun& run) REQUIRES(run.mu) {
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

void ControlLocked(ServiceRun& run, uint32_t controlCode) REQUIRES(run.mu) {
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
  platform::MutexLock lock(&run.mu);
  run.state = state;
  ReportStatusLocked(run);
}

// The service main: runs on its own thread while the dispatcher waits.
void RunServiceThread(ServiceRun& run, const char* notifySocket) {
  {
    platform::MutexLock lock(&run.mu);
    run.state = ServiceState::kStartPending;
    if (!run.notify.Connect(notifySocket)) {
      ReportEvent(*run.env, "Handler not installed");
      run.mainEnded = true;
      return;
    }
    ReportStatusLocked(run);
  }
  SetStatus(run, ServiceState::kRunning);
  const bool refused = serviceRunBody != nullptr && serviceRunBody() != kServiceRunStopped;
  {
    platform::MutexLock lock(&run.mu);
    run.bodyRefused = refused;
    run.state = ServiceState::kStopped;
    ReportStatusLocked(run);
    run.mainEnded = true;
  }
  ReportDebug(*run.env, "Service stopped");
}

bool RealRootCheck() { return geteuid() == 0; }

}  // namespace

ServiceControlEnv DefaultServiceControlEnv() {
  ServiceControlEnv env;
  env.unitDir = "/etc/systemd/system";
  env.systemctl = "/usr/bin/systemctl";
  env.addUser = {"/usr/sbin/adduser", "--system",   "--group", "--home",
                 "/nonexistent",      "--no-create-home", "--quiet"};
  env.executablePath = platform::ExecutablePath();
  env.hasRoot = RealRootCheck;
  env.commandTimeoutMs = 15000;
  env.clock = platform::SystemClock();
  env.writeEvent = WriteSystemLog;
  return env;
}

bool InstallService(const ServiceControlEnv& env) {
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
  if (!EnsureServiceUser(env)) {
    printf("-install: the system user %s cannot be made; nothing was changed.\r\n",
           kServiceUser);
    fflush(stdout);
    return false;
  }
  // ProtectSystem=strict leaves only the log directory writable, and a
  // directory named in ReadWritePaths must exist when the service starts.
  const std::string programDir = env.executablePath.substr(0, env.executablePath.rfind('/') + 1);
  if (mkdir((programDir + "log").c_str(), 0750) != 0 && errno != EEXIST) return false;
  GiveToServiceUser(programDir);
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

bool UninstallService(const ServiceControlEnv& env) {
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

bool StopService(const ServiceControlEnv& env) {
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

bool RunUnderSystemd(const ServiceControlEnv& env) {
  ReportEvent(env, "ZelService_Start enter.");
  // systemd names the notify socket of a Type=notify unit; without it this
  // process was not started by systemd.
  const char* notifySocket = getenv("NOTIFY_SOCKET");
  if (notifySocket == nullptr || notifySocket[0] == '\0') return false;
  const std::string socketName = notifySocket;
  // systemd starts the service again after it ends in failure.
  SetSupervisorRestarts(true);

  ServiceRun& run = TheRun();
  {
    platform::MutexLock lock(&run.mu);
    run.env = &env;
    run.mainEnded = false;
    run.bodyRefused = false;
  }
  std::thread serviceMain;
  try {
    serviceMain = std::thread(RunServiceThread, std::ref(run), socketName.c_str());
  } catch (const std::system_error&) {
    platform::MutexLock lock(&run.mu);
    run.env = nullptr;
    return false;
  }

  bool stopForwarded = false;
  for (;;) {
    {
      platform::MutexLock lock(&run.mu);
      if (run.mainEnded) break;
      // A stop raised by a stop or shutdown control has been reported
      // already: forwarding it would report "Stop pending" after "Stopped".
      if (!stopForwarded && StopRequested()) {
        stopForwarded = true;
        if (run.state != ServiceState::kStopPending && run.state != ServiceState::kStopped) {
          ControlLocked(run, kServiceControlStop);
        }
      }
    }
    env.clock->SleepMs(kPollMs);
  }
  serviceMain.join();

  platform::MutexLock lock(&run.mu);
  run.notify.Close();
  run.env = nullptr;
  return !run.bodyRefused;
}

void NotifyServiceManager(const char* lines) {
  ServiceRun& run = TheRun();
  platform::MutexLock lock(&run.mu);
  if (run.env != nullptr && !run.mainEnded) run.notify.Send(lines);
}

void HandleServiceControl(uint32_t controlCode) {
  ServiceRun& run = TheRun();
  platform::MutexLock lock(&run.mu);
  ControlLocked(run, controlCode);
}

bool InstallService() { return InstallService(DefaultServiceControlEnv()); }
bool UninstallService() { return UninstallService(DefaultServiceControlEnv()); }
bool RunUnderSystemd() { return RunUnderSystemd(DefaultServiceControlEnv()); }
bool StopService() { return StopService(DefaultServiceControlEnv()); }
