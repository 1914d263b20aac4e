// The process-wide stop request. Raised once (by a signal handler or the
// service stop), never lowered; polled by the run loop and every worker.
#ifndef DAVORUV_PLATFORM_STOP_FLAG_H_
#define DAVORUV_PLATFORM_STOP_FLAG_H_

#include <atomic>

extern std::atomic<bool> stopFlag;

inline bool StopRequested() { return stopFlag.load(std::memory_order_acquire); }
// Safe to call from a signal handler: the atomic is lock-free.
inline void RaiseStop() { stopFlag.store(true, std::memory_order_release); }

#endif  // DAVORUV_PLATFORM_STOP_FLAG_H_
