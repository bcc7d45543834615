#include "platform/shared_mutex.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <new>

#include <time.h>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/named_lock.h"

namespace platform {

namespace {

constexpr std::uint32_t kMutexMark = 0x4e4d5458u;           // "NMTX"
constexpr std::uint32_t kRecursiveMutexMark = 0x4e524d58u;  // "NRMX"

// Shared (not process-private) futex operations: the word lives in memory
// mapped by several processes.
void futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected) {
  // EINTR and EAGAIN both mean "look at the word again", as does a spurious
  // wake-up; the caller loops.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT, expected, nullptr,
          nullptr, 0);
}

// As futex_wait, for at most `ns` nanoseconds.
void futex_wait_for(std::atomic<std::uint32_t>* word, std::uint32_t expected, std::int64_t ns) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT, expected, &ts, nullptr,
          0);
}

std::int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A wait of `seconds` as nanoseconds, capped so that a deadline never
// overflows.
std::int64_t wait_ns(double seconds) {
  const double capped = seconds > 1e9 ? 1e9 : seconds;
  return static_cast<std::int64_t>(capped * 1e9);
}

void futex_wake_one(std::atomic<std::uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "the futex word must be a plain 32-bit word");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "lock-free atomics needed");

// Raises the failure of a lock call: 0 and EOWNERDEAD mean it was taken.
void require_taken(int rc) {
  if (rc == 0 || rc == EOWNERDEAD) return;
  if (rc == EAGAIN) throw os_error(rc, "the recursive mutex is locked too many times");
  throw os_error(rc);
}

pid_t thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

}  // namespace

// ---------------------------------------------------------------------------
// The plain mutex. The word is 0 (unlocked), 1 (locked, nobody waits) or 2
// (locked, waiters may sleep on the word).

struct SharedMutex::Record {
  std::atomic<std::uint32_t> state;
};

SharedMutex::SharedMutex(Creation mode, const std::string& name)
    : object_(new SharedObject(mode, name, kMutexMark, sizeof(Record),
                               [](void* at) { new (at) Record{{0}}; })),
      record_(static_cast<Record*>(object_->record())) {}

SharedMutex::~SharedMutex() = default;

bool SharedMutex::try_lock() {
  std::uint32_t expected = 0;
  return record_->state.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                                std::memory_order_relaxed);
}

void SharedMutex::lock() {
  std::atomic<std::uint32_t>& state = record_->state;
  std::uint32_t seen = 0;
  if (state.compare_exchange_strong(seen, 1, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
    return;
  }
  // From here on the word says "waiters" whenever we hold or wait, so the
  // unlocker knows to wake someone.
  if (seen != 2) seen = state.exchange(2, std::memory_order_acquire);
  while (seen != 0) {
    futex_wait(&state, 2);
    seen = state.exchange(2, std::memory_order_acquire);
  }
}

bool SharedMutex::try_lock_for(double seconds) {
  if (try_lock()) return true;
  if (!(seconds > 0)) return false;
  std::atomic<std::uint32_t>& state = record_->state;
  const std::int64_t deadline = monotonic_ns() + wait_ns(seconds);
  // As in lock: a waiter keeps the word at 2. A waiter that gives up leaves
  // it there; the next unlock then makes one wake-up call too many.
  std::uint32_t seen = state.exchange(2, std::memory_order_acquire);
  while (seen != 0) {
    const std::int64_t left = deadline - monotonic_ns();
    if (left <= 0) return false;
    futex_wait_for(&state, 2, left);
    seen = state.exchange(2, std::memory_order_acquire);
  }
  return true;
}

void SharedMutex::unlock() {
  // An exchange, not a decrement: unlocking an unlocked mutex leaves it
  // unlocked, and two unlocks racing each other both end at 0.
  if (record_->state.exchange(0, std::memory_order_release) == 2) {
    futex_wake_one(&record_->state);
  }
}

bool SharedMutex::remove(const std::string& name) noexcept {
  return SharedObject::remove_if_kind(name, kMutexMark);
}

// ---------------------------------------------------------------------------
// The recursive mutex: a process-shared, robust, recursive pthread mutex.
// Beside it the record keeps the holder's thread id and the nesting count,
// written only by the holder, so a view can tell whether its own thread holds
// the mutex when it is closed.

struct SharedRecursiveMutex::Record {
  pthread_mutex_t mutex;
  std::atomic<pid_t> holder;
  std::uint32_t count;
};

SharedRecursiveMutex::SharedRecursiveMutex(Creation mode, const std::string& name)
    : object_(new SharedObject(mode, name, kRecursiveMutexMark, sizeof(Record),
                               [](void* at) {
                                 auto* rec = new (at) Record;
                                 rec->holder.store(0);
                                 rec->count = 0;
                                 init_robust_mutex(&rec->mutex, PTHREAD_MUTEX_RECURSIVE);
                               })),
      record_(static_cast<Record*>(object_->record())) {}

SharedRecursiveMutex::~SharedRecursiveMutex() {
  if (held_by_caller()) {
    // Unmapping would leave the thread's robust list pointing at nothing;
    // the kernel still needs the entry to hand the mutex on when we exit.
    object_.release();
  }
}

bool SharedRecursiveMutex::held_by_caller() const noexcept {
  return record_->holder.load(std::memory_order_relaxed) == thread_id();
}

// Bookkeeping after a successful lock (rc 0 or EOWNERDEAD).
void SharedRecursiveMutex::taken(int rc) {
  if (rc == EOWNERDEAD) {
    // The previous holder ended while holding it: take it as a free mutex.
    pthread_mutex_consistent(&record_->mutex);
    record_->count = 0;
  }
  if (record_->count == 0) record_->holder.store(thread_id(), std::memory_order_relaxed);
  ++record_->count;
}

void SharedRecursiveMutex::lock() {
  int rc;
  do {
    rc = pthread_mutex_lock(&record_->mutex);
  } while (rc == EINTR);
  require_taken(rc);
  taken(rc);
}

bool SharedRecursiveMutex::try_lock() {
  int rc;
  do {
    rc = pthread_mutex_trylock(&record_->mutex);
  } while (rc == EINTR);
  if (rc == EBUSY) return false;
  require_taken(rc);
  taken(rc);
  return true;
}

bool SharedRecursiveMutex::try_lock_for(double seconds) {
  if (!(seconds > 0)) return try_lock();
  // The robust mutex waits against the wall clock.
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const std::int64_t at = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec +
                          wait_ns(seconds);
  ts.tv_sec = static_cast<time_t>(at / 1000000000);
  ts.tv_nsec = static_cast<long>(at % 1000000000);
  int rc;
  do {
    rc = pthread_mutex_timedlock(&record_->mutex, &ts);
  } while (rc == EINTR);
  if (rc == ETIMEDOUT) return false;
  require_taken(rc);
  taken(rc);
  return true;
}

void SharedRecursiveMutex::unlock() {
  // Decide before anything changes: only the holder may unlock.
  if (!held_by_caller()) {
    throw os_error(EPERM, "the recursive mutex is not held by this process");
  }
  const std::uint32_t count = record_->count;
  if (count == 1) {
    record_->holder.store(0, std::memory_order_relaxed);
    record_->count = 0;
  } else {
    record_->count = count - 1;
  }
  const int rc = pthread_mutex_unlock(&record_->mutex);
  if (rc != 0) {
    // Not reached while the bookkeeping agrees with the mutex; put it back.
    record_->count = count;
    record_->holder.store(thread_id(), std::memory_order_relaxed);
    throw os_error(rc);
  }
}

bool SharedRecursiveMutex::remove(const std::string& name) noexcept {
  return SharedObject::remove_if_kind(name, kRecursiveMutexMark);
}

}  // namespace platform
