# Fixtures of the task-queue tests.

# The four entries a queue `name` keeps under /dev/shm: segment, the two
# semaphores and the lock.
queue_paths <- function(name) {
  entries <- c(
    shm = paste0(name, "(Shm)"),
    tasks = paste0("sem.", name, "(SemNumTasks)"),
    replies = paste0("sem.", name, "(SemNumReplies)"),
    lock = paste0(name, "(MtxLock)")
  )
  stats::setNames(file.path("/dev/shm", entries), names(entries))
}

# A fresh queue under a unique name with its own directory under tempdir();
# destroyed, its names and directory removed when the caller ends.
local_queue <- function(..., dir = NULL, env = parent.frame()) {
  name <- test_name("q")
  if (is.null(dir)) dir <- file.path(tempdir(), name)
  q <- queue_create(name, dir, ...)
  cleanup <- function() {
    if (!is.null(q)) queue_destroy(q)
    unlink(queue_paths(name))
    unlink(dir, recursive = TRUE)
  }
  on_exit_of(env, cleanup)
  list(q = q, name = name, dir = dir)
}

# A second handle on the queue, released when the caller ends.
local_open <- function(name, env = parent.frame()) {
  h <- queue_open(name)
  on_exit_of(env, function() if (!is.null(h)) queue_release(h))
  h
}

full_msg <- "The task queue is full: every slot holds a task or a result that has not been discarded yet."

file_mode <- function(path) format(file.info(path)$mode)

# Passes one task through a worker handle `w` (the task must already be
# queued) and returns list(id, data, env) as the worker saw them.
work_one <- function(w, result = NULL) {
  task <- queue_dequeue(w)
  seen <- list(id = queue_getId(w, task), data = queue_getTaskData(w, task),
               env = queue_getTaskEnv(w, task))
  queue_returnResult(w, task, if (is.null(result)) seen$data else result)
  seen
}

# Takes the next result on the master side, returns list(id, data).
collect_one <- function(q) {
  res <- queue_checkResult(q)
  if (is.null(res)) stop("no result ready")
  out <- list(id = queue_getId(q, res), data = queue_getResultData(q, res))
  queue_discardResult(q, res)
  out
}

# A peer process (see start_peer) that is killed if it still runs when the
# caller ends.
local_peer <- function(fun, args = list(), env = parent.frame()) {
  p <- start_peer(fun, args)
  on_exit_of(env, function() if (p$is_alive()) p$kill())
  p
}
