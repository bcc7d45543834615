// Routines of the named objects that wait at most a given time, and the
// routines that carry R objects through message queues.
#pragma once

#include "binding/r.h"

extern "C" {

SEXP ipc_mutex_lock_timed(SEXP handle, SEXP seconds);
SEXP ipc_rmutex_lock_timed(SEXP handle, SEXP seconds);
SEXP ipc_sem_wait_timed(SEXP handle, SEXP seconds);
SEXP ipc_mqueue_send_timed(SEXP queue, SEXP message, SEXP priority, SEXP seconds);
SEXP ipc_mqueue_receive_timed(SEXP queue, SEXP seconds);
SEXP ipc_mqueue_send_object_timed(SEXP queue, SEXP object, SEXP priority, SEXP seconds);
SEXP ipc_mqueue_receive_object_timed(SEXP queue, SEXP seconds);

}  // extern "C"
