# pool_submit() on a pool of mirai's daemons (see engine_mirai.R): a call is
# one mirai, kept in the pool's tasks (so that pool_stop() cancels it) until
# its value is taken. The daemon runs it as a worker runs a call, and
# sends back its warnings, messages and output with its value, which the
# verbs of call.R show as they do for the shared-memory pool.

.call_mirai_submit <- function(pool, f, args, seed) {
  .engine_mirai_check(pool, "pool_submit")
  g <- .globals_find(f)
  h <- new.env(parent = emptyenv())
  h$pool <- pool
  h$f <- f
  suspendInterrupts({
    h$m <- .engine_mirai_submit(pool, f, args, g$globals, g$packages, seed, capture = TRUE)
    pool$task_counter <- pool$task_counter + 1
    h$mkey <- as.character(pool$task_counter)
    .store_put(pool$tasks, h$mkey, h$m)
  })
  structure(list(h), class = c("norbIPC_call", "norbIPC_async"))
}

# Takes the call's entry in once its mirai has resolved (waiting at most
# `timeout` seconds, NULL: without end); TRUE when it is there.
.call_mirai_take <- function(h, timeout = 0) {
  if (!is.null(h$entry)) return(TRUE)
  if (.subset2(h$pool, "stopped")) .call_stopped_error("pool_value")
  if (is.null(timeout) ||
      isTRUE(.wait_until(function() if (.engine_mirai_ready(h$m)) TRUE, timeout,
                         function(left) Sys.sleep(min(0.002, left))))) {
    e <- .engine_mirai_value(h$m)
    suspendInterrupts({
      h$entry <- e
      .store_drop(h$pool$tasks, .store_present(h$pool$tasks, h$mkey))
    })
  }
  !is.null(h$entry)
}

.call_mirai_value <- function(h, timeout) {
  if (is.null(h$entry)) {
    if (isTRUE(h$cancelled)) stop(.call_cancelled_error())
    if (!.call_mirai_take(h, timeout)) stop(.call_timeout_error(timeout))
  }
  .call_result(h)
}

.call_mirai_ready <- function(h) {
  if (!is.null(h$entry) || isTRUE(h$cancelled)) return(TRUE)
  if (.subset2(h$pool, "stopped")) .call_stopped_error("pool_ready")
  .engine_mirai_ready(h$m)
}

.call_mirai_cancel <- function(h) {
  if (!is.null(h$entry) || isTRUE(h$cancelled)) return(invisible(FALSE))
  if (.subset2(h$pool, "stopped")) .call_stopped_error("pool_cancel")
  if (.engine_mirai_ready(h$m)) return(invisible(FALSE))
  suspendInterrupts({
    .engine_pool_cancel(h$pool, h$mkey)
    h$cancelled <- TRUE
  })
  invisible(TRUE)
}

# A daemon does not say whether a task it holds is running: a call not
# come is "pending".
.call_mirai_state <- function(h) {
  if (isTRUE(h$cancelled)) return("cancelled")
  if (is.null(h$entry)) {
    if (.subset2(h$pool, "stopped")) return("stopped")
    if (!.engine_mirai_ready(h$m)) return("pending")
    .call_mirai_take(h)
  }
  if (isTRUE(h$entry$ok)) "done" else "error"
}
