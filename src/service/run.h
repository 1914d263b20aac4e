// The spine of the process: command-line dispatch and the run body.
//
// DESIGN: main() installs the signal handlers before any thread exists, then
// ServiceMain picks a mode from the first argument. Every running mode ends in
// RunBody, which takes the single-instance lock (a file beside the
// log, so each program directory has its own), opens the log,
// initialises libcurl, starts the crontab and the statistics workers, polls
// stopFlag every 100 ms, and on stop joins every worker before it tears down
// libcurl and closes the log, so no worker can touch either after teardown.
//
// Threads: the run body runs on the main thread (console and detached modes)
// or on the service thread; SIGTERM/SIGINT only raise stopFlag.
#ifndef DAVORUV_SERVICE_RUN_H_
#define DAVORUV_SERVICE_RUN_H_

#include <cstdint>

#include "service/run_codes.h"

// The single-instance lock file, in the log directory <program dir>log/.
extern const char kInstanceLockFile[];

// The number n of an argument pid=n; kept for information only.
extern uint32_t launcherPid;

// Ignores SIGPIPE (a node closing its socket must not end the process) and
// routes SIGTERM and SIGINT to stopFlag. Call before any thread starts.
void InstallSignalHandlers();

// kServiceRunStopped, kServiceRunRestart (the stall watchdog asked for a
// restart), or kRunRefused / kRunNoLock (the console says why).
int RunBody();

// Command-line dispatch; returns the process's exit status: 0, except 1 when
// the service run ("-start") did not run its body or ended in failure, or
// when a console run could not take its lock at all (a second console
// instance stays a success, as it always was).
int ServiceMain(int argc, char** argv);

#endif  // DAVORUV_SERVICE_RUN_H_
