// The spine of the process: command-line dispatch and the run body.
//
// DESIGN: main() installs the signal handlers before any thread exists, then
// ServiceMain picks a mode from the first argument. Every running mode ends in
// ZelService_Run, which takes the single-instance lock, opens the log,
// initialises libcurl, starts the crontab and the statistics workers, polls
// stopFlag every 100 ms, and on stop joins every worker before it tears down
// libcurl and closes the log, so no worker can touch either after teardown.
//
// Threads: the run body runs on the main thread (console and detached modes)
// or on the service thread; SIGTERM/SIGINT only raise stopFlag.
#ifndef DAVORUV_SERVICE_RUN_H_
#define DAVORUV_SERVICE_RUN_H_

#include <cstdint>

// Name of the host-wide single-instance lock.
extern const char kInstanceMutexName[];

// The number n of an argument pid=n; kept for information only.
extern uint32_t launcherPid;

// Ignores SIGPIPE (a node closing its socket must not end the process) and
// routes SIGTERM and SIGINT to stopFlag. Call before any thread starts.
void InstallSignalHandlers();

// Returns 0 when another instance runs, 1 after a normal stop.
int ZelService_Run();

// Command-line dispatch; always returns 0.
int ServiceMain(int argc, char** argv);

#endif  // DAVORUV_SERVICE_RUN_H_
