#include "service/run.h"

#include <curl/curl.h>
#include <mysql.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/settings.h"
#include "cron/crontab.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/stop_flag.h"
#include "service/check.h"
#include "service/service_control.h"
#include "service/status_server.h"
#include "stat/db_lock_job.h"
#include "stat/domain_stat.h"
#include "stat/node_stat.h"
#include "stat/snapshot_job.h"
#include "store/registry.h"

const char kInstanceLockFile[] = "davoruv.lock";
uint32_t launcherPid = 0;

namespace {

// 1 while this process holds its one curl_global_init. Run body thread only.
int curlInitialised = 0;

constexpr size_t kArgumentCapacity = 128;  // characters, terminator included

extern "C" void OnStopSignal(int) { RaiseStop(); }

void WriteLaunchRefusal(const std::string& line) { g_log.Write(line); }

// Starts one job thread. A thread that cannot be made (a process or memory
// limit reached) must not end the process: the run goes on without that
// job, and the log says which one is missing.
template <typename Entry>
void StartJob(std::vector<std::thread>* jobs, const char* name, Entry entry, SharedState* shared) {
  try {
    jobs->emplace_back(entry, shared);
  } catch (const std::system_error& e) {
    g_log.Writef("error: cannot start the thread of %s (%s); running without it.", name,
                 e.what());
  }
}

// How long a job may go inside its cycle without progress (no statement
// finished, no node answered) before the systemd watchdog hears no more
// from the service: longer than a node request's and a login's time-outs
// and a slow statement; a job hung longer (a stuck database call, a lost
// wake-up) makes systemd restart the service. A long cycle that keeps
// making progress, a flush of a million pairs, keeps the pings going.
constexpr uint64_t kNoProgressLimitMs = 120000;

// True while every job makes progress.
bool JobsMakeProgress(const SharedState& shared, uint32_t now) {
  for (SharedState::JobIndex job :
       {SharedState::kNodeJob, SharedState::kDomainJob, SharedState::kSnapshotJob}) {
    if (shared.Stalled(job, now, kNoProgressLimitMs)) return false;
  }
  return true;
}

// The systemd watchdog's period from WATCHDOG_USEC (set by systemd when the
// unit has WatchdogSec=), in ms; 0 when there is none.
uint32_t WatchdogPeriodMs() {
  const char* usec = getenv("WATCHDOG_USEC");
  if (usec == nullptr) return 0;
  const int64_t ms = DecimalToInt64(usec) / 1000;
  return ms > 0 && ms <= UINT32_MAX ? static_cast<uint32_t>(ms) : 0;
}

// Waits for the stop request, telling systemd every half watchdog period
// that the service lives, but only while its jobs make progress.
void WaitForStop(const SharedState& shared) {
  platform::Clock* clock = platform::SystemClock();
  const uint32_t periodMs = WatchdogPeriodMs();
  uint32_t lastPing = clock->TickCount();
  while (!StopRequested()) {
    clock->SleepMs(100);
    const uint32_t now = clock->TickCount();
    if (periodMs == 0 || now - lastPing < periodMs / 2) continue;
    if (!JobsMakeProgress(shared, now)) continue;
    NotifyServiceManager("WATCHDOG=1");
    lastPing = now;
  }
}

// The statistics threads in their start order: domain bandwidth, then
// (100 ms later) node realtime and domain snapshot.
std::vector<std::thread> StartStatJobs(SharedState* shared) {
  std::vector<std::thread> jobs;
  StartJob(&jobs, "RunDomainStat", RunDomainJob, shared);
  shared->clock->SleepMs(100);
  StartJob(&jobs, "RunZelStat", RunNodeJob, shared);
  StartJob(&jobs, "RunDomainInsert", RunSnapshotJob, shared);
  return jobs;
}

// Runs the crontab, the jobs and the status listener with one registry of
// settings until the stop request, and waits for every thread it started.
void RunUntilStop(const Settings& settings) {
  SharedState registry(settings);
  // Who writes is settled before anything runs that writes or calls out;
  // a standby's crontab and jobs wait for the lock.
  const bool dbLock = settings.dbLockOn;
  if (dbLock) KeepDbLockAndReport(&registry);
  Crontab crontab(platform::SystemClock(), [&registry] { return registry.ActiveTerm() != 0; });
  crontab.Load(GetConfigPath(), settings);
  crontab.Start();

  std::vector<std::thread> workers = StartStatJobs(&registry);
  if (dbLock) StartJob(&workers, "RunDbLock", RunDbLock, &registry);

  // The operators' listener is optional and starts after the jobs, so that
  // under a thread limit the jobs have their threads first: a bad address
  // or no thread for it is logged and the service runs without it.
  status::StatusServer statusServer;
  statusServer.SetPageSettings(status::PageSettings{settings.pageNodes});
  const Status listening = statusServer.Start(settings.statusListen);
  if (!listening.ok()) {
    g_log.Writef("error: %s; running without it.", listening.message().c_str());
  } else if (statusServer.running()) {
    g_log.Writef("notice: status listener on %s, port %d.", settings.statusListen.c_str(),
                 statusServer.port());
  }

  WaitForStop(registry);

  // Every worker polls stopFlag and its requests carry time-outs: wait for
  // them, so none can touch libcurl or the log after the teardown below, and
  // a second instance cannot start while they still write.
  crontab.Join();
  for (std::thread& worker : workers) worker.join();
  // Only now: a standby takes over once nothing here writes any more.
  if (dbLock) registry.ReleaseDbLock();
  statusServer.Stop();
}

}  // namespace

void InstallSignalHandlers() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);

  struct sigaction stop = {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
}

int RunBody() {
  const std::string logDir = GetProgramDir() + "log/";
  // A failure shows when the lock is taken.
  mkdir(logDir.c_str(), 0755);
  platform::InstanceLock instance(logDir + kInstanceLockFile);
  // The log is not open yet, so the first instance's log stays untouched;
  // the console says why nothing happened.
  switch (instance.TryAcquire()) {
    case platform::InstanceLock::Result::kAcquired:
      break;
    case platform::InstanceLock::Result::kHeldElsewhere:
      printf("DavOruvService has existed!\r\n");
      fflush(stdout);
      return kRunRefused;
    case platform::InstanceLock::Result::kFailed:
      printf("DavOruvService: the single-instance lock cannot be taken: %s\r\n",
             instance.error().c_str());
      fflush(stdout);
      return kRunNoLock;
  }

  g_log.Open(logDir);
  g_log.WriteWide(u"notice: DavOruvService setup!");
  // Each node request and database connection holds a descriptor.
  platform::RaiseDescriptorLimit();
  platform::SetLaunchReporter(WriteLaunchRefusal);
  if (curlInitialised == 0) {
    curl_global_init(CURL_GLOBAL_ALL);
    curlInitialised = 1;
  }
  RunUntilStop(LoadSettings(GetConfigPath()));
  instance.Release();
  if (curlInitialised == 1) {
    curl_global_cleanup();
    curlInitialised = 0;
  }
  mysql_library_end();
  g_log.WriteWide(u"notice: DavOruvService exit!");
  g_log.Close();
  return RestartRequested() ? kServiceRunRestart : kServiceRunStopped;
}

int ServiceMain(int argc, char** argv) {
  serviceRunBody = RunBody;
  if (argc < 2) return RunBody() == kRunNoLock ? kExitFailure : kExitOk;
  char argument[kArgumentCapacity];
  CopyField(argument, argv[1]);

  // "-start" is the unit's main process: systemd restarts a failed start
  // only when it sees a failure.
  if (strcasecmp(argument, "-start") == 0) return RunUnderSystemd() ? kExitOk : kExitFailure;
  // Tests the configuration, the database and the nodes; writes nothing and
  // takes no lock, so it may run beside the service.
  if (strcasecmp(argument, "-check") == 0) return check::RunCheck(GetConfigPath(), stdout);
  struct Switch {
    const char* name;
    bool (*operation)();
  };
  static const Switch kSwitches[] = {
      {"-install", InstallService},
      {"-uninstall", UninstallService},
      {"-stop", StopService},
  };
  for (const Switch& s : kSwitches) {
    if (strcasecmp(argument, s.name) == 0) {
      s.operation();
      return kExitOk;
    }
  }

  unsigned long pid = 0;
  if (sscanf(argument, "pid=%lu", &pid) == 1) launcherPid = static_cast<uint32_t>(pid);
  platform::DetachFromConsole();
  RunBody();
  return kExitOk;
}
