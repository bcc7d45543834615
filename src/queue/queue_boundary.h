// What the routines of the task queue and of the pool share at the
// boundary: the queue argument, and the texts of the queue side's failures.
#pragma once

#include "binding/errors.h"
#include "binding/handles.h"
#include "queue/QueueHandle.h"

namespace queue_routines {

constexpr const char* kUnavailableMsg = "The task queue is no longer available.";
constexpr const char* kFailureMsg = "Task queue operation failed: %s\n";
constexpr const char* kBrokenMsg =
    "The task queue is broken: a process died while it was allocating in the queue's shared "
    "memory, which may be inconsistent. Destroy the queue; its name can then be used again.";
constexpr const char* kNoRoomDetail = "the shared memory segment has no room left";
constexpr const char* kTooLongMsg =
    "Payloads longer than 2147483647 bytes cannot be passed through a task queue.";

// The queue side's failures; ShutdownException passes on (each routine has
// its own answer to it).
constexpr norb::Failure kQueueFailure{kFailureMsg, nullptr, kBrokenMsg, kNoRoomDetail, nullptr};
// The same for the calls that need a live queue: a handle whose queue is
// gone or shut down raises kUnavailableMsg.
constexpr norb::Failure kLiveQueueFailure{kFailureMsg, nullptr, kBrokenMsg, kNoRoomDetail,
                                          kUnavailableMsg};

template <class F>
auto native(F&& call) -> decltype(call()) {
  return norb::native(kQueueFailure, call);
}

template <class F>
auto on_live_queue(F&& call) -> decltype(call()) {
  return norb::native(kLiveQueueFailure, call);
}

// Whether a routine takes the handle of a broken queue.
enum class Broken {
  refused,  // the task-queue routines refuse it with kBrokenMsg
  taken,    // the pool's: what they store meets the broken allocator
};

// The task queue behind `value`: refuses what is not a live task queue
// handle with the handle texts, and a broken queue as `broken` says.
inline queue::QueueHandle* queue_arg(SEXP value, Broken broken = Broken::refused) {
  auto* q = norb::unwrap<queue::QueueHandle>(value, norb::Kind::queue);
  if (broken == Broken::refused && q->broken()) throw norb::RError(kBrokenMsg);
  return q;
}

}  // namespace queue_routines
