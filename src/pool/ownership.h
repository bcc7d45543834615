// Pools and their handles belong to the process that made them. A forked
// child (parallel's mcparallel() and mclapply(), a forked worker) holds a
// copy of every pool and handle of its parent, and of the native objects
// behind them: used there, they would take the parent's results off its
// queue. Every routine of the pool that takes a task queue refuses one
// that another process made, and so do the R functions of the pool's
// verbs (R/ownership.R), with an error of class norbIPC_foreign_process.
#pragma once

#include "binding/r.h"
#include "platform/process.h"
#include "queue/QueueHandle.h"

namespace pool {

// True when `self` (the pool's c(process id, start time)) is this
// process.
bool own(SEXP self) noexcept;

// Raises the R error of class norbIPC_foreign_process for an object that
// the process `maker` made (through norb::r_safe: call it inside a
// routine's boundary).
[[noreturn]] void refuse_foreign(const platform::ProcessIdentity& maker);

// `object` (a queue handle, a sessions record) when this process made it;
// else the error of refuse_foreign.
template <class T>
T* own_object(T* object) {
  if (object->maker() != platform::this_process()) refuse_foreign(object->maker());
  return object;
}

inline queue::QueueHandle* own_queue(queue::QueueHandle* q) { return own_object(q); }

}  // namespace pool

extern "C" {
// TRUE when `self` (a pool's c(process id, start time)) is this process.
SEXP pool_owned(SEXP self);
}
