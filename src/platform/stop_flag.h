// The process-wide stop request. Raised once (by a signal handler, the
// service stop or a restart request), never lowered; polled by the run loop
// and every worker.
//
// A restart request is a stop that asks the supervisor for a new process:
// the stall watchdog makes it when the service runs under systemd (set once,
// before the jobs start, by the service start), so the run ends with a
// failure status and the unit's Restart= starts the service again; no
// root rights are needed for that. Elsewhere the watchdog launches
// restart.sh instead.
#ifndef DAVORUV_PLATFORM_STOP_FLAG_H_
#define DAVORUV_PLATFORM_STOP_FLAG_H_

#include <atomic>

extern std::atomic<bool> stopFlag;
extern std::atomic<bool> restartFlag;
extern std::atomic<bool> supervisorRestarts;

inline bool StopRequested() { return stopFlag.load(std::memory_order_acquire); }
// Safe to call from a signal handler: the atomic is lock-free.
inline void RaiseStop() { stopFlag.store(true, std::memory_order_release); }

// Set when a supervisor starts the process again after it ends in failure.
inline void SetSupervisorRestarts(bool restarts) {
  supervisorRestarts.store(restarts, std::memory_order_release);
}
inline bool SupervisorRestarts() { return supervisorRestarts.load(std::memory_order_acquire); }

// Ends the run as a stop does, and marks it for a restart.
inline void RequestRestart() {
  restartFlag.store(true, std::memory_order_release);
  RaiseStop();
}
inline bool RestartRequested() { return restartFlag.load(std::memory_order_acquire); }

#endif  // DAVORUV_PLATFORM_STOP_FLAG_H_
