// KemLock: the service's one lock type, a plain mutual-exclusion lock that
// its holder does not re-enter, annotated for the thread-safety analysis.
// KemLockGuard holds it for a scope. lock/unlock keep it usable with the
// standard guards. KemCondVar waits on a KemLock, so what a waiter reads
// stays under the analysis: no plain std::mutex is needed anywhere.
//
// Thread safety: any thread. Lifetime: must outlive every holder.
#ifndef DAVORUV_PLATFORM_KEM_LOCK_H_
#define DAVORUV_PLATFORM_KEM_LOCK_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace nsKemUtil {

class CAPABILITY("mutex") KemLock {
 public:
  KemLock() = default;
  KemLock(const KemLock&) = delete;
  KemLock& operator=(const KemLock&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY KemLockGuard {
 public:
  explicit KemLockGuard(KemLock* lock) ACQUIRE(lock) : lock_(lock) { lock_->Lock(); }
  ~KemLockGuard() RELEASE() { lock_->Unlock(); }
  KemLockGuard(const KemLockGuard&) = delete;
  KemLockGuard& operator=(const KemLockGuard&) = delete;

 private:
  KemLock* const lock_;
};

// A condition variable over a KemLock: Wait releases the lock while it
// sleeps and holds it again when it returns (also on a spurious wake-up, so
// callers wait in a loop on their condition).
class KemCondVar {
 public:
  KemCondVar() = default;
  KemCondVar(const KemCondVar&) = delete;
  KemCondVar& operator=(const KemCondVar&) = delete;

  void Wait(KemLock* lock) REQUIRES(lock) { cv_.wait(*lock); }
  // As Wait, but returns false once deadline has passed without a signal.
  bool WaitUntil(KemLock* lock, std::chrono::steady_clock::time_point deadline) REQUIRES(lock) {
    return cv_.wait_until(*lock, deadline) == std::cv_status::no_timeout;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace nsKemUtil

#endif  // DAVORUV_PLATFORM_KEM_LOCK_H_
