// How the task-queue routines (and the pool's) turn the queue side's
// native failures into R error texts.
#pragma once

#include <boost/interprocess/exceptions.hpp>

#include "binding/errors.h"
#include "platform/os_error.h"
#include "platform/robust_mutex.h"
#include "queue/QueueFullException.h"
#include "queue/ShutdownException.h"

namespace queue_routines {

constexpr const char* kUnavailableMsg = "The task queue is no longer available.";
constexpr const char* kFailureMsg = "Task queue operation failed: %s\n";
constexpr const char* kBrokenMsg =
    "The task queue is broken: a process died while it was allocating in the queue's shared "
    "memory, which may be inconsistent. Destroy the queue; its name can then be used again.";

// Runs a queue-side call, turning its native failures into R error texts.
// ShutdownException passes through: each routine has its own answer to it.
template <class F>
auto native(F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const queue::QueueFullException& e) {
    throw norb::RError(e.what());
  } catch (const platform::SegmentBroken&) {
    throw norb::RError(kBrokenMsg);
  } catch (const boost::interprocess::bad_alloc&) {
    throw norb::RError(norb::format_message(kFailureMsg, "the shared memory segment has no room left"));
  } catch (const boost::interprocess::interprocess_exception& e) {
    throw norb::RError(norb::format_message(kFailureMsg, e.what()));
  } catch (const platform::os_error& e) {
    throw norb::RError(norb::format_message(kFailureMsg, e.what()));
  }
}

// As native, for the calls that need a live queue: a handle whose queue is
// gone raises kUnavailableMsg.
template <class F>
auto on_live_queue(F&& call) -> decltype(call()) {
  try {
    return queue_routines::native(call);
  } catch (const queue::ShutdownException&) {
    throw norb::RError(kUnavailableMsg);
  }
}

}  // namespace queue_routines
