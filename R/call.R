# One asynchronous call on a pool (pool_submit) and the verbs of its
# handle, which asynchronous maps (pool_map(.async = TRUE)) share:
# pool_ready, pool_value, pool_cancel, print. The one-element pool_map goes
# the call's way too. The worker's side of a call is .worker_run_fcall.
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
  # The function submitted last goes at once (C_pool_call_quick), to the
  # default pool too when it runs.
  if (is.null(.seed) && !is.null(x <- .Call(C_pool_call_quick, if (is.null(.pool)) .pools$default else .pool,
                                            .f, list(...), 0))) {
    if (is.null(.subset2(x, 1L)[["id"]])) .call_queue(.subset2(x, 1L))
    return(x)
  }
  if (!is.function(.f)) .f <- match.fun(.f)
  if (is.null(.pool) || !inherits(.pool, "norbIPC_pool") || .subset2(.pool, "stopped") ||
      (!.engine_is_mirai(.pool) && .subset2(.pool, "lent_n") >= .subset2(.pool, "size")))
    .pool <- .call_pool(.pool)
  seed <- if (!is.null(.seed)) .seeds_make(.seed, 1L)[[1L]]
  if (.engine_is_mirai(.pool)) return(.call_mirai_submit(.pool, .f, list(...), seed))
  .call_submit(.pool, .f, list(...), seed, TRUE)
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

# Queues the call and gives its handle: a list of one environment (which
# the verbs read without S3 dispatch) holding the pool, the function, the
# task, its id and key (see C_pool_call_submit), its entry once it has come
# and `cancelled` (TRUE) once it was cancelled.
.call_submit <- function(pool, f, args, seed, stdout) {
  map <- .call_env(pool, f)
  task <- list(kind = "fcall", map = map, args = args, seed = seed)
  if (is.null(map)) task$fn <- .call_inline(f)
  if (!stdout) task$stdout <- FALSE
  x <- .Call(C_pool_call_handle, pool, f, task)
  h <- .subset2(x, 1L)
  if (!length(.Call(C_pool_call_submit, .subset2(pool, "q"), task, h))) .call_queue(h)
  x
}

# Queues the handle's task (its id is recorded in the handle by the same
# routine); takes results in while the queue is full.
.call_queue <- function(h) {
  pool <- h$pool
  q <- .subset2(pool, "q")
  while (!length(.Call(C_pool_call_submit, q, h$task, h))) .pool_pump(pool, 0.05)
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
  hit <- .Call(C_pool_call_cached, .subset2(pool, "call_ref"), f)
  if (!is.null(hit) && identical(hit[[2L]], .subset2(pool, "env_map"))) {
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

# The error of a handle (or a submission) whose pool was stopped.
.call_stopped_error <- function(what) {
  stop(structure(class = c("norbIPC_pool_stopped", "error", "condition"),
                 list(message = paste0(what, ": the pool has been stopped"), call = NULL)))
}

# The pool's tables that C_pool_call_wait stores results into, made once.
.call_tables <- function(pool) {
  tabs <- .subset2(pool, "call_tables")
  if (is.null(tabs)) {
    tabs <- list(.subset2(pool, "store"), .subset2(pool, "relays"), .subset2(pool, "discard"), pool)
    assign("call_tables", tabs, envir = pool)
  }
  tabs
}

# Waits at most `timeout` seconds (NULL: without end) for the call's
# entry; TRUE once it has come (it is then in the handle). The wait goes in
# slices, between which dead workers are found (a call whose worker died
# gets its entry then) and interrupts are taken.
.call_wait <- function(h, timeout) {
  pool <- h$pool
  q <- .subset2(pool, "q")
  tabs <- .call_tables(pool)
  deadline <- if (!is.null(timeout)) proc.time()[[3L]] + timeout
  repeat {
    slice <- if (is.null(deadline)) 0.1 else min(0.1, max(0, deadline - proc.time()[[3L]]))
    if (.subset2(pool, "stopped")) .call_stopped_error("pool_value")
    got <- .Call(C_pool_call_wait, q, h, slice, tabs)
    if (!got) {
      .pool_pump(pool, 0)
      got <- .Call(C_pool_call_wait, q, h, 0, tabs)
    }
    if (got) {
      if (!isTRUE(h$entry$stale)) return(TRUE)
      .call_resend(h)
    } else if (!is.null(deadline) && proc.time()[[3L]] >= deadline) return(FALSE)
  }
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

# Takes the call's entry in when it has come, without waiting (with `pump`
# also looking at the workers first: a call whose worker died gets its
# entry then); a stale one goes again. TRUE when the entry is there.
.call_poll <- function(h, pump = FALSE) {
  pool <- h$pool
  q <- .subset2(pool, "q")
  repeat {
    got <- .Call(C_pool_call_wait, q, h, 0, .call_tables(pool))
    if (!got && pump) {
      .pool_pump(pool, 0)
      got <- .Call(C_pool_call_wait, q, h, 0, .call_tables(pool))
    }
    if (!got) return(FALSE)
    if (!isTRUE(h$entry$stale)) return(TRUE)
    .call_resend(h)
  }
}

#' @rdname pool_submit
#' @param timeout NULL (wait as long as it takes) or the seconds to wait.
#' @return `pool_value()`: the value of the call (for a map: the list, as
#'   `pool_map()` gives it).
#' @export
pool_value <- function(x, timeout = NULL) {
  # Written for a low fixed cost: no S3 dispatch, few calls; a plain value
  # that comes within the first slice of the wait is taken in one.
  if (is.null(timeout) && !is.null(v <- .Call(C_pool_call_take, x, 0.1))) return(v[[1L]])
  h <- .async_handle(x, "pool_value")
  if (!is.null(timeout) && (!is.numeric(timeout) || length(timeout) != 1L || is.na(timeout) ||
                            timeout < 0))
    stop("pool_value: 'timeout' must be NULL or a number of seconds", call. = FALSE)
  if (!is.null(h$st) || class(x)[1L] == "norbIPC_map") return(.amap_value(h, timeout))
  if (!is.null(h$m)) return(.call_mirai_value(h, timeout))
  # (An entry that came stale in C_pool_call_take goes again.)
  if (is.null(h$entry) || isTRUE(h$entry$stale)) {
    if (isTRUE(h$cancelled)) stop(.call_cancelled_error())
    # The first slice of the wait at once; .call_wait for the rest.
    pool <- h$pool
    if (isTRUE(h$entry$stale) || .subset2(pool, "stopped") || !is.null(timeout) ||
        !.Call(C_pool_call_wait, .subset2(pool, "q"), h, 0.1, .call_tables(pool)) ||
        isTRUE(h$entry$stale)) {
      if (isTRUE(h$entry$stale)) .call_resend(h)
      if (!.call_wait(h, timeout)) stop(.call_timeout_error(timeout))
    }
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
    if (!.Call(C_pool_call_wait, .subset2(pool, "q"), h, 0, .call_tables(pool)) ||
        isTRUE(h$entry$stale)) {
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
    .call_poll(h)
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

# ---- The worker's side.

# Runs a call task: the function of the workers' environment (or the one
# the task carries) applied to the arguments, under calling handlers that
# record its warnings and messages (with the position in its output they
# came at) and its error (which ends it); the seed set first. A call made
# for another environment than the one this worker holds comes back stale.
.worker_run_fcall <- function(state, id, task) {
  w <- .worker
  w$task_id <- id
  .Call(C_pool_task_accept, w$grace)
  fn <- task$fn
  # The function, the error that setting its environment met, or NULL when
  # this worker holds another environment.
  fun <- if (!is.null(fn)) .worker_fcall_fun(fn)
         else if (identical(state$env$map, task$map)) {
           if (is.null(state$error)) state$fun else state$error
         }
  res <- if (!is.null(state$setup_error)) {
    .worker_setup_failed(state, task)
  } else if (is.null(fun)) {
    list(stale = TRUE)
  } else if (!is.function(fun)) {
    list(ok = FALSE, condition = fun)
  } else {
    if (!is.null(task$seed)) assign(".Random.seed", task$seed, envir = globalenv())
    w$call_conds <- NULL
    w$call_error <- NULL
    hs <- w$call_handlers
    if (is.null(hs)) hs <- w$call_handlers <- .worker_call_handlers()
    res <- .Call(C_pool_call_run, fun, task$args, hs)
    if (is.null(res)) res <- .worker_fcall_failed()
    if (!is.null(w$call_conds)) {
      res$conds <- w$call_conds
      w$call_conds <- NULL
    }
    if (length(rawConnectionValue(w$out)) != w$out_mark) {
      out <- .worker_out_take()
      if (!isFALSE(task$stdout)) res$out <- out
    }
    res
  }
  w$task_id <- NULL
  # .worker_tidy, less what the call's run did: its output is taken.
  if (.Call(C_heap_watch_due)) .worker_collect()
  if (length(rawConnectionValue(w$err)) != w$err_mark) .worker_out_flush()
  .Call(C_pool_worker_done, task)
  res
}

# The function a call carries, with its globals and packages; the error
# when a package does not load.
.worker_fcall_fun <- function(fn) {
  tryCatch({
    .worker_load(fn$packages)
    .attach_globals(fn$f, fn$globals)
  }, error = function(e) e)
}

# The entry of a call that did not return: its error, as its handler took
# it (with the position in the output it came at), or an interrupt.
.worker_fcall_failed <- function() {
  w <- .worker
  e <- w$call_error
  w$call_error <- NULL
  if (is.null(e)) {
    e <- if (.Call(C_pool_interrupt_cause, FALSE) != 0L) .interrupted_error()
         else simpleError(sub("^Error[^:]*: ", "", geterrmessage()))
    return(list(ok = FALSE, condition = e, failed_at = .worker_out_at()))
  }
  list(ok = FALSE, condition = e, failed_at = w$call_error_at)
}

# The calling handlers of calls, made once per worker.
.worker_call_handlers <- function() {
  w <- .worker
  note <- function(cond) {
    w$call_conds[[length(w$call_conds) + 1L]] <- list(i = 1L, cond = cond, at = .worker_out_at())
  }
  list(function(cond) {
    note(cond)
    invokeRestart("muffleWarning")
  }, function(cond) {
    note(cond)
    invokeRestart("muffleMessage")
  }, function(cond) {
    w$call_error <- cond
    w$call_error_at <- .worker_out_at()
    invokeRestart("abort")
  })
}
