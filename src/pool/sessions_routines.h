// The routines of the sessions record (sessions.h).
#pragma once

#include "binding/r.h"

extern "C" {
// The master: makes the record `name` for its queue `pool` with `flags`
// (1: named, 2: under the budget) and `workers`, and links the queue's
// submissions to it.
SEXP pool_sessions_create(SEXP name, SEXP pool, SEXP flags, SEXP queue, SEXP workers);
// Another session: opens the record `name` (refusing one that is not this
// user's); NULL when there is none.
SEXP pool_sessions_open(SEXP name);
// list(owner = c(pid, start), pool =, flags =, stopped =, workers =).
SEXP pool_sessions_info(SEXP handle);
// Lists this session's queue (and links its submissions to the record):
// list(the slot's index or -1 when every slot is taken, the queue of the
// ended session whose slot it took or "").
SEXP pool_sessions_list(SEXP handle, SEXP queue, SEXP queue_name);
SEXP pool_sessions_unlist(SEXP handle, SEXP index, SEXP queue);
// The names of the queues of sessions that ended (their slots are freed).
SEXP pool_sessions_sweep(SEXP handle);
// Marks the pool stopped, wakes every waiter and releases the handle.
SEXP pool_sessions_stop(SEXP handle);
SEXP pool_sessions_release(SEXP handle);
SEXP pool_sessions_remove(SEXP name);
// The worker: joins the record `name`; its flags, or NULL when there is
// none.
SEXP pool_sessions_join(SEXP name);
// The queue name of the session whose task the worker runs ("" for the
// master's).
SEXP pool_session_current();
// This process's effective user id (the names of named pools carry it).
SEXP pool_sessions_uid();
// Opens the status record `name` of another session's pool, to read.
SEXP pool_sessions_status(SEXP name);
}
