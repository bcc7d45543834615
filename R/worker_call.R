# The worker's side of a call: the one runner of the tasks of kind "call",
# which pool_submit(), futures, the nodes of pool_cluster(), pool_eval()
# and the one-element map queue, on a plain or a named pool's worker, and
# which a mirai daemon runs too (.worker_call_run). A call task is
#   list(kind = "call",
#        map = the id of the workers' environment holding the function
#              (.map_env), or NULL when the task carries it,
#        fn = NULL, or list(f =, globals =, packages =) carried inline,
#        args = the arguments (a list; language objects go as they are),
#        seed = NULL or the .Random.seed to set first,
#        stdout = FALSE to drop what the call prints,
#        capture = FALSE to leave its warnings, messages and output alone
#                  (they go to the worker's log); TRUE by default)
# and its result list(ok = TRUE, value =) or list(ok = FALSE, condition =,
# failed_at =), with `conds` (the warnings and messages, with the position
# in the output they came at) and `out` (the bytes printed) when there are
# any; list(stale = TRUE) when the worker holds another environment than
# the one the call was made for (the master sends it again with its
# function).

# Runs call task `task` (id `id`) in a pool worker, with its bookkeeping:
# the task id (for .pool_relay), the task window, the CPU budget's token,
# the heap watch, the output and the count of tasks. Written for a low
# fixed cost (a call of the environment held is a few microseconds here).
.worker_call <- function(state, id, task) {
  w <- .worker
  w$task_id <- id
  # The task may be interrupted from here on (see .worker_grace).
  .Call(C_pool_task_accept, .subset2(w, "grace"))
  if (!is.null(budget <- .subset2(w, "budget")) && budget) {
    on.exit(.Call(C_budget_give))
    if (!.Call(C_budget_hold)) .worker_wait_token()
  }
  res <- .worker_call_run(state, task)
  w$task_id <- NULL
  if (.Call(C_heap_watch_due)) .worker_collect()
  # What went to the messages stream, and the output of a call that does
  # not capture it, go to the worker's log.
  if (length(rawConnectionValue(.subset2(w, "err"))) != .subset2(w, "err_mark") ||
      (!is.null(cap <- .subset2(task, "capture")) && !cap &&
       length(rawConnectionValue(.subset2(w, "out"))) != .subset2(w, "out_mark"))) .worker_out_flush()
  .Call(C_pool_worker_done, task)
  res
}

# The result of call task `task`, in a process whose `state` holds the
# workers' environment (state$env, state$fun, state$error, as
# .worker_set_env leaves them; state$setup_error of pool_eval()). A mirai
# daemon calls it with a state of its own (list(); its .worker has the
# fields .worker_out_start makes).
.worker_call_run <- function(state, task) {
  fn <- .subset2(task, "fn")
  # The function, the error that setting its environment met, or NULL when
  # this worker holds another environment.
  fun <- if (!is.null(fn)) .worker_fcall_fun(fn)
         else if (!is.null(held <- .subset2(.subset2(state, "env"), "map")) &&
                  held == .subset2(task, "map")) {
           if (is.null(err <- .subset2(state, "error"))) .subset2(state, "fun") else err
         }
  if (!is.null(.subset2(state, "setup_error"))) return(.worker_setup_failed(state, task))
  if (!is.function(fun)) return(if (is.null(fun)) list(stale = TRUE) else list(ok = FALSE, condition = fun))
  w <- .worker
  # What an interrupted call may have left.
  if (!is.null(.subset2(w, "call_conds")) || !is.null(.subset2(w, "call_error")))
    w$call_conds <- w$call_error <- NULL
  run <- .subset2(w, "call_runner")
  if (is.null(run)) run <- w$call_runner <- .worker_call_runner()
  capture <- is.null(cap <- .subset2(task, "capture")) || cap
  # A seeded call leaves the worker's own stream as it was (seeds.R).
  if (!is.null(seed <- .subset2(task, "seed"))) {
    saved <- .rng_save()
    on.exit(.rng_restore(saved))
  }
  res <- .Call(C_pool_call_run, fun, .subset2(task, "args"), seed,
               if (capture) .subset2(run, 1L) else .subset2(run, 2L))
  if (is.null(res)) res <- .worker_fcall_failed()
  if (!is.null(conds <- .subset2(w, "call_conds"))) {
    res$conds <- conds
    w$call_conds <- NULL
  }
  if (capture && length(rawConnectionValue(.subset2(w, "out"))) != .subset2(w, "out_mark")) {
    out <- .worker_out_take()
    if (is.null(keep <- .subset2(task, "stdout")) || keep) res$out <- out
  }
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

# The calls of withCallingHandlers that evaluate a call (put in place of
# their NULL by C_pool_call_run) under its calling handlers, made once per
# process: `captured` records its warnings and messages (muffled) with the
# position in the output they came at, and its error, which ends it;
# `plain` records its error alone.
.worker_call_runner <- function() {
  w <- .worker
  note <- function(cond) {
    w$call_conds[[length(w$call_conds) + 1L]] <- list(i = 1L, cond = cond, at = .worker_out_at())
  }
  warned <- function(cond) {
    note(cond)
    invokeRestart("muffleWarning")
  }
  told <- function(cond) {
    note(cond)
    invokeRestart("muffleMessage")
  }
  failed <- function(cond) {
    w$call_error <- cond
    w$call_error_at <- .worker_out_at()
    invokeRestart("abort")
  }
  list(captured = as.call(list(withCallingHandlers, NULL, warning = warned, message = told, error = failed)),
       plain = as.call(list(withCallingHandlers, NULL, error = failed)))
}
