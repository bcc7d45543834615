// The routines of one asynchronous call (call.cpp).
#pragma once

#include "binding/r.h"

extern "C" {
// Queues one task and records its id (`id`, and `key` as a string) in the
// environment `handle`; gives the id, or integer(0) when the queue is full.
SEXP pool_call_submit(SEXP queue, SEXP task, SEXP handle);
// Waits at most `seconds` (after a short spin; none for 0) until the entry
// of the handle's `key` has come, taking in every result that comes into
// the pool's tables (list(store, relays, discard, pool)); TRUE once it has,
// moved into the handle's `entry`.
SEXP pool_call_wait(SEXP queue, SEXP handle, SEXP seconds, SEXP tables);
// In a worker: fun(args) under the calling handlers given.
SEXP pool_call_run(SEXP fun, SEXP args, SEXP handlers);
// A call's handle (see .call_submit).
SEXP pool_call_handle(SEXP pool, SEXP f, SEXP task);
// 1 when a worker holds the task `id`, 0 otherwise.
SEXP pool_call_state(SEXP queue, SEXP id);
SEXP pool_call_cache(SEXP f, SEXP value);
SEXP pool_call_cached(SEXP ref, SEXP f);
// The quick call: queues f(args) on `pool` when f is the function last
// submitted, without globals, and the workers hold its environment, and
// gives its handle, or with `wait` > 0 list(value) when the value came
// within that many seconds with nothing to show; NULL when the call must
// go the R way (.call_submit).
SEXP pool_call_quick(SEXP pool, SEXP f, SEXP args, SEXP wait);
// list(value) of a call's handle whose value comes within `seconds`, has
// nothing to show and is no error; NULL otherwise (pool_value's R way).
SEXP pool_call_take(SEXP x, SEXP seconds);
// In a worker: what the serve loop's own run of calls needs (call_worker.cpp).
SEXP pool_fcall_setup(SEXP state, SEXP worker, SEXP fns);
}

namespace pool::call {
// Whether the serve loop runs the decoded task itself: a call for the
// environment this worker holds, set up by pool_fcall_setup.
bool takes(SEXP task);
// Runs it, in a top-level context; gives its result, as .worker_run_fcall.
SEXP run(int id, SEXP task);
}
