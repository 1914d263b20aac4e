// Mutex: the service's one lock type, a plain mutual-exclusion lock that
// its holder does not re-enter, annotated for the thread-safety analysis.
// MutexLock holds it for a scope. lock/unlock keep it usable with the
// standard guards. CondVar waits on a Mutex, so what a waiter reads
// stays under the analysis: no plain std::mutex is needed anywhere.
//
// Thread safety: any thread. Lifetime: must outlive every holder.
#ifndef DAVORUV_PLATFORM_MUTEX_H_
#define DAVORUV_PLATFORM_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace platform {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* lock) ACQUIRE(lock) : lock_(lock) { lock_->Lock(); }
  ~MutexLock() RELEASE() { lock_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const lock_;
};

// A condition variable over a Mutex: Wait releases the lock while it
// sleeps and holds it again when it returns (also on a spurious wake-up, so
// callers wait in a loop on their condition).
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex* lock) REQUIRES(lock) { cv_.wait(*lock); }
  // As Wait, but returns false once deadline has passed without a signal.
  bool WaitUntil(Mutex* lock, std::chrono::steady_clock::time_point deadline) REQUIRES(lock) {
    return cv_.wait_until(*lock, deadline) == std::cv_status::no_timeout;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace platform

#endif  // DAVORUV_PLATFORM_MUTEX_H_
