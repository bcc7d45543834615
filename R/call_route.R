# The route of a call on the shared-memory pool, for pool_submit(), the
# one-element map, futures, the nodes of pool_cluster() and the pool's
# internal tasks (.pool_submit): the task (see worker_call.R) queued with
# its id, its entry taken from the pool's store (store.R) by the one wait
# (.call_wait), and sent again with its function when it came stale.

# The class of a call's handle.
.call_class <- c("norbIPC_call", "norbIPC_async")

# Queues the call and gives its handle: a list of one environment (which
# the verbs read without S3 dispatch) holding the pool, the function, the
# task, its id (an integer the submitting routine writes), its entry once
# it has come and `cancelled` (TRUE) once it was cancelled.
.call_submit <- function(pool, f, args, seed, stdout) {
  map <- .call_env(pool, f)
  task <- list(kind = "call", map = map, fn = if (is.null(map)) .call_inline(f), args = args,
               seed = seed)
  if (!stdout) task$stdout <- FALSE
  # The handle (of class .call_class) over its environment; `id` is
  # written by the routine that queues the task (C_pool_call_submit),
  # again when it is sent again.
  x <- .Call(C_pool_call_handle, pool, f, task)
  h <- .subset2(x, 1L)
  # Queued at once when the queue has room (.call_queue otherwise).
  if (!.Call(C_pool_call_submit, .subset2(pool, "q"), task, .subset2(h, "id"))) .call_queue(h)
  x
}

# The environment of a new handle (for the pool's internal tasks).
.call_handle <- function(pool, f, task) .subset2(.Call(C_pool_call_handle, pool, f, task), 1L)

# Queues the handle's task (its id is written into h$id by the same
# routine, before anything can interrupt); takes results in while the
# queue is full.
.call_queue <- function(h) {
  pool <- h$pool
  q <- .subset2(pool, "q")
  while (!.Call(C_pool_call_submit, q, h$task, h$id)) .pool_pump(pool, 0.05)
  invisible(h)
}

# The function of a call that carries it: with its globals and packages.
.call_inline <- function(f) {
  g <- .globals_find(f)
  list(f = f, globals = g$globals, packages = g$packages)
}

# The id of the workers' environment holding `f`, or NULL when the call
# must carry `f` itself. The same closure as last time finds its
# environment without a search of its globals: at once when it has none,
# else by reading them again and comparing them with what the workers have
# (the pool keeps small plain ones as they are, see .map_env).
.call_env <- function(pool, f) {
  hit <- .Call(C_pool_call_cached, .subset2(pool, "call_ref"), f, .subset2(pool, "env_map"))
  if (!is.null(hit)) {
    found <- hit[[3L]]
    if (is.null(found)) return(hit[[2L]])
    small <- .subset2(pool, "env_small")
    if (!is.null(small) && identical(.call_key_again(f, found), small)) return(hit[[2L]])
  }
  if (typeof(f) != "closure") return(NULL)
  g <- .globals_find(f)
  key <- list(f = f, dots = list(), globals = g$globals, packages = g$packages)
  small <- .subset2(pool, "env_small")
  same <- !is.null(small) && identical(small, key)
  if (!same && !.call_env_free(pool)) return(NULL)
  map <- .map_env(pool, key)
  # What was found for f (the search's cache holds it for the last function).
  found <- .globals_unweak(.globals_cache$found)
  pure <- !length(found$names) && !length(found$unresolved)
  assign("call_ref", .Call(C_pool_call_cache, f, list(f, map, if (!pure) found)), envir = pool)
  map
}

# The key of .map_env for `f` with its globals read again, as .globals_find
# would give them; NULL when one is gone, a missing one appeared or a
# function searched through changed.
.call_key_again <- function(f, found) {
  if (.globals_appeared(found)) return(NULL)
  vals <- .globals_read(found)
  if (is.null(vals) || !.globals_same_closures(found, vals)) return(NULL)
  list(f = f, dots = list(), globals = if (length(found$shared)) vals[found$shared],
       packages = found$packages)
}

# Whether the workers' environment may be replaced now: no map runs or
# waits, and no task is queued or running (one made for the environment
# the workers hold would find another).
.call_env_free <- function(pool) {
  if (.subset2(pool, "map_depth") > 0L) return(FALSE)
  held <- .Call(C_pool_held, .subset2(pool, "q"))
  length(held) == 1L && held[1L] == 0L
}

# Takes the call's entry from the store, waiting at most `seconds` for it
# (and taking in every other result that comes meanwhile); TRUE once it is
# in the handle. A stale entry sends the call again (FALSE then).
.call_take <- function(h, seconds) {
  pool <- h$pool
  got <- .Call(C_pool_call_wait, .subset2(pool, "q"), h$id, seconds, .pool_tables(pool))
  # The entry left the store: it goes into the handle before anything else.
  h$entry <- got$entry
  if (got$took) pool$took <- .subset2(pool, "took") + 1
  if (is.null(h$entry)) return(FALSE)
  if (!isTRUE(h$entry$stale)) return(TRUE)
  .call_resend(h)
  FALSE
}

# The one wait of a call: at most `timeout` seconds (NULL: without end);
# TRUE once its entry has come (it is then in the handle). The wait goes in
# slices, between which dead workers are found (a call whose worker died
# gets its entry then) and interrupts are taken.
.call_wait <- function(h, timeout) {
  pool <- h$pool
  if (.subset2(pool, "stopped")) .call_stopped_error("pool_value")
  if (is.null(timeout) && .call_take(h, .wait_slice)) return(TRUE)
  deadline <- if (!is.null(timeout)) proc.time()[[3L]] + timeout
  repeat {
    if (.subset2(pool, "stopped")) .call_stopped_error("pool_value")
    if (.call_poll(h, TRUE)) return(TRUE)
    slice <- if (is.null(deadline)) .wait_slice else min(.wait_slice, max(0, deadline - proc.time()[[3L]]))
    if (.call_take(h, slice)) return(TRUE)
    if (!is.null(deadline) && proc.time()[[3L]] >= deadline) return(FALSE)
  }
}

# Takes the call's entry in when it has come, without waiting (with `pump`
# also looking at the workers first: a call whose worker died gets its
# entry then). TRUE when the entry is there.
.call_poll <- function(h, pump = FALSE) {
  if (.call_take(h, 0)) return(TRUE)
  if (!pump) return(FALSE)
  .pool_pump(h$pool, 0)
  .call_take(h, 0)
}

# A call whose worker held another environment when it came goes again,
# carrying its function.
.call_resend <- function(h) {
  task <- h$task
  task$fn <- .call_inline(h$f)
  task["map"] <- list(NULL)
  h$task <- task
  h$entry <- NULL
  .call_queue(h)
}

# A map of one element, as a call: the same result, conditions and errors
# as the map's chunk would give. An interrupt while it waits cancels it.
.call_map_one <- function(pool, x, f, seeds, errors, stdout) {
  h <- .subset2(.call_submit(pool, f, list(x[[1L]]), if (!is.null(seeds)) seeds[[1L]], stdout), 1L)
  on.exit(if (is.null(h$entry)) .pool_cancel(pool, h$id))
  .call_wait(h, NULL)
  e <- h$entry
  nm <- names(x)
  value <- e$value
  if (!isTRUE(e$ok)) {
    value <- if (isTRUE(e$died)) .worker_died(e$pid, paste("element", .map_element_label(1L, nm)))
             else e$condition
    if (errors == "stop") {
      if (length(e$conds) || length(e$out)) .output_replay_chunk(e$conds, e$out, e$failed_at %||% 0L)
      stop(.map_element_error(value, 1L, nm))
    }
  }
  if (length(e$conds) || length(e$out)) .output_replay_chunk(e$conds, e$out)
  out <- vector("list", 1L)
  if (!is.null(value)) out[[1L]] <- value
  names(out) <- nm
  out
}

# The pool a one-element map may go to as a call at once: `pool` (or the
# default pool) when it is a running shared-memory pool with a worker not
# lent to a cluster; NULL otherwise (the map's own checks then decide).
.call_map_pool <- function(pool) {
  if (is.null(pool)) pool <- .pools$default
  if (is.null(pool) || !inherits(pool, "norbIPC_pool") || .subset2(pool, "stopped") ||
      .engine_is_mirai(pool) || .subset2(pool, "lent_n") >= .subset2(pool, "size") ||
      !is.null(.subset2(pool, "amap_dropped")))
    return(NULL)
  pool
}
