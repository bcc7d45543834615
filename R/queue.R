# The shared-memory task queue: one thin wrapper per native routine, plus
# the standard worker loop.

queue_create <- function(name, tmp_dir, shm_size = NULL, queue_length = NULL,
                         file_threshold = NULL) {
  if (is.character(tmp_dir)) tmp_dir <- path.expand(tmp_dir)
  .Call(C_create, name, tmp_dir, shm_size, queue_length, file_threshold)
}
queue_open <- function(name) .Call(C_open, name)
queue_shutdown <- function(q) .Call(C_shutdown, q)
queue_release <- function(q) .Call(C_release, q)
queue_destroy <- function(q) .Call(C_destroy, q)
queue_enqueue <- function(q, data) .Call(C_enqueue, q, data)
queue_dequeue <- function(q) .Call(C_dequeue, q)
queue_getId <- function(q, obj) .Call(C_getId, q, obj)
queue_getTaskData <- function(q, task) .Call(C_getTaskData, q, task)
queue_getTaskEnv <- function(q, task) .Call(C_getTaskEnv, q, task)
queue_returnResult <- function(q, task, data) .Call(C_returnResult, q, task, data)
queue_checkResult <- function(q) .Call(C_checkResult, q)
queue_waitResult <- function(q) .Call(C_waitResult, q)
queue_getResultData <- function(q, res) .Call(C_getResultData, q, res)
queue_discardResult <- function(q, res) .Call(C_discardResult, q, res)
queue_setEnvironment <- function(q, data) .Call(C_setEnvironment, q, data)
queue_fork <- function() .Call(C_fork)
queue_canFork <- function() .Call(C_canFork)

#' Runs the standard worker loop on the queue `name` until it is shut down.
#'
#' The environment, when the master sets one, is a serialized function: each
#' task's data is unserialized, passed to that function, and its value is
#' returned serialized as the task's result. An error while computing a task
#' becomes the result (the condition object), so the master always gets one
#' result per task. Returns the number of tasks computed, or NULL when the
#' queue cannot be opened.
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
