# The pool's worker side: the process's main function, and the R code that
# the native worker loop calls for every task.

.worker <- new.env(parent = emptyenv())
.worker$active <- FALSE
.worker$q <- NULL
.worker$task_id <- NULL

.pool_in_worker <- function() isTRUE(.worker$active)

# The main function of a worker process: opens the queue, says it is ready,
# and serves tasks until the queue is shut down or the master is gone.
.pool_worker_main <- function(name, master_pid, master_start, fork = FALSE) {
  if (!fork && !.Call(C_pool_worker_init, as.integer(master_pid))) return(invisible(0L))
  q <- queue_open(name)
  if (is.null(q)) return(invisible(0L))
  .worker$active <- TRUE
  .worker$q <- q
  .named_worker_join(name)  # named pools and the CPU budget: attach.R
  .worker$grace <- .worker_grace()
  .Call(C_heap_watch_set, .worker_gc_limit())
  # Forked workers would otherwise all continue the master's stream.
  if (fork) set.seed(NULL)
  .Call(C_pool_worker_join, paste0(name, "_status"))
  .worker_out_start()
  on.exit({
    .worker_out_stop()
    .Call(C_pool_worker_leave)
  }, add = TRUE)
  ready <- sem_open(paste0(name, "_ready"))
  if (!is.null(ready)) {
    sem_post(ready)
    sem_release(ready)
  }
  state <- new.env(parent = emptyenv())
  state$env <- NULL
  handler <- .worker_handler(state)
  # A plain pool's worker (one state) has its calls that come without an
  # environment to set go to their runner at once; a named pool's goes
  # through the handler, which finds the session's state.
  caller <- if (!isTRUE(.worker$named)) .worker_call
  n <- .Call(C_pool_serve, q, handler, caller, state, as.integer(master_pid), as.numeric(master_start))
  queue_release(q)
  invisible(n)
}

# The handler the native serve loop (pool_serve) calls for every task it
# does not give to the call runner (.worker_call) itself: the environment that came with the task set (step
# one), then the task run (.worker_run_task).
.worker_handler <- function(state) {
  function(id, task, env) {
    # A named pool's worker keeps one state per session (attach.R).
    if (!is.null(named <- .subset2(.worker, "named")) && named) state <- .named_worker_state(state)
    if (!is.null(env)) .worker_set_env(state, env)
    # A call (pool_submit, a future, a cluster's node...) runs its own lean
    # way (worker_call.R).
    if (is.list(task) && is.character(kind <- .subset2(task, "kind")) && length(kind) == 1L &&
        kind == "call") return(.worker_call(state, id, task))
    .worker_run_task(state, id, task)
  }
}

# Runs one task: interrupts accepted, a token of the CPU budget held, the
# runner of its kind called; the tidying after it (.worker_tidy) whatever
# way it ends. Nothing may leave the loop: the chunk runner and the call
# runner catch the errors of the code they run; a task that is not one of
# ours fails alone.
.worker_run_task <- function(state, id, task) {
  .worker$task_id <- id
  on.exit(.worker$task_id <- NULL)
  on.exit(.worker_tidy(task), add = TRUE)
  # The task may be interrupted from here on (see .worker_grace).
  .Call(C_pool_task_accept, .worker$grace)
  kind <- if (is.list(task)) task$kind
  # A pool under the CPU budget: a token per chunk (budget.R; a call takes
  # its own in worker_call.R).
  if (isTRUE(.worker$budget) && identical(kind, "chunk")) {
    on.exit(.Call(C_budget_give), add = TRUE)
    if (!.Call(C_budget_hold) && !.worker_wait_token(task$timeout))
      return(.worker_token_timed_out(task))
  }
  if (identical(kind, "setup")) return(.worker_run_setup(state, task))
  if (!is.null(state$setup_error)) return(.worker_setup_failed(state, task))
  if (identical(kind, "chunk")) return(.worker_run_chunk(state, task))
  list(ok = FALSE, condition = simpleError("not a pool task"))
}

# The main function of a forked worker, called in a top-level context of
# its own (pool_fork); the process ends when it returns. R's own exit must
# never run in a forked worker: it would run the master's exit finalizers
# (its pools', its processx processes') and remove the temporary directory
# the worker shares with the master. So quit() in a task (or R's end on a
# fatal error) ends the worker at the exit finalizers, which run newest
# first: those of the worker's own objects (its share()d data) run, then
# the worker's hook ends the process before any of the master's. A crash,
# SIGUSR1 or SIGUSR2 ends it at once (fork_worker). Processes the worker
# starts get their temporary directories under the pool's.
.pool_fork_main <- function(name, self, tmp) {
  hook <- new.env(parent = emptyenv())
  reg.finalizer(hook, function(e) .Call(C_pool_end_worker), onexit = TRUE)
  .worker$exit_hook <- hook
  Sys.setenv(TMPDIR = tmp)
  .pool_worker_main(name, self[1], self[2], fork = TRUE)
}

# The garbage a worker holds. R collects when its heap is full, and lets the
# heap grow with what the session holds: a worker whose tasks copy blocks of
# a large vector keeps tens of megabytes of dead copies. The worker watches
# its anonymous resident memory (a cheap read, at most once a millisecond)
# after each task and between the elements of short chunks; when it grew by
# more than the limit since the last collection, a collection of the young
# generation runs (where the dead copies of the last moments are; about a
# millisecond); the next allocations take the freed memory, and the heap
# gives it back to the system when the worker has waited a second for work
# (given back at once, the next task faults it in again page by page). The
# limit is NORBIPC_WORKER_GC_MB in the worker's environment (megabytes; 0
# turns the watch off), 32 by default: measured in bench/ (the share
# benchmark and a map whose elements each leave 1 MB of garbage), a lower
# limit holds less but costs more on garbage-heavy maps, a higher one
# (64) lets R's own schedule come first.
.worker_gc_limit <- function() {
  v <- suppressWarnings(as.numeric(Sys.getenv("NORBIPC_WORKER_GC_MB", "32")))
  if (length(v) != 1L || is.na(v) || v < 0) 32 else v
}

# A worker's running task is interrupted when the master asks (a map
# interrupted or stopped by a failure, a future cancelled: the pool's task
# signal, see src/platform/task_signals.h) or when an element of a chunk
# passes its time-out. R raises the interrupt at its next check; one the
# task's code does not catch ends the task (it fails with an error of class
# norbIPC_interrupted) and the worker serves on. A worker that has not come
# back within the grace period (stuck in native code that does not look
# for interrupts) kills itself and is replaced. The grace period is
# NORBIPC_INTERRUPT_GRACE in the worker's environment (seconds), 1 by
# default.
.worker_grace <- function() {
  v <- suppressWarnings(as.numeric(Sys.getenv("NORBIPC_INTERRUPT_GRACE", "1")))
  if (length(v) != 1L || is.na(v) || v <= 0) 1 else v
}

# After every task: the heap watch, the output printed outside elements,
# and the count of the task's elements (a chunk's; 1 for a standalone
# task), which with the resident memory tells the worker whether it
# retires after this task (see pool_start()'s max_tasks).
.worker_tidy <- function(task = NULL) {
  if (.Call(C_heap_watch_due)) .worker_collect()
  # Shared data the master released, which the last map's environment held.
  .Call(C_share_collect_released, FALSE)
  w <- .worker
  out <- w$out
  if (!is.null(out) && (length(rawConnectionValue(out)) != w$out_mark ||
                        length(rawConnectionValue(w$err)) != w$err_mark)) .worker_out_flush()
  .Call(C_pool_worker_done, task)
  invisible(NULL)
}

# Runs between elements too: nothing may leave it (a finalizer's error
# would otherwise be taken for the next element's).
.worker_collect <- function() {
  tryCatch(gc(verbose = FALSE, full = FALSE), error = function(e) NULL)
  .Call(C_heap_watch_collected)
  invisible(NULL)
}

# Loads (attaches) packages the way the master had them for the code sent.
.worker_load <- function(packages) {
  for (p in packages) {
    if (!(paste0("package:", p) %in% search()))
      suppressPackageStartupMessages(library(p, character.only = TRUE))
  }
}

# The environment of a map: its function with its globals, the extra
# arguments, and a runner applying one to each element.
.worker_set_env <- function(state, env) {
  .worker_setups(state, env$setups)
  state$env <- env
  .Call(C_share_collect_released, TRUE)
  state$runner <- NULL
  state$fun <- NULL
  state$error <- NULL
  on.exit(.worker_out_flush())
  tryCatch({
    .worker_load(env$packages)
    f <- .attach_globals(env$f, env$globals)
    state$fun <- f
    # The chunk loop calls FUN(x[[i]], ...) in the runner's environment.
    make <- function(FUN, ...) function(xi) FUN(xi, ...)
    state$runner <- do.call(make, c(list(f), env$dots), quote = TRUE)
  }, error = function(e) state$error <- e)
}

# Makes the globals of `f` visible to it: in a fresh environment (parent:
# the global environment) that the chain of `f`'s environments reaches
# before the global environment. The functions among the globals are made
# to reach it too, so that a helper of the master's global environment
# finds the constants it uses there.
.attach_globals <- function(f, globals) {
  if (!length(globals) || !is.function(f) || is.primitive(f)) return(f)
  .reach_globals(f, .globals_env(globals))
}

# An environment under `parent` holding `globals` (a named list; a "..."
# entry becomes the environment's own `...`). The closures among them are
# made to reach `hook` (by default the new environment) before the global
# environment.
.globals_env <- function(globals, parent = globalenv(), hook = NULL) {
  dots <- globals[["..."]]
  if (is.null(dots)) {
    env <- new.env(parent = parent)
  } else {
    env <- do.call(.dots_frame, as.list(dots), quote = TRUE)
    parent.env(env) <- parent
    globals[["..."]] <- NULL
  }
  if (length(globals)) list2env(globals, envir = env)
  if (is.null(hook)) hook <- env
  held <- ls(hook, all.names = TRUE, sorted = FALSE)
  for (name in names(globals)) {
    v <- globals[[name]]
    if (typeof(v) == "closure") assign(name, .reach_globals(v, hook, held), envir = env)
  }
  env
}

.dots_frame <- function(...) environment()

# `fn` with the chain of its environments reaching `hook` where it reached
# the global environment: a function of the global environment that names
# one of the objects `hook` holds (`held`) becomes a copy with `hook` as
# its environment and its byte code kept (.closure_in); one that names
# none of them stays as it is, in the global environment, where R finds
# the functions it calls fastest (through an environment of its own, every
# call of a base function in a loop costs a few nanoseconds more, a tenth
# of the time of a tight loop). For one of a local frame (a copy made by
# unserialize), the frame nearest the global environment gets `hook` as its
# parent. Chains that end in a package stay as they are.
.reach_globals <- function(fn, hook, held = ls(hook, all.names = TRUE, sorted = FALSE)) {
  e <- environment(fn)
  if (identical(e, globalenv())) {
    used <- c(all.names(body(fn)), unlist(lapply(formals(fn), all.names)))
    return(if (any(held %in% used)) .closure_in(fn, hook) else fn)
  }
  while (!identical(e, emptyenv()) && !identical(e, hook) && !identical(e, baseenv()) &&
         !isNamespace(e)) {
    p <- parent.env(e)
    if (identical(p, globalenv())) {
      parent.env(e) <- hook
      break
    }
    e <- p
  }
  fn
}

# Runs the elements of a chunk; returns their values, which failed, and the
# warnings and messages they signalled (with the element's position). A
# chunk of a map that stops at its first failure (task$stop) ends there.
.worker_run_chunk <- function(state, task) {
  env <- state$env
  x <- task$x
  n <- length(x)
  if (is.null(env) || !identical(env$map, task$map))
    return(list(map = task$map, stale = TRUE))
  if (!is.null(state$error)) {
    return(list(map = task$map, values = rep(list(state$error), n), failed = seq_len(n),
                conds = list()))
  }
  # The elements run in the native chunk runner (src/pool/worker_loop.cpp):
  # it calls FUN(x[[i]], ...) in the runner's environment, sets the seeds,
  # arms each element's deadline, counts the elements done and, in short
  # chunks, looks at the heap watch between elements. An element's error
  # (or interrupt, with a time-out) leaves it to the tryCatch here, which
  # hands it back to the runner and runs it on. `pos` is its private record
  # of the element running, which the handlers here read.
  if (!is.null(task$seeds)) {
    saved <- .rng_save()
    on.exit(.rng_restore(saved))
  }
  pos <- integer(1L)
  conds <- list()
  relay <- function(cond) {
    conds[[length(conds) + 1L]] <<- list(i = pos[1L], cond = cond, at = .worker_out_at())
  }
  timeout <- task$timeout
  control <- list(stop = isTRUE(task$stop), prog = task$prog, watch = n <= 64L,
                  collect = .worker_collect, at = .worker_out_at, dots = length(env$dots) > 0L,
                  timeout = timeout)
  if (!is.null(timeout)) {
    control$timeout_error <- .timeout_error(timeout)
    control$interrupted <- .interrupted_error()
  }
  loop <- .Call(C_pool_chunk_new, environment(state$runner), x, task$seeds, control, pos)
  run <- function() withCallingHandlers(
    .Call(C_pool_chunk_run, loop),
    warning = function(w) {
      relay(w)
      invokeRestart("muffleWarning")
    }, message = function(m) {
      relay(m)
      invokeRestart("muffleMessage")
    }, interrupt = function(cond) {
      # An interrupt of no cause in a chunk with a time-out: a deadline that
      # passed as its element ended just in time. It is resumed.
      if (!is.null(timeout) && .Call(C_pool_interrupt_cause, FALSE) == 0L) {
        resume <- findRestart("resume", cond)
        if (!is.null(resume)) invokeRestart(resume)
      }
    })
  fail <- function(cond) .Call(C_pool_chunk_fail, loop, cond)
  while (if (is.null(timeout)) tryCatch(run(), error = fail)
         else tryCatch(run(), error = fail, interrupt = fail)) {}
  r <- .Call(C_pool_chunk_result, loop)
  if (r$ended) return(list(ok = FALSE, condition = .interrupted_error()))
  .worker_chunk_output(list(map = task$map, values = r$values, failed = r$failed, conds = conds,
                            secs = r$secs, bytes = r$bytes), task, r$failed_at)
}

# A chunk's result with what its elements printed (`out`, raw) and, when
# elements failed, the positions in it where they failed (`failed_at`).
.worker_chunk_output <- function(res, task, failed_at) {
  con <- .worker$out
  if (!is.null(con) && length(rawConnectionValue(con)) != .worker$out_mark) {
    out <- .worker_out_take()
    if (!isFALSE(task$stdout)) res$out <- out
  }
  if (length(failed_at)) {
    res$failed_at <- failed_at
    .worker_out_check()
  }
  res
}

# The error of an element past its time-out.
.timeout_error <- function(seconds, stuck = FALSE) {
  structure(class = c("norbIPC_timeout", "error", "condition"),
            list(message = sprintf("the element took longer than its time-out of %s s%s",
                                   format(seconds),
                                   if (stuck) " and its worker, which did not come back, was killed" else ""),
                 call = NULL, timeout = seconds))
}

.interrupted_error <- function() {
  structure(class = c("norbIPC_interrupted", "error", "condition"),
            list(message = "the task was interrupted", call = NULL))
}

# Sends `object` to the master; when the queue has no free slot, tries again
# for at most `timeout` seconds (FALSE then).
.pool_relay <- function(object, timeout = 5) {
  if (!.pool_in_worker() || is.null(.worker$task_id)) return(FALSE)
  msg <- structure(list(task = .worker$task_id, object = object), class = "norbIPC_relay")
  send <- function() if (.Call(C_pool_relay_send, .worker$q, msg)) TRUE
  isTRUE(.wait_until(send, timeout, 0.001))
}
