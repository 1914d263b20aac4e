// The system service integration on Linux, where systemd manages services.
//
// "-install" writes and enables the unit DavOruvService.service, "-uninstall"
// stops, disables and removes it, "-stop" stops it and waits at most 1000 ms
// for it to end. "-start" is the unit's main process: RunUnderSystemd acts
// as the control dispatcher and runs the service main on a thread of its
// own; the service main reports start pending, running and stopped to
// systemd over the notify socket (Type=notify) and runs the run body in
// between; the dispatcher turns the stop request (SIGTERM, which the
// process's signal handler turns into stopFlag) into the stop-pending report.
// The few event texts go to the system log under the name "DavOruvService".
//
// Every systemctl run is a child process bounded in time, so a machine
// without a running systemd makes the operations fail with false instead of
// hanging. Nothing is printed, apart from a console error when an operation
// that changes the service lacks root rights.
//
// Threads: Install, Uninstall and Stop run on the caller's thread.
// RunUnderSystemd must be called from the main thread; HandleServiceControl
// may be called from any thread while RunUnderSystemd runs.
// Lifetime: the clock of a ServiceControlEnv must outlive the call using it.
#ifndef DAVORUV_SERVICE_SERVICE_CONTROL_H_
#define DAVORUV_SERVICE_SERVICE_CONTROL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "service/run_codes.h"

extern const char kServiceName[];      // "DavOruvService"
extern const char kServiceUnitName[];  // "DavOruvService.service"

// The run body of a service run. The command-line dispatch sets it before
// any mode runs; the service main calls it (nothing runs while it is null).
// It returns kServiceRunStopped after a run that ended on a stop request,
// kServiceRunRestart after one that ended on a restart request (the process
// then ends in failure, so systemd starts it again); anything else means it
// refused to run (another instance holds the lock).
using ServiceRunBody = int (*)();
extern ServiceRunBody serviceRunBody;

// Control codes accepted by HandleServiceControl.
constexpr uint32_t kServiceControlStop = 1;
constexpr uint32_t kServiceControlPause = 2;
constexpr uint32_t kServiceControlContinue = 3;
constexpr uint32_t kServiceControlInterrogate = 4;
constexpr uint32_t kServiceControlShutdown = 5;

// Where the operations find systemd and the executable; tests point it at a
// temporary unit directory and a stand-in systemctl.
struct ServiceControlEnv {
  std::string unitDir;         // directory of the unit file, no trailing '/'
  std::string systemctl;       // path of the systemctl program
  // The command that makes the service's system user (its name is added).
  std::vector<std::string> addUser;
  std::string executablePath;  // absolute path of the service executable
  bool (*hasRoot)();           // true when this process may change services
  uint32_t commandTimeoutMs;   // limit for one systemctl run; then it is killed
  platform::Clock* clock;      // time limit and waits of the stop sequence
  // Writes one text to the system log at a syslog(3) priority.
  void (*writeEvent)(int priority, const char* text);
};

// /etc/systemd/system, /usr/bin/systemctl, this executable, geteuid() == 0,
// 15 s per systemctl run, the system clock and syslog(3).
ServiceControlEnv DefaultServiceControlEnv();

// True when the unit exists afterwards (an existing unit is left as it is).
bool InstallService(const ServiceControlEnv& env);
// True when the unit is absent afterwards or was removed.
bool UninstallService(const ServiceControlEnv& env);
// True when the dispatcher ran and returned normally; false at once when the
// process was not started by systemd (no NOTIFY_SOCKET), and false when the
// run body refused to run or ended on a restart request, so that the
// process ends in failure and systemd starts it again (Restart=on-failure).
// Under it the stall watchdog restarts the service by such an ending.
bool RunUnderSystemd(const ServiceControlEnv& env);
// True when the service ended up stopped within the time limit.
bool StopService(const ServiceControlEnv& env);

// Sends lines (newline-separated assignments such as "WATCHDOG=1") over the
// notify socket of the running service; nothing when no service run is
// reporting to systemd (a console run). Any thread.
void NotifyServiceManager(const char* lines);

// The control handler: stop reports stop pending and raises stopFlag,
// shutdown reports stopped and raises it, pause reports paused, continue
// running, interrogate nothing; any other code writes "Bad service request".
void HandleServiceControl(uint32_t controlCode);

// The same operations with DefaultServiceControlEnv().
bool InstallService();
bool UninstallService();
bool RunUnderSystemd();
bool StopService();

#endif  // DAVORUV_SERVICE_SERVICE_CONTROL_H_
