// The routines of one call (call.cpp) and of the pool's store
// (store_routines.h).
#pragma once

#include "binding/r.h"
#include "pool/store_routines.h"

extern "C" {
// Queues one task; its id goes into `slot` (an integer(1) of the caller's
// own). TRUE, or FALSE when the queue is full.
SEXP pool_call_submit(SEXP queue, SEXP task, SEXP slot);
// Waits at most `seconds` (after a short spin; none for 0) until the entry
// of task `id` has come, taking every result that comes into the store's
// tables (list(results, relays, discard)). Gives list(entry = the entry,
// which leaves the store with its relayed objects, or NULL; took = how many
// batches were taken off the queue).
SEXP pool_call_wait(SEXP queue, SEXP id, SEXP seconds, SEXP tables);
// Takes every result that came into the tables, waiting at most `seconds`
// until one of `ids` has its entry (NULL: until any result comes). Gives
// list(stored = the ids of the entries stored, took =).
SEXP pool_results_take(SEXP queue, SEXP seconds, SEXP tables, SEXP ids);
// In a worker: fun(args...) in the call `runner` (withCallingHandlers(NULL,
// ...): the call goes in place of NULL), in a top-level context.
SEXP pool_call_run(SEXP fun, SEXP args, SEXP seed, SEXP runner);
// 1 when a worker holds the task `id`, 0 otherwise.
SEXP pool_call_state(SEXP queue, SEXP id);
SEXP pool_call_cache(SEXP f, SEXP value);
SEXP pool_call_cached(SEXP ref, SEXP f, SEXP held);
SEXP pool_call_handle(SEXP pool, SEXP f, SEXP task);
}
