// The worker pool's .Call routines.
#pragma once

#include "binding/r.h"
#include "pool/chunks.h"

extern "C" {
SEXP pool_submit(SEXP queue, SEXP tasks);
SEXP pool_collect(SEXP queue, SEXP seconds);
SEXP pool_cancel(SEXP queue, SEXP ids);
SEXP pool_reap(SEXP queue);
// Sends the task signal to the workers running the tasks `ids`; gives the
// ids signalled.
SEXP pool_interrupt(SEXP queue, SEXP ids);
SEXP pool_held(SEXP queue);
SEXP pool_set_env(SEXP queue, SEXP object);
SEXP pool_relay_send(SEXP queue, SEXP object);
SEXP pool_serve(SEXP queue, SEXP handler, SEXP caller, SEXP state, SEXP master_pid, SEXP master_start);
// In a worker, for the R code of the running task: interrupts may come
// from now on (`grace`: the grace period in seconds, or NULL); the deadline
// of element `element` (`seconds` <= 0 disarms it); the causes of the
// interrupt taken (cleared with `take`: the grace period ends).
SEXP pool_task_accept(SEXP grace);
SEXP pool_task_deadline(SEXP seconds, SEXP element);
SEXP pool_interrupt_cause(SEXP take);
SEXP pool_worker_init(SEXP master_pid);
// Forks a worker (pool::fork_worker) that calls child() and ends, its
// output appended to `log` (NULL: discarded); gives c(pid, start time) of
// the child.
SEXP pool_fork(SEXP child, SEXP log);
// In a forked worker: ends it at once (pool::end_forked_worker).
SEXP pool_end_worker();
// Starts an Rscript worker (pool::start_worker); gives c(pid, start time).
SEXP pool_spawn(SEXP program, SEXP args, SEXP overrides, SEXP log);
// c(pid, start time) of a process.
SEXP pool_process(SEXP pid);
// For each child, whether it has ended (reaping it); `starts` (or NULL)
// tells a child reaped by someone else from a new process of its id.
SEXP pool_reap_children(SEXP pids, SEXP starts);
// For each process id and start time, whether that process runs.
SEXP pool_processes_alive(SEXP pids, SEXP starts);
SEXP pool_kill_workers(SEXP pids, SEXP starts);
// Removes the queue `name` left by a master that ended (queue::remove_abandoned):
// c("removed", the spill directory its record named, or ""), c("served", "")
// while its master runs, c("none", "") when there is no such queue.
SEXP pool_remove_abandoned(SEXP name);
SEXP pool_cores();
SEXP pool_self();
// The bytes the pool would carry for `object` (shared vectors as
// references), as a raw vector: for R code that moves objects between
// processes of this machine itself.
SEXP pool_serialize(SEXP object);
SEXP pool_interrupts();
SEXP pool_env_digest(SEXP object, SEXP hook);
SEXP pool_weak_ref(SEXP key);
SEXP pool_weak_key(SEXP ref);
// The status record (status_routines.cpp).
SEXP pool_status_create(SEXP name, SEXP max_tasks, SEXP max_memory);
SEXP pool_status_destroy(SEXP handle, SEXP name);
SEXP pool_status_read(SEXP handle);
SEXP pool_counter_start(SEXP handle, SEXP index);
SEXP pool_counter_value(SEXP handle, SEXP counter);
SEXP pool_counter_end(SEXP handle, SEXP counter);
SEXP pool_worker_join(SEXP name);
SEXP pool_worker_leave();
SEXP pool_worker_waiting(SEXP on);
SEXP pool_worker_done(SEXP task);
SEXP pool_element_done(SEXP counter);
SEXP pool_worker_arrive(SEXP counter, SEXP n);
SEXP pool_log_open(SEXP path);
SEXP pool_write_fd(SEXP fd, SEXP bytes);
SEXP pool_engine_window_open();
SEXP pool_engine_window_close();
}
