# One asynchronous call on a pool (pool_submit) and the verbs of its
# handle, which asynchronous maps (pool_map(.async = TRUE)) share:
# pool_ready, pool_value, pool_cancel, print. How a call is queued and
# waited for is call_route.R; the worker's side of it, worker_call.R.
#
# A call's function reaches the workers as a map's does, in the workers'
# environment (.map_env), so that a call carries only its arguments; the
# last function submitted is kept (by identity, through a weak reference:
# it keeps nothing alive) with the id of its environment. When the
# environment cannot be replaced (a map runs or waits, tasks are in flight
# that were made for the one the workers hold), the call carries its
# function and globals itself, and a call whose worker held another
# environment when it came is sent again that way: calls and maps never
# stand in each other's way.

#' Runs one call asynchronously on a pool
#'
#' `pool_submit(.f, ...)` queues the call `.f(...)` on a worker of the pool
#' and returns at once with a handle. `pool_ready()` tells, without
#' waiting, whether its value is there; `pool_value()` waits for it and
#' gives it; `pool_cancel()` drops the call, or interrupts it when it runs.
#'
#' The globals of `.f` and the packages they come from travel as for
#' [pool_map()], and so does `.seed`:
#' `pool_value(pool_submit(f, 1, .seed = 42))` equals
#' `pool_map(list(1), f, .seed = 42)[[1]]`. A function submitted again
#' (the very same closure, its globals unchanged) is not sent again: the
#' call carries only its arguments. Warnings, messages and printed output
#' of the call are signalled and printed in this session when its value is
#' taken, in the order they came.
#'
#' `pool_value()` re-raises the error of a call that failed, its class and
#' message as they were; a call whose worker died fails with an error of
#' class `norbIPC_worker_died`, a cancelled one with class
#' `norbIPC_cancelled`. With `timeout`, a call that is not done in time
#' gives an error of class `norbIPC_timeout` and stays pending: its value
#' can be waited for again. An interrupt (Ctrl-C) while `pool_value()`
#' waits gets back to the prompt and leaves the call pending. A handle of a
#' pool that was stopped gives an error of class `norbIPC_pool_stopped`.
#'
#' The value is kept in the handle: `pool_value()` gives it again (the
#' conditions are signalled the first time only).
#'
#' On a pool of mirai's daemons (`pool_start(engine = "mirai")`) a call is
#' one mirai evaluation, with the same values, seeds, conditions and
#' output; its function and globals travel with every call, and a call not
#' done yet prints as pending (the daemons do not tell running calls
#' apart). `pool_map(.async = TRUE)` is not available on such a pool.
#'
#' @param .f A function.
#' @param ... Its arguments.
#' @param .pool The pool; by default the default pool (see [pool_map()]).
#' @param .seed NULL, TRUE or a seed, as for [pool_map()].
#' @return A handle of class `norbIPC_call` (and `norbIPC_async`).
#' @seealso [pool_map()] with `.async = TRUE` for a whole map.
#' @examples
#' p <- pool_start(1)
#' h <- pool_submit(function(x) x + 1, 41, .pool = p)
#' pool_value(h)
#' h
#' slow <- pool_submit(function() Sys.sleep(10), .pool = p)
#' pool_ready(slow)
#' pool_cancel(slow)
#' slow
#' pool_stop(p)
#' @export
pool_submit <- function(.f, ..., .pool = NULL, .seed = NULL) {
  if (!is.function(.f)) .f <- match.fun(.f)
  pool <- if (is.null(.pool)) .pools$default else .pool
  mirai <- FALSE
  if (is.null(pool) || !is.environment(pool) || is.null(cl <- oldClass(pool)) || cl[1L] != "norbIPC_pool" ||
      .subset2(pool, "stopped") || (mirai <- .subset2(pool, "engine") != "shm") ||
      .subset2(pool, "lent_n") >= .subset2(pool, "size")) {
    pool <- .call_pool(.pool)
    mirai <- .engine_is_mirai(pool)
  }
  seed <- if (!is.null(.seed)) .seeds_make(.seed, 1L)[[1L]]
  if (mirai) return(.call_mirai_submit(pool, .f, list(...), seed))
  .call_submit(pool, .f, list(...), seed, TRUE)
}

# The pool of a call: `pool`, or the default pool; a stopped one, or one
# whose workers all serve a cluster, is refused.
.call_pool <- function(pool) {
  if (is.null(pool)) pool <- .pool_default(TRUE, announce = TRUE)
  if (!inherits(pool, "norbIPC_pool"))
    stop("pool_submit: '.pool' must be a pool from pool_start()", call. = FALSE)
  if (.subset2(pool, "stopped")) .call_stopped_error("pool_submit")
  if (!.engine_is_mirai(pool) && .subset2(pool, "lent_n") >= .subset2(pool, "size"))
    .pool_refuse_lent(pool)
  pool
}

# The error of a handle (or a submission) whose pool was stopped.
.call_stopped_error <- function(what) {
  stop(structure(class = c("norbIPC_pool_stopped", "error", "condition"),
                 list(message = paste0(what, ": the pool has been stopped"), call = NULL)))
}

#' @rdname pool_submit
#' @param x A handle from [pool_submit()] or `pool_map(.async = TRUE)`.
#' @return `pool_ready()`: TRUE when `pool_value()` would not wait, FALSE
#'   otherwise; it never waits.
#' @export
pool_ready <- function(x) {
  h <- .async_handle(x, "pool_ready")
  if (class(x)[1L] == "norbIPC_map") return(.amap_ready(h))
  if (!is.null(h$m)) return(.call_mirai_ready(h))
  if (!is.null(h$entry) || isTRUE(h$cancelled)) return(TRUE)
  if (.subset2(h$pool, "stopped")) .call_stopped_error("pool_ready")
  .call_poll(h, TRUE)
}

#' @rdname pool_submit
#' @param timeout NULL (wait as long as it takes) or the seconds to wait.
#' @return `pool_value()`: the value of the call (for a map: the list, as
#'   `pool_map()` gives it).
#' @export
pool_value <- function(x, timeout = NULL) {
  # Written for a low fixed cost: no S3 dispatch, few calls; a value that
  # comes within the first slice of the wait is taken in one routine.
  if (!inherits(x, "norbIPC_async"))
    stop("pool_value: 'x' must be a handle from pool_submit() or pool_map(.async = TRUE)", call. = FALSE)
  h <- .subset2(x, 1L)
  # The first slice of the wait of a call that has not come, and its plain
  # value at once (the handle's pool is this process's: .pool_own).
  if (is.null(timeout) && is.environment(h) && is.null(.subset2(h, "entry")) &&
      !is.null(id <- .subset2(h, "id")) && is.null(.subset2(h, "cancelled")) &&
      !is.null(pool <- .subset2(h, "pool")) && .Call(C_pool_owned, .subset2(pool, "self")) &&
      !.subset2(pool, "stopped")) {
    if (is.null(tabs <- .subset2(pool, "tables"))) tabs <- .pool_tables(pool)
    got <- .Call(C_pool_call_wait, .subset2(pool, "q"), id, .wait_slice, tabs)
    # The entry left the store: it goes into the handle before anything else.
    h$entry <- e <- .subset2(got, 1L)
    if (.subset2(got, 2L)) pool$took <- .subset2(pool, "took") + 1
    if (!is.null(e) && .subset2(e, "ok") && is.null(.subset2(e, "conds")) && is.null(.subset2(e, "out")))
      return(.subset2(e, "value"))
    if (!is.null(.subset2(e, "stale"))) .call_resend(h)
  }
  h <- .async_handle(x, "pool_value")
  if (!is.null(timeout) && (!is.numeric(timeout) || length(timeout) != 1L || is.na(timeout) ||
                            timeout < 0))
    stop("pool_value: 'timeout' must be NULL or a number of seconds", call. = FALSE)
  if (!is.null(h$st) || class(x)[1L] == "norbIPC_map") return(.amap_value(h, timeout))
  if (!is.null(h$m)) return(.call_mirai_value(h, timeout))
  if (is.null(h$entry)) {
    if (isTRUE(h$cancelled)) stop(.call_cancelled_error())
    if (!.call_wait(h, timeout)) stop(.call_timeout_error(timeout))
  }
  e <- h$entry
  if (isTRUE(e$ok) && is.null(e$conds) && is.null(e$out)) return(e$value)
  .call_result(h)
}

# The environment of a handle (refused when `x` is none).
.async_handle <- function(x, what) {
  if (!inherits(x, "norbIPC_async"))
    stop(what, ": 'x' must be a handle from pool_submit() or pool_map(.async = TRUE)", call. = FALSE)
  .pool_own_handle(.subset2(x, 1L), what)  # only its pool's master uses it (ownership.R)
}

# The value of a call that came: its conditions and output first (the
# first time), then its value or its error.
.call_result <- function(h) {
  e <- h$entry
  if (is.null(h$shown)) {
    h$shown <- TRUE
    if (length(e$conds) || length(e$out))
      .output_replay_chunk(e$conds, e$out, if (!isTRUE(e$ok)) e$failed_at)
  }
  if (isTRUE(e$ok)) return(e$value)
  stop(e$condition)
}

#' @rdname pool_submit
#' @return `pool_cancel()`: TRUE when the call (or map) was still pending
#'   and is now cancelled, FALSE when it had come already (invisibly).
#' @export
pool_cancel <- function(x) {
  h <- .async_handle(x, "pool_cancel")
  if (class(x)[1L] == "norbIPC_map") return(.amap_cancel(h))
  if (!is.null(h$m)) return(.call_mirai_cancel(h))
  if (!is.null(h$entry) || isTRUE(h$cancelled)) return(invisible(FALSE))
  pool <- h$pool
  if (.subset2(pool, "stopped")) .call_stopped_error("pool_cancel")
  suspendInterrupts({
    if (!.call_take(h, 0)) {
      .pool_cancel(pool, h$id)
      h$entry <- NULL
      h$cancelled <- TRUE
    }
  })
  invisible(isTRUE(h$cancelled))
}

.call_cancelled_error <- function() {
  structure(class = c("norbIPC_cancelled", "error", "condition"),
            list(message = "pool_value: the call was cancelled", call = NULL))
}

.call_timeout_error <- function(timeout) {
  structure(class = c("norbIPC_timeout", "error", "condition"),
            list(message = sprintf("pool_value: no value within %s s; it is still pending",
                                   format(timeout)), call = NULL, timeout = timeout))
}

# pending (queued), running (a worker holds it), done, error, cancelled;
# "stopped" for a pending handle whose pool was stopped.
.call_state <- function(h) {
  if (!is.null(h$m)) return(.call_mirai_state(h))
  if (is.null(h$entry) && !isTRUE(h$cancelled)) {
    if (.subset2(h$pool, "stopped")) return("stopped")
    .call_take(h, 0)
  }
  e <- h$entry
  if (isTRUE(h$cancelled)) "cancelled"
  else if (is.null(e)) {
    if (.Call(C_pool_call_state, .subset2(h$pool, "q"), h$id) == 1L) "running" else "pending"
  } else if (isTRUE(e$ok)) "done" else "error"
}

#' Prints an asynchronous handle
#'
#' Shows the state of a call from [pool_submit()] or of a map from
#' `pool_map(.async = TRUE)`: pending, running, done, error, cancelled (or
#' stopped, when its pool was stopped before it came).
#'
#' @param x A handle.
#' @param ... Not used.
#' @return `x`, invisibly.
#' @examples
#' p <- pool_start(1)
#' h <- pool_submit(function() 1, .pool = p)
#' pool_value(h)
#' print(h)
#' pool_stop(p)
#' @export
print.norbIPC_call <- function(x, ...) {
  cat("<norbIPC call: ", .call_state(.subset2(x, 1L)), ">\n", sep = "")
  invisible(x)
}

#' @rdname print.norbIPC_call
#' @export
print.norbIPC_map <- function(x, ...) {
  cat("<norbIPC map: ", .amap_state(.subset2(x, 1L)), ">\n", sep = "")
  invisible(x)
}
