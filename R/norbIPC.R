#' norbIPC: inter-process synchronisation and task queues for R
#'
#' Named objects shared by the R processes of one machine: [mutex]es,
#' recursive mutexes ([rmutex]), counting [semaphore]s and
#' [message_queue]s, and a shared-memory [task_queue] through which a
#' master hands serialized tasks to worker processes ([queue_worker()]).
#'
#' Named objects live until their destroy function removes the name;
#' handles are released explicitly or by the garbage collector. Every wait
#' takes an optional time-out and is ended by an interrupt; [with_lock()]
#' holds a lock for the time of an expression, [unique_name()] gives names
#' nobody else uses, and [queue_remove()] cleans up after a dead master.
#'
#' @useDynLib norbIPC, .registration = TRUE, .fixes = "C_"
#' @keywords internal
"_PACKAGE"

.onLoad <- function(libname, pkgname) {
  # The classes of shared vectors, before any can be made or unserialized.
  .Call(C_share_register)
}
