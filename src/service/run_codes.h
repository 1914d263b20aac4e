// The process's run codes in one place: what the run body reports to the
// service main, and the exit statuses of the command-line modes (systemd
// and operators' scripts read these).
//
// Thread safety: constants; any thread.
// Lifetime: static.
#ifndef DAVORUV_SERVICE_RUN_CODES_H_
#define DAVORUV_SERVICE_RUN_CODES_H_

// What the run body (RunBody) returns.
constexpr int kRunRefused = 0;          // another instance holds the lock
constexpr int kServiceRunStopped = 1;   // ran, and ended on a stop request
constexpr int kRunNoLock = 2;           // the lock could not be taken at all
constexpr int kServiceRunRestart = 3;   // ran, and ended on a restart request

// Exit statuses of the process.
constexpr int kExitOk = 0;
// Any mode but -check: the run did not run its body or ended in failure.
constexpr int kExitFailure = 1;
// -check: the configuration or the database is not usable.
constexpr int kExitConfig = 1;
// -check: some open node is not usable.
constexpr int kExitNodes = 2;

#endif  // DAVORUV_SERVICE_RUN_CODES_H_
