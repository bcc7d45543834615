// Deadlines of elements in a process that is not a pool worker (a mirai
// daemon running a map's chunk): the worker's task window, opened and
// closed around one chunk, so that the chunk runner's per-element
// deadlines (pool_task_deadline) interrupt an element that passes its
// time-out. Such a process never kills itself: an element stuck in native
// code runs on.
#include "pool/pool_routines.h"

#include "binding/wait.h"
#include "platform/task_signals.h"

namespace {
// The window's task id; no other process sends this process task signals.
constexpr std::int32_t kChunkTask = 1;
}  // namespace

SEXP pool_engine_window_open() {
  const bool ok = platform::install_task_signals();
  if (ok) {
    platform::set_task_grace(1e9);
    platform::task_begin(kChunkTask, nullptr);
    platform::task_accept();
  }
  return Rf_ScalarLogical(ok ? TRUE : FALSE);
}

SEXP pool_engine_window_close() {
  platform::task_end();
  norb::drop_interrupt();
  return R_NilValue;
}
