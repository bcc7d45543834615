// The .Call routines of the named objects, exported under their own names.
#pragma once

#include "binding/r.h"

extern "C" {

SEXP ipc_sem_create(SEXP name, SEXP initial_count);
SEXP ipc_sem_open(SEXP name);
SEXP ipc_sem_get(SEXP name, SEXP initial_count);
SEXP ipc_sem_release(SEXP handle);
SEXP ipc_sem_destroy(SEXP name);
SEXP ipc_sem_wait(SEXP handle);
SEXP ipc_sem_wait_try(SEXP handle);
SEXP ipc_sem_post(SEXP handle);

SEXP ipc_mutex_create(SEXP name);
SEXP ipc_mutex_open(SEXP name);
SEXP ipc_mutex_get(SEXP name);
SEXP ipc_mutex_release(SEXP handle);
SEXP ipc_mutex_destroy(SEXP name);
SEXP ipc_mutex_lock(SEXP handle);
SEXP ipc_mutex_lock_try(SEXP handle);
SEXP ipc_mutex_unlock(SEXP handle);

SEXP ipc_rmutex_create(SEXP name);
SEXP ipc_rmutex_open(SEXP name);
SEXP ipc_rmutex_get(SEXP name);
SEXP ipc_rmutex_release(SEXP handle);
SEXP ipc_rmutex_destroy(SEXP name);
SEXP ipc_rmutex_lock(SEXP handle);
SEXP ipc_rmutex_lock_try(SEXP handle);
SEXP ipc_rmutex_unlock(SEXP handle);

SEXP ipc_mqueue_create(SEXP name, SEXP max_msgs, SEXP max_size);
SEXP ipc_mqueue_open(SEXP name);
SEXP ipc_mqueue_get(SEXP name, SEXP max_msgs, SEXP max_size);
SEXP ipc_mqueue_release(SEXP handle);
SEXP ipc_mqueue_destroy(SEXP name);
SEXP ipc_mqueue_send(SEXP queue, SEXP message, SEXP priority);
SEXP ipc_mqueue_send_try(SEXP queue, SEXP message, SEXP priority);
SEXP ipc_mqueue_receive(SEXP queue);
SEXP ipc_mqueue_receive_try(SEXP queue);
SEXP ipc_mqueue_get_max_msgs(SEXP queue);
SEXP ipc_mqueue_get_num_msgs(SEXP queue);
SEXP ipc_mqueue_get_max_size(SEXP queue);

// Waits of at most a given time, and the routines that carry R objects
// through message queues.
SEXP ipc_mutex_lock_timed(SEXP handle, SEXP seconds);
SEXP ipc_rmutex_lock_timed(SEXP handle, SEXP seconds);
SEXP ipc_sem_wait_timed(SEXP handle, SEXP seconds);
SEXP ipc_mqueue_send_timed(SEXP queue, SEXP message, SEXP priority, SEXP seconds);
SEXP ipc_mqueue_receive_timed(SEXP queue, SEXP seconds);
SEXP ipc_mqueue_send_object_timed(SEXP queue, SEXP object, SEXP priority, SEXP seconds);
SEXP ipc_mqueue_receive_object_timed(SEXP queue, SEXP seconds);

// The names unique_name() gives: their random part, and the check that one
// is free.
SEXP ipc_name_token();
SEXP ipc_name_claim(SEXP name);

}  // extern "C"
