// How the pool's routines reach the task queue: the queue argument (a
// broken queue is taken too: the pool's own operations meet the broken
// segment where they store a payload) and the queue side's failures as R
// errors, a queue shut down or gone refused too. A queue handle that
// another process made (the copy a forked child holds) is refused with the
// error of class norbIPC_foreign_process (ownership.h).
#pragma once

#include "binding/r.h"
#include "pool/ownership.h"
#include "binding/serialize.h"
#include "queue/QueueHandle.h"
#include "queue/queue_boundary.h"

namespace pool {

inline queue::QueueHandle* queue_arg(SEXP value) {
  return own_queue(queue_routines::queue_arg(value, queue_routines::Broken::taken));
}

// How the pool's payloads travel through the queue `h` (serialize.h).
inline norb::Route payload_route(const queue::QueueHandle& h) {
  return norb::Route{h.name(), static_cast<std::size_t>(h.file_threshold())};
}

template <class F>
auto native(F&& call) -> decltype(call()) {
  return queue_routines::on_live_queue(call);
}

}  // namespace pool
