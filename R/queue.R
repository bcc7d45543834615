# The shared-memory task queue: thin wrappers over the native routines, plus
# the standard worker loop and the removal of an abandoned queue.

#' @include wait.R
NULL

#' Shared-memory task queues
#'
#' A master process enqueues serialized tasks; worker processes dequeue
#' them, compute, and return results, which the master collects. Payloads
#' larger than `file_threshold` bytes travel through spill files under
#' `tmp_dir`.
#'
#' The master makes the queue with `queue_create()`, sets an optional
#' environment (delivered to each worker once per change, with the first
#' task it takes after it) with `queue_setEnvironment()`, adds tasks with
#' `queue_enqueue()`, and collects results with `queue_waitResult()` or
#' `queue_checkResult()`, reading each with `queue_getResultData()` and
#' freeing it with `queue_discardResult()`. `queue_shutdown()` wakes every
#' waiting worker; `queue_destroy()` removes the queue, its kernel objects
#' and its spill files.
#'
#' A worker opens the queue with `queue_open()` and loops over
#' `queue_dequeue()`, `queue_getTaskData()`, `queue_getTaskEnv()` and
#' `queue_returnResult()`, or runs [queue_worker()].
#'
#' The queue's segment, semaphores and lock are owner-only (mode 0600), and
#' `queue_open()` gives `NULL` for a queue one of whose objects another
#' user owns or is open to group or others (see the section Owner-only
#' objects of [mutex]); [queue_remove()] leaves such a queue alone. Spill
#' files are written owner-only and one that another user owns or that is
#' open to others is refused on reading.
#'
#' @param name The queue's name, shared by every process of the user on the
#'   machine. See [unique_name()].
#' @param tmp_dir The directory of the spill files (created, mode 0700, when
#'   missing).
#' @param shm_size The size of the shared segment in bytes (default 64 MiB).
#' @param queue_length The number of task slots (default 256).
#' @param file_threshold The largest payload kept in the segment, in bytes
#'   (default 64 KiB).
#' @param q A task queue handle.
#' @param data A RAW vector (a serialized task, environment or result).
#' @param obj,task,res A task object (from `queue_dequeue()`) or a result
#'   object (from `queue_waitResult()` or `queue_checkResult()`).
#' @param timeout `NULL` (the default) to wait as long as it takes, or the
#'   most seconds to wait. An interrupt (Ctrl-C) ends the wait either way,
#'   having taken nothing.
#' @return `queue_create()` and `queue_open()` give a handle of class
#'   `norbIPC_task_queue`, or `NULL` when the queue cannot be made or
#'   opened. `queue_enqueue()` gives the task's id (ids count from 1000).
#'   `queue_dequeue()` gives a task object (class `norbIPC_task`), or `NULL`
#'   once the queue is shut down or when `timeout` ran out.
#'   `queue_waitResult()` gives a result object, or `NULL` when no task is
#'   outstanding or `timeout` ran out; `queue_checkResult()` gives one
#'   without waiting, or `NULL`. `queue_getTaskData()`,
#'   `queue_getTaskEnv()` (`NULL` when the environment did not change) and
#'   `queue_getResultData()` give RAW vectors, `queue_getId()` the id.
#'   `queue_returnResult()` gives `FALSE` when the queue was shut down.
#'   `queue_fork()` gives -1 and `queue_canFork()` 0: workers are separate
#'   processes started by the caller.
#' @seealso [queue_worker()], [queue_remove()]
#' @examples
#' name <- unique_name("example")
#' q <- queue_create(name, tempfile("spill_"))
#' queue_setEnvironment(q, serialize(function(x) x^2, NULL))
#' id <- queue_enqueue(q, serialize(3, NULL))
#' # The worker's side, here in the same process:
#' w <- queue_open(name)
#' task <- queue_dequeue(w, timeout = 1)
#' f <- unserialize(queue_getTaskEnv(w, task))
#' queue_returnResult(w, task, serialize(f(unserialize(queue_getTaskData(w, task))), NULL))
#' queue_release(w)
#' # The master collects the result.
#' r <- queue_waitResult(q, timeout = 1)
#' queue_getId(q, r) == id
#' unserialize(queue_getResultData(q, r))
#' queue_discardResult(q, r)
#' queue_shutdown(q)
#' queue_destroy(q)
#' @name task_queue
NULL

#' @rdname task_queue
#' @export
queue_create <- function(name, tmp_dir, shm_size = NULL, queue_length = NULL,
                         file_threshold = NULL) {
  if (is.character(tmp_dir)) tmp_dir <- path.expand(tmp_dir)
  h <- .Call(C_create, name, tmp_dir, shm_size, queue_length, file_threshold)
  .handle_named(h, name)
}
#' @rdname task_queue
#' @export
queue_open <- function(name) {
  h <- .Call(C_open, name)
  .handle_named(h, name)
}
#' @rdname task_queue
#' @export
queue_shutdown <- function(q) .Call(C_shutdown, q)
#' @rdname task_queue
#' @export
queue_release <- function(q) .Call(C_release, q)
#' @rdname task_queue
#' @export
queue_destroy <- function(q) .Call(C_destroy, q)
#' @rdname task_queue
#' @export
queue_enqueue <- function(q, data) .Call(C_enqueue, q, data)
#' @rdname task_queue
#' @export
# The task-queue waits give FALSE for a slice without an answer, and NULL
# for a queue shut down or (waitResult) a queue with no task outstanding.
queue_dequeue <- .wait_timed("C_dequeueTimed", alist(q = ), pending = FALSE,
                            value = quote(if (is.logical(got)) NULL else got))
#' @rdname task_queue
#' @export
queue_getId <- function(q, obj) .Call(C_getId, q, obj)
#' @rdname task_queue
#' @export
queue_getTaskData <- function(q, task) .Call(C_getTaskData, q, task)
#' @rdname task_queue
#' @export
queue_getTaskEnv <- function(q, task) .Call(C_getTaskEnv, q, task)
#' @rdname task_queue
#' @export
queue_returnResult <- function(q, task, data) .Call(C_returnResult, q, task, data)
#' @rdname task_queue
#' @export
queue_checkResult <- function(q) .Call(C_checkResult, q)
#' @rdname task_queue
#' @export
queue_waitResult <- .wait_timed("C_waitResultTimed", alist(q = ), pending = FALSE,
                               value = quote(if (is.logical(got)) NULL else got))
#' @rdname task_queue
#' @export
queue_getResultData <- function(q, res) .Call(C_getResultData, q, res)
#' @rdname task_queue
#' @export
queue_discardResult <- function(q, res) .Call(C_discardResult, q, res)
#' @rdname task_queue
#' @export
queue_setEnvironment <- function(q, data) .Call(C_setEnvironment, q, data)
#' @rdname task_queue
#' @export
queue_fork <- function() .Call(C_fork)
#' @rdname task_queue
#' @export
queue_canFork <- function() .Call(C_canFork)

#' Run the standard worker loop
#'
#' Opens the task queue `name` and computes its tasks until it is shut
#' down. The environment, when the master sets one, is a serialized
#' function: each task's data is unserialized, passed to that function, and
#' its value is returned serialized as the task's result. An error while
#' computing a task becomes the result (the condition object), so the
#' master always gets one result per task.
#'
#' @param name The queue's name.
#' @return The number of tasks computed, or `NULL` when the queue cannot be
#'   opened.
#' @seealso [task_queue]
#' @examples
#' # Normally each worker is a process of its own, started for example as
#' #   Rscript -e 'norbIPC::queue_worker("myjob")'
#' # Here one forked child runs it.
#' name <- unique_name("example")
#' q <- queue_create(name, tempfile("spill_"))
#' queue_setEnvironment(q, serialize(function(x) x + 1, NULL))
#' worker <- parallel::mcparallel(queue_worker(name))
#' for (i in 1:3) queue_enqueue(q, serialize(i, NULL))
#' for (i in 1:3) {
#'   r <- queue_waitResult(q, timeout = 10)
#'   if (is.null(r)) break
#'   print(unserialize(queue_getResultData(q, r)))
#'   queue_discardResult(q, r)
#' }
#' queue_shutdown(q)
#' parallel::mccollect(worker, wait = TRUE, timeout = 10)  # tasks computed
#' queue_destroy(q)
#' @export
queue_worker <- function(name) {
  q <- queue_open(name)
  if (is.null(q)) return(NULL)
  on.exit(queue_release(q))
  fun <- function(x) x
  done <- 0L
  repeat {
    task <- queue_dequeue(q)
    if (is.null(task)) break
    env <- queue_getTaskEnv(q, task)
    if (!is.null(env)) fun <- unserialize(env)
    value <- tryCatch(fun(unserialize(queue_getTaskData(q, task))),
                      error = function(e) e)
    if (!queue_returnResult(q, task, serialize(value, NULL))) break
    done <- done + 1L
  }
  done
}

#' Remove a task queue left by a dead master
#'
#' Removes the shared segment, the kernel objects and the spill files of the
#' task queue `name` when the process that created it has ended (a master
#' that died without [queue_destroy()]). Workers still waiting on it see it
#' shut down.
#'
#' @param name The queue's name.
#' @return `TRUE` when a queue was removed, `FALSE` when there was none of
#'   that name. An error, removing nothing, while the master still runs.
#' @seealso [task_queue]
#' @examples
#' queue_remove(unique_name("example"))  # FALSE: no such queue
#' @export
queue_remove <- function(name) .Call(C_remove, name)
