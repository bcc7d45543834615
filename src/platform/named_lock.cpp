/*
 * Keeps a robust mutex in shared memory, so that a lock left by a dead process passes to the next
 * locker.
 */
#include "platform/named_lock.h"

#include <cerrno>

#include "platform/fault.h"

namespace platform {

namespace {

constexpr std::uint32_t kLockMark = 0x514c434bu;

}  // namespace

void init_robust_mutex(pthread_mutex_t* mutex, int type) {
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc != 0) throw os_error(rc);
  rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  // Each step runs only while rc is 0, so the first error outlives the destroy and is thrown.
  if (rc == 0) rc = pthread_mutexattr_settype(&attr, type);
  if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (rc == 0) rc = pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) throw os_error(rc);
}

NamedLock::NamedLock(Creation mode, const std::string& name)
    : object_(mode, name, kLockMark, sizeof(pthread_mutex_t), [](void* memory) {
        init_robust_mutex(static_cast<pthread_mutex_t*>(memory), PTHREAD_MUTEX_DEFAULT);
      }) {}

void NamedLock::lock() {
  int rc = pthread_mutex_lock(mutex());
  // Without the consistent call, the next unlock would make the mutex permanently unusable.
  if (rc == EOWNERDEAD) {
    // The previous holder died: the lock is ours now.
    rc = pthread_mutex_consistent(mutex());
  }
  if (rc != 0) throw os_error(rc);
  // The lock is held here, so an armed kill leaves the next locker EOWNERDEAD.
  fault_point(Fault::queue_lock);
}

void NamedLock::unlock() noexcept { pthread_mutex_unlock(mutex()); }

}  // namespace platform
