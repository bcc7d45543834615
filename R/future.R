# A future backend on the worker pool: future::plan(norbIPC::shm_multisession).
#
# The master turns each future into one standalone pool task: the task ships
# what future gives a backend to evaluate (future's own evaluation data) and a
# worker runs future's evaluator on it, which returns the FutureResult. The
# backend keeps the futures it launched in an environment keyed by task id;
# every poll hands each finished result to its future, so a result collected
# while another future was asked about is never lost.

#' A future plan that runs futures on a norbIPC worker pool
#'
#' `future::plan(norbIPC::shm_multisession)` makes `future()`,
#' `future.apply::future_lapply()`, furrr, doFuture and every other code
#' written against future run on a norbIPC pool: R processes of this machine
#' that take their tasks from a shared-memory queue. Moving the same code to
#' a cluster takes one line, for example `plan(future.mirai::mirai_cluster)`
#' or `plan(future.batchtools::batchtools_slurm)`.
#'
#' With `workers = NULL` the futures run on the default pool (see
#' [pool_start()]), which is started when there is none and is left running
#' when the plan changes, for the next plan or `pool_map()` to use. With a
#' number of workers, the default pool is used when it has exactly that many
#' workers; otherwise a pool of that size is started (it becomes the default
#' pool) and is stopped when the plan changes. A pool given in `pool` is used
#' as it is and never stopped by the plan.
#'
#' At most as many futures run at once as the pool has workers: creating one
#' more waits until one of the running futures is resolved. `resolved()`
#' never waits. Immediate conditions, such as progressr's progress updates,
#' are signalled in the master while the future runs, each time the master
#' looks at its futures (`resolved()`, `value()`, creating a future). A
#' future whose worker dies fails with a `FutureError` and the pool replaces
#' the worker. Cancelling a future (`future::cancel(f)`, whose `interrupt =
#' TRUE` is the default) that is still queued drops it; one that already
#' runs is interrupted in its worker, which takes the next future at once (a
#' worker stuck in native code that does not come back within a second is
#' killed and replaced).
#' Inside a pool worker (a nested plan such as
#' `plan(list(shm_multisession, shm_multisession))`), futures run
#' sequentially, as `pool_map()` does there.
#'
#' @param ... Further arguments for future's backend (`earlySignal`, `gc`,
#'   `maxSizeOfObjects`).
#' @param workers `NULL` (the default pool), or the number of workers, or a
#'   function giving it.
#' @param pool A pool from [pool_start()] to run on, or `NULL`.
#' @param envir Not used; part of the signature that `future::plan()` calls.
#' @return `shm_multisession` is a plan for `future::plan()` and is not
#'   called directly.
#' @examples
#' if (requireNamespace("future", quietly = TRUE)) {
#'   old <- future::plan(norbIPC::shm_multisession, workers = 2)
#'   f <- future::future(Sys.getpid())
#'   future::value(f) != Sys.getpid()        # TRUE: it ran in a worker
#'   future::plan(old)                       # stops the plan's workers
#' }
#' @export
shm_multisession <- function(..., workers = NULL, pool = NULL, envir = parent.frame()) {
  stop("shm_multisession is a plan for future::plan(), not a function to call",
       call. = FALSE)
}
class(shm_multisession) <- c("shm_multisession", "multiprocess", "future", "function")
attr(shm_multisession, "init") <- TRUE

# The backend object: future's multiprocess backend plus the pool, whether
# this backend started it, and the futures launched and not yet resolved.
ShmMultisessionFutureBackend <- function(workers = NULL, pool = NULL, ...) {
  if (is.function(workers)) workers <- workers()
  if (!is.null(workers)) {
    if (!is.numeric(workers) || length(workers) != 1L || is.na(workers) ||
        workers < 1 || workers != round(workers))
      stop("'workers' must be NULL or one whole number of at least 1", call. = FALSE)
    workers <- as.integer(workers)
  }
  if (!is.null(pool) && !inherits(pool, "norbIPC_pool"))
    stop("'pool' must be NULL or a pool from pool_start()", call. = FALSE)
  # A worker has no pool of its own: nested futures run there one by one.
  if (.pool_in_worker()) return(future::SequentialFutureBackend(...))
  core <- future::MultiprocessFutureBackend(...)
  core[["workers"]] <- workers
  core[["given_pool"]] <- pool
  core[["pool"]] <- NULL
  core[["owns_pool"]] <- FALSE
  core[["running"]] <- .store_new()  # task id -> future (store.R)
  core[["futureClasses"]] <- c("ShmMultisessionFuture", "MultiprocessFuture", "Future")
  class(core) <- c("ShmMultisessionFutureBackend", class(core))
  .future_pool(core)
  core
}
attr(shm_multisession, "factory") <- ShmMultisessionFutureBackend

# The pool of a backend, found again after it was stopped: the pool given,
# else the default pool for workers = NULL or when it has the wanted size,
# else a pool of the backend's own.
.future_pool <- function(backend) {
  pool <- backend[["pool"]]
  if (!is.null(pool)) return(pool)
  wanted <- backend[["workers"]]
  pool <- backend[["given_pool"]]
  owns <- FALSE
  if (is.null(pool)) {
    pool <- .pool_default(start = is.null(wanted))
    if (is.null(pool) || (!is.null(wanted) && .pool_size(pool) != wanted)) {
      pool <- pool_start(workers = wanted)
      owns <- TRUE
    }
  }
  backend[["pool"]] <- pool
  backend[["owns_pool"]] <- owns
  .pool_on_stop(pool, function(...) .future_pool_gone(backend, pool))
  pool
}

# Called when a pool stops: the backend forgets it, and its futures that
# were still running fail instead of waiting for results that never come.
.future_pool_gone <- function(backend, pool) {
  if (!identical(backend[["pool"]], pool)) return(invisible())
  backend[["pool"]] <- NULL
  backend[["owns_pool"]] <- FALSE
  running <- backend[["running"]]
  for (key in .store_keys(running)) {
    future <- .store_take(running, key)[[1L]]
    .future_fail(future, "the norbIPC pool it ran on was stopped")
  }
  invisible()
}

.future_fail <- function(future, why) {
  label <- future[["label"]]
  if (is.null(label)) label <- "<unnamed>"
  future[["result"]] <- future::FutureError(
    sprintf("Future (%s) of class %s failed: %s", label, class(future)[1], why),
    future = future)
  future[["state"]] <- "failed"
  invisible(future)
}

# Evaluated by a worker: future's own evaluator, with immediate conditions
# sent to the master as they are signalled.
.future_evaluate <- function(data) {
  classes <- data[["capture"]][["immediateConditionClasses"]]
  if (length(classes)) {
    relay <- function(cond) .pool_relay(cond)
    handlers <- rep(list(relay), length(classes))
    names(handlers) <- classes
    data[["capture"]][["immediateConditionHandlers"]] <- handlers
  }
  globals <- data[["core"]][["globals"]]
  if (length(globals)) data[["core"]][["globals"]] <- .globals_future(globals)
  utils::getFromNamespace("evalFuture", "future")(data)
}

# In the master, an object relayed by a running future: signalled as it
# would be at value() time.
.future_signal_relayed <- function(id, cond) {
  if (!inherits(cond, "condition")) return(invisible())
  if (inherits(cond, "message")) message(cond)
  else if (inherits(cond, "warning")) warning(cond)
  else signalCondition(cond)
  invisible()
}

# One look at the pool for every running future of the backend (waiting at
# most `timeout` seconds for one to finish); each finished one gets its
# result. Returns the number of futures still running.
.future_collect <- function(backend, timeout = 0) {
  running <- backend[["running"]]
  keys <- .store_keys(running)
  if (!length(keys)) return(0L)
  pool <- .future_pool(backend)
  done <- .pool_poll(pool, as.integer(keys), timeout = timeout,
                     on_relay = .future_signal_relayed)
  for (key in names(done)) {
    future <- .store_take(running, key)[[1L]]
    if (is.null(future)) next
    .future_take(future, done[[key]])
  }
  length(keys) - length(done)
}

.future_take <- function(future, entry) {
  if (isTRUE(entry[["ok"]]) && inherits(entry[["value"]], "FutureResult")) {
    future[["result"]] <- entry[["value"]]
    if (future[["state"]] == "running") future[["state"]] <- "finished"
    return(invisible(future))
  }
  if (future[["state"]] %in% c("canceled", "interrupted")) {
    .future_canceled(future)
    return(invisible(future))
  }
  cond <- entry[["condition"]]
  why <- if (isTRUE(entry[["ok"]])) {
    sprintf("its worker returned an object of class %s, not a FutureResult",
            class(entry[["value"]])[1])
  } else if (inherits(cond, "norbIPC_worker_died")) {
    sprintf("the worker running it died (%s)", conditionMessage(cond))
  } else {
    sprintf("its worker could not evaluate it (%s)", conditionMessage(cond))
  }
  .future_fail(future, why)
}

.future_canceled <- function(future) {
  label <- future[["label"]]
  if (is.null(label)) label <- "<unnamed>"
  future[["result"]] <- future::FutureCanceledError(
    sprintf("Future (%s) of class %s was canceled", label, class(future)[1]),
    future = future)
  invisible(future)
}

#' @exportS3Method future::launchFuture
launchFuture.ShmMultisessionFutureBackend <- function(backend, future, ...) {
  future::validateFutureGlobals(backend, future)
  pool <- .future_pool(backend)
  # No more futures at once than workers: wait for one to finish.
  while (.future_collect(backend, timeout = 0) >= .pool_size(pool)) {
    .future_collect(backend, timeout = 0.05)
    pool <- .future_pool(backend)
  }
  data <- utils::getFromNamespace("getFutureData", "future")(future)
  id <- .pool_submit(pool, .future_evaluate, list(data))
  future[["norb_task"]] <- id
  future[["backend"]] <- backend
  future[["state"]] <- "running"
  class(future) <- c(backend[["futureClasses"]], "environment")
  .store_put(backend[["running"]], id, future)
  invisible(future)
}

#' @exportS3Method future::resolved
resolved.ShmMultisessionFuture <- function(x, ...) {
  future <- x
  if (future[["state"]] == "created") return(NextMethod())
  if (is.null(future[["result"]]) && future[["state"]] %in% c("running", "canceled", "interrupted")) {
    .future_collect(future[["backend"]], timeout = 0)
    if (is.null(future[["result"]]) && future[["state"]] != "running") {
      .future_drop(future)
    }
  }
  NextMethod()
}

# A canceled future whose result is no longer awaited.
.future_drop <- function(future) {
  backend <- future[["backend"]]
  key <- as.character(future[["norb_task"]])
  .store_drop(backend[["running"]], key)
  .future_canceled(future)
}

#' @exportS3Method future::result
result.ShmMultisessionFuture <- function(future, ...) {
  if (future[["state"]] == "created") future <- future::run(future)
  if (is.null(future[["result"]]) && future[["state"]] != "running") .future_drop(future)
  backend <- future[["backend"]]
  key <- as.character(future[["norb_task"]])
  while (is.null(future[["result"]])) {
    if (!length(.store_present(backend[["running"]], key))) {
      # Not among the backend's running futures (a copy of the future made
      # in another session, say): no result will ever come for it here.
      .future_fail(future, "its task is not known to this session's pool")
      break
    }
    .future_collect(backend, timeout = 0.1)
  }
  result <- future[["result"]]
  if (inherits(result, "FutureError")) stop(result)
  result
}

#' @exportS3Method future::interruptFuture
interruptFuture.ShmMultisessionFutureBackend <- function(backend, future, ...) {
  id <- future[["norb_task"]]
  pool <- backend[["pool"]]
  if (!is.null(id) && !is.null(pool) && is.null(future[["result"]])) {
    .pool_cancel(pool, id)
    .future_drop(future)
    future[["state"]] <- "interrupted"
  }
  invisible(future)
}

#' @exportS3Method future::stopWorkers
stopWorkers.ShmMultisessionFutureBackend <- function(backend, ...) {
  pool <- backend[["pool"]]
  if (is.null(pool) || !backend[["owns_pool"]]) return(FALSE)
  pool_stop(pool)
  TRUE
}

#' @exportS3Method future::nbrOfWorkers
nbrOfWorkers.ShmMultisessionFutureBackend <- function(evaluator) {
  .pool_size(.future_pool(evaluator))
}

#' @exportS3Method future::nbrOfFreeWorkers
nbrOfFreeWorkers.ShmMultisessionFutureBackend <- function(evaluator, background = FALSE, ...) {
  size <- .pool_size(.future_pool(evaluator))
  max(0L, size - .future_collect(evaluator, timeout = 0))
}

#' @exportS3Method future::listFutures
listFutures.ShmMultisessionFutureBackend <- function(backend, ...) {
  running <- backend[["running"]]
  futures <- .store_peek(running, .store_keys(running))
  field <- function(name, missing) {
    vapply(futures, function(f) {
      v <- f[[name]]
      if (is.null(v)) missing else v[[1]]
    }, missing, USE.NAMES = FALSE)
  }
  data <- data.frame(
    counter = as.integer(vapply(futures, function(f) f[["uuid"]][2], "", USE.NAMES = FALSE)),
    start = field("start", NA_real_),
    label = field("label", NA_character_),
    resolved = vapply(futures, function(f) !is.null(f[["result"]]), NA, USE.NAMES = FALSE))
  data[["future"]] <- lapply(unname(futures), list)
  data
}
