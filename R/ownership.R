# Pools and their handles belong to the process that made them: the pool's
# `self`, its master's process id and start time. A fork of that process
# (a child of parallel's mcparallel() or mclapply(), a worker of a pool
# with fork = TRUE) holds a copy of every pool and handle there was, and of
# the native objects behind them: used there, they would take the
# master's results off its queue, which the master then waits for
# forever. So every verb refuses them in any other process with an error
# of class norbIPC_foreign_process, and the master's results stay its
# own; a fork may start pools of its own. Two places refuse them: the
# pool's routines that take a task queue (a queue handle that another
# process made, src/pool/ownership.h), which every route of a pool of
# shared memory passes, and .pool_own() where a verb starts (for the
# routes that touch no queue: a value already in, a pool of mirai's
# daemons). pool_stop() in a fork drops only the fork's own view.

# TRUE in the process that made `pool`.
.pool_owned <- function(pool) .Call(C_pool_owned, .subset2(pool, "self"))

# Refuses `pool` (a pool object) in any process but its master's; `what`
# names the verb.
.pool_own <- function(pool, what = NULL) {
  if (.Call(C_pool_owned, .subset2(pool, "self"))) return(invisible(pool))
  .pool_foreign_error(.subset2(pool, "self")[1L], what)
}

# The same for the environment `h` of an asynchronous handle (a call's
# holds its pool, a map's its state, which holds the pool); gives `h`.
.pool_own_handle <- function(h, what) {
  pool <- if (is.environment(h)) h$pool %||% (if (is.environment(h$st)) h$st$pool)
  if (!is.null(pool)) .pool_own(pool, what)
  h
}

# The error of a pool (or of its task queue) that process `owner` made.
.pool_foreign_error <- function(owner, what = NULL) {
  owner <- if (is.numeric(owner) && length(owner) == 1L) owner else NA_real_
  .foreign_process_error(sprintf(
    paste0("%sthis pool belongs to process %.0f, not to this one (%d): a fork of that process ",
           "(parallel::mcparallel(), mclapply(), a forked worker) cannot use its pools or their ",
           "handles; pool_start() starts a pool of its own"),
    if (is.null(what)) "" else paste0(what, ": "), owner, Sys.getpid()), owner)
}

.foreign_process_error <- function(message, owner) {
  stop(structure(class = c("norbIPC_foreign_process", "error", "condition"),
                 list(message = message, call = NULL, owner = owner)))
}

# pool_stop() of a pool that another process made: this process forgets
# it as its default; the pool is its master's to stop.
.pool_drop_view <- function(pool) {
  if (identical(.pools$default, pool)) .pools$default <- NULL
  invisible(FALSE)
}
