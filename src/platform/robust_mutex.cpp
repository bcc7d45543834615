/*
 * Locks and unlocks pthread mutexes that refuse every lock once a holder has died: both lock calls
 * look at the broken mark first, then hand the pthread result to one shared step that may set the
 * mark.
 */
#include "platform/robust_mutex.h"

#include <cerrno>

#include "platform/fault.h"
#include "platform/named_lock.h"

namespace platform {

namespace {

thread_local const RobustSegmentMutex* last_recursive_locked = nullptr;

}  // namespace

const RobustSegmentMutex* RobustSegmentMutex::last_recursive() noexcept {
  return last_recursive_locked;
}

RobustSegmentMutex::RobustSegmentMutex(bool recursive) : recursive_(recursive ? 1 : 0) {
  init_robust_mutex(&mutex_, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_DEFAULT);
}

RobustSegmentMutex::~RobustSegmentMutex() = default;

void RobustSegmentMutex::taken(int rc) {
  if (rc == EOWNERDEAD) {
    // The holder died mid-operation: keep the mutex usable (so every later
    // locker sees the mark instead of ENOTRECOVERABLE) but refuse the lock.
    broken_.store(1, std::memory_order_release);
    pthread_mutex_consistent(&mutex_);
  } else if (rc != 0) {
    throw SegmentBroken();
  }
  // Looked at again with the mutex held, because another locker may have set the mark while this
  // one waited. The EOWNERDEAD case above ends here too, so the mutex is released before the
  // throw.
  if (broken()) {
    pthread_mutex_unlock(&mutex_);
    throw SegmentBroken();
  }
  fault_point(recursive_ != 0 ? Fault::index_lock : Fault::allocator_lock);
}

void RobustSegmentMutex::lock() {
  // Recorded before any check, so last_recursive() names this mutex even when the attempt throws
  // or finds it busy.
  if (recursive_ != 0) last_recursive_locked = this;
  if (broken()) throw SegmentBroken();
  int rc;
  do {
    rc = pthread_mutex_lock(&mutex_);
  } while (rc == EINTR);
  taken(rc);
}

bool RobustSegmentMutex::try_lock() {
  if (recursive_ != 0) last_recursive_locked = this;
  if (broken()) throw SegmentBroken();
  const int rc = pthread_mutex_trylock(&mutex_);
  if (rc == EBUSY) return false;
  taken(rc);
  return true;
}

void RobustSegmentMutex::unlock() noexcept { pthread_mutex_unlock(&mutex_); }

}  // namespace platform
