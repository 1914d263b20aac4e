#include "service/run.h"

#include <curl/curl.h>
#include <mysql.h>
#include <signal.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "config/config.h"
#include "cron/dav_oruv.h"
#include "log/zel_log.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/stop_flag.h"
#include "service/service_control.h"
#include "stat/domain_stat.h"
#include "stat/node_stat.h"
#include "stat/snapshot_job.h"
#include "store/registry.h"

const char kInstanceMutexName[] = "DavOruvMutex-exist20150206124623";
uint32_t launcherPid = 0;

namespace {

// 1 while this process holds its one curl_global_init. Run body thread only.
int curlInitialised = 0;

constexpr size_t kArgumentCapacity = 128;  // characters, terminator included

extern "C" void OnStopSignal(int) { RaiseStop(); }

// Built before main: the one registry, which loads the configuration for
// every command (the run body loads it again before the jobs start). g_cdn
// is constant-initialised to null, so this assignment is never undone.
class DavOruvInit {
 public:
  DavOruvInit() { g_cdn = new VidERO(); }  // lives until the process ends
};
DavOruvInit davOruvInit;

// The statistics threads in their start order: domain bandwidth, then
// (100 ms later) node realtime and domain snapshot.
std::vector<std::thread> StartStatJobs(VidERO* cdn) {
  std::vector<std::thread> jobs;
  jobs.emplace_back(RunDomainStat, cdn);
  cdn->clock->SleepMs(100);
  jobs.emplace_back(RunZelStat, cdn);
  jobs.emplace_back(RunDomainInsert, cdn);
  return jobs;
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

int ZelService_Run() {
  platform::InstanceLock instance(kInstanceMutexName);
  if (!instance.TryAcquire()) {
    // The log is not open yet, so the first instance's log stays untouched;
    // the console says why nothing happened.
    printf("DavOruvService has existed!\r\n");
    fflush(stdout);
    return 0;
  }

  g_log.Open(GetProgramDir() + "log/");
  g_log.WriteWide(u"notice: DavOruvService setup!");
  if (curlInitialised == 0) {
    curl_global_init(CURL_GLOBAL_ALL);
    curlInitialised = 1;
  }
  DavOruv crontab;
  crontab.Load();
  crontab.Start();

  std::vector<std::thread> workers;
  if (g_cdn != nullptr) {
    g_cdn->LoadConfig(GetConfigPath());
    workers = StartStatJobs(g_cdn);
  }

  platform::Clock* clock = platform::SystemClock();
  while (!StopRequested()) clock->SleepMs(100);

  // Every worker polls stopFlag and its requests carry time-outs: wait for
  // them, so none can touch libcurl or the log after the teardown below, and
  // a second instance cannot start while they still write.
  crontab.Join();
  for (std::thread& worker : workers) worker.join();
  instance.Release();
  if (curlInitialised == 1) {
    curl_global_cleanup();
    curlInitialised = 0;
  }
  mysql_library_end();
  g_log.WriteWide(u"notice: DavOruvService exit!");
  g_log.Close();
  return 1;
}

int ServiceMain(int argc, char** argv) {
  serviceRunBody = ZelService_Run;
  if (argc < 2) {
    ZelService_Run();
    return 0;
  }
  char argument[kArgumentCapacity];
  CopyField(argument, argv[1]);

  struct Switch {
    const char* name;
    bool (*operation)();
  };
  static const Switch kSwitches[] = {
      {"-install", ZelService_Install},
      {"-uninstall", ZelService_Uninstall},
      {"-start", ZelService_Start},
      {"-stop", ZelService_Stop},
  };
  for (const Switch& s : kSwitches) {
    if (strcasecmp(argument, s.name) == 0) {
      s.operation();
      return 0;
    }
  }

  unsigned long pid = 0;
  if (sscanf(argument, "pid=%lu", &pid) == 1) launcherPid = static_cast<uint32_t>(pid);
  platform::DetachFromConsole();
  ZelService_Run();
  return 0;
}
