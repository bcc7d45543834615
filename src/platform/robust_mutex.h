// Process-shared, robust mutexes for the allocator of a managed segment.
//
// A managed segment keeps its allocator's state (the tree of free blocks)
// behind one mutex and its index of named objects behind a recursive one.
// When a process dies while it holds either, the state it was changing may
// be half-written. These mutexes hand the lock of a dead holder on (the
// next locker gets it, as with every robust mutex) but then mark themselves
// broken: that locker and every later one get SegmentBroken instead of the
// lock, so nobody works on a structure that may be inconsistent. Used as
// `RobustMutexFamily` in place of Boost's mutex family.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

#include <pthread.h>

namespace platform {

// The segment's allocator lost a holder mid-operation; nothing in the
// segment may be allocated or freed any more.
class SegmentBroken : public std::exception {
 public:
  const char* what() const noexcept override {
    return "a process died while it was allocating in the shared memory segment";
  }
};

class RobustSegmentMutex {
 public:
  explicit RobustSegmentMutex(bool recursive = false);
  ~RobustSegmentMutex();
  RobustSegmentMutex(const RobustSegmentMutex&) = delete;
  RobustSegmentMutex& operator=(const RobustSegmentMutex&) = delete;

  // Throws SegmentBroken (without holding the lock) once a holder died.
  void lock();
  bool try_lock();
  template <class TimePoint>
  bool timed_lock(const TimePoint&) {
    lock();
    return true;
  }
  void unlock() noexcept;

  bool broken() const noexcept { return broken_.load(std::memory_order_acquire) != 0; }

  // The recursive mutex this thread locked last (null before any): lets a
  // segment's user find the index lock of the segment it just looked into.
  static const RobustSegmentMutex* last_recursive() noexcept;

 private:
  // Finishes a lock attempt that returned `rc` (0 or EOWNERDEAD).
  void taken(int rc);

  pthread_mutex_t mutex_;
  std::atomic<std::uint32_t> broken_{0};
  std::uint32_t recursive_;
};

class RobustSegmentRecursiveMutex : public RobustSegmentMutex {
 public:
  RobustSegmentRecursiveMutex() : RobustSegmentMutex(true) {}
};

struct RobustMutexFamily {
  using mutex_type = RobustSegmentMutex;
  using recursive_mutex_type = RobustSegmentRecursiveMutex;
};

}  // namespace platform
