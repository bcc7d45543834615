// Fault injection for the crash tests: a process can arm one point at which
// it kills itself with SIGKILL, so a test can end a peer exactly while it
// holds a lock or is inside an operation. Unarmed, a point costs one
// relaxed load.
#pragma once

#include <atomic>

namespace platform {

enum class Fault : int {
  none = 0,
  allocator_lock,  // right after taking the segment allocator's lock
  queue_lock,      // right after taking a task queue's lock
  dequeue,         // inside dequeue, after a task was taken under the lock
  return_result,   // inside return_result, before the result is queued
};

extern std::atomic<int> armed_fault;

// Kills this process when `point` is armed.
void fault_hit() noexcept;

inline void fault_point(Fault point) noexcept {
  if (armed_fault.load(std::memory_order_relaxed) == static_cast<int>(point)) fault_hit();
}

}  // namespace platform
