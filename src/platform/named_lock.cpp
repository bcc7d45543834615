#include "platform/named_lock.h"

#include <cerrno>

namespace platform {

namespace {

constexpr std::uint32_t kLockMark = 0x514c434bu;

void init_mutex(void* memory) {
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc != 0) throw os_error(rc);
  rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (rc == 0) rc = pthread_mutex_init(static_cast<pthread_mutex_t*>(memory), &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) throw os_error(rc);
}

}  // namespace

NamedLock::NamedLock(Creation mode, const std::string& name)
    : object_(mode, name, kLockMark, sizeof(pthread_mutex_t), init_mutex) {}

void NamedLock::lock() {
  int rc = pthread_mutex_lock(mutex());
  if (rc == EOWNERDEAD) {
    // The previous holder died: the lock is ours now.
    rc = pthread_mutex_consistent(mutex());
  }
  if (rc != 0) throw os_error(rc);
}

void NamedLock::unlock() noexcept { pthread_mutex_unlock(mutex()); }

}  // namespace platform
