// KemLock: a plain mutual-exclusion lock, not re-entered by its holder.
// Lock/Unlock for explicit use; lock/unlock so std::lock_guard works too.
//
// Thread safety: any thread. Lifetime: must outlive every holder.
#ifndef DAVORUV_STORE_KEM_LOCK_H_
#define DAVORUV_STORE_KEM_LOCK_H_

#include <mutex>

namespace nsKemUtil {

class KemLock {
 public:
  KemLock() = default;
  KemLock(const KemLock&) = delete;
  KemLock& operator=(const KemLock&) = delete;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  std::mutex mu_;
};

}  // namespace nsKemUtil

#endif  // DAVORUV_STORE_KEM_LOCK_H_
