// KemLock: the service's one lock type, a plain mutual-exclusion lock that
// its holder does not re-enter, annotated for the thread-safety analysis.
// KemLockGuard holds it for a scope. lock/unlock keep it usable with the
// standard guards.
//
// Thread safety: any thread. Lifetime: must outlive every holder.
#ifndef DAVORUV_PLATFORM_KEM_LOCK_H_
#define DAVORUV_PLATFORM_KEM_LOCK_H_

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

}  // namespace nsKemUtil

#endif  // DAVORUV_PLATFORM_KEM_LOCK_H_
