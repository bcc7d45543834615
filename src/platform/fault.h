// Fault injection for the crash tests: a process can arm one point at which
// it kills itself with SIGKILL, so a test can end a peer exactly while it
// holds a lock or is inside an operation. Unarmed, a point costs one
// relaxed load. The points exist only in the build the test suite installs
// (NORBIPC_TESTING defined); everywhere else they compile to nothing.
#pragma once

#include <atomic>

namespace platform {

enum class Fault : int {
  none = 0,
  allocator_lock,  // right after taking the segment allocator's lock
  queue_lock,      // right after taking a task queue's lock
  dequeue,         // inside dequeue, after a task was taken under the lock
  return_result,   // inside return_result, before the result is queued
  index_lock,      // right after taking the segment index's lock (lookups)
  r_object,        // not a kill: the next task or result object R makes
                   // fails as an allocation would (fires once)
  draft,           // a shared record or segment built whole, before it is
                   // put under its name
};

#ifdef NORBIPC_TESTING

extern std::atomic<int> armed_fault;

// Disarms `point` and returns true when it was armed (for the points that
// do not kill).
inline bool fault_take(Fault point) noexcept {
  int expected = static_cast<int>(point);
  return armed_fault.compare_exchange_strong(expected, 0, std::memory_order_relaxed);
}

// Kills this process when `point` is armed.
void fault_hit() noexcept;

inline void fault_point(Fault point) noexcept {
  if (armed_fault.load(std::memory_order_relaxed) == static_cast<int>(point)) fault_hit();
}

#else

inline bool fault_take(Fault) noexcept { return false; }
inline void fault_point(Fault) noexcept {}

#endif

}  // namespace platform
