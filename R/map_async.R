# Asynchronous maps (pool_map(.async = TRUE)): the map's driver (its state
# and its steps, .map_step: map.R) driven by the verbs of its handle
# instead of pool_map's loop, and the one-element map, which goes as a
# call (call.R).

# Starts an asynchronous map and gives its handle: the map's environment
# is set and its first chunks queued. The map counts as running (see
# .map_env) until it has come, failed or been cancelled.
.amap <- function(x, f, dots, pool, chunk_size, seeds, errors, retries, timeout, stdout, progress) {
  if (isTRUE(progress)) stop("pool_map: '.progress' is not available with '.async'", call. = FALSE)
  n <- length(x)
  if (n == 0L || isTRUE(.worker$active))
    return(.amap_handle(NULL, "done", NULL, seeds, x, f, dots, errors))
  pool <- .map_pool(pool)
  engine <- .engine_of(pool)
  if (!engine$async)
    stop("pool_map: '.async' is not available on a pool of mirai's daemons; ",
         "pool_submit() makes asynchronous calls there", call. = FALSE)
  st <- .map_state(pool, engine, x, seeds, chunk_size, errors, retries, timeout, stdout)
  ok <- FALSE
  on.exit(if (!ok) .map_close(st))
  .map_begin(st, f, dots)
  .map_fill(st)
  ok <- TRUE
  .amap_handle(st, "pending", NULL)
}

.amap_handle <- function(st, state, value, ...) {
  h <- new.env(parent = emptyenv())
  h$st <- st
  h$state <- state
  h$value <- value
  h$error <- NULL
  if (state == "done" && is.null(st)) h$value <- .amap_local(...)
  if (!is.null(st)) reg.finalizer(h, .amap_dropped)
  x <- list(h)
  class(x) <- c("norbIPC_map", "norbIPC_async")
  x
}

# A pending map whose handle was dropped still counts as running: the next
# map of its pool ends it (.amap_sweep). The finalizer only notes it, since
# it may run in the middle of anything.
.amap_dropped <- function(h) {
  st <- h$st
  if (is.null(st) || !isTRUE(st$running)) return(invisible())
  pool <- st$pool
  assign("amap_dropped", c(.subset2(pool, "amap_dropped"), list(st)), envir = pool)
}

.amap_sweep <- function(pool) {
  dropped <- .subset2(pool, "amap_dropped")
  assign("amap_dropped", NULL, envir = pool)
  for (st in dropped) {
    if (!st$running || .subset2(pool, "stopped")) next
    .map_end(st, st$pending)
  }
}

# A map with nothing to send (no element), or one made inside a worker
# (sequential there).
.amap_local <- function(seeds, x, f, dots, errors) {
  if (!length(x)) return(stats::setNames(list(), names(x)))
  .map_sequential(x, f, seeds, errors, dots)
}

.amap_check <- function(h, what) {
  if (h$state != "pending") return(invisible())
  if (.subset2(h$st$pool, "stopped")) .call_stopped_error(what)
}

.amap_value <- function(h, timeout) {
  .amap_check(h, "pool_value")
  if (h$state == "cancelled") stop(.call_cancelled_error())
  if (h$state == "error") stop(h$error)
  if (h$state == "done") return(h$value)
  st <- h$st
  deadline <- if (!is.null(timeout)) proc.time()[[3L]] + timeout
  while (st$left > 0L) {
    wait <- if (is.null(deadline)) 0.05 else min(0.05, max(0, deadline - proc.time()[[3L]]))
    tryCatch(.map_step(st, wait), error = function(e) {
      # .errors = "stop": the map ended with this error (see .map_stop).
      if (!st$running) {
        h$state <- "error"
        h$error <- e
        h$st <- NULL
      }
      stop(e)
    })
    if (st$left > 0L && !is.null(deadline) && proc.time()[[3L]] >= deadline)
      stop(.call_timeout_error(timeout))
    if (st$left > 0L && .subset2(st$pool, "stopped")) .call_stopped_error("pool_value")
  }
  h$value <- .map_finish(st)
  h$state <- "done"
  h$st <- NULL
  h$value
}

# Ready when nothing is left to queue and every chunk in flight has come
# (its result is in the store).
.amap_ready <- function(h) {
  .amap_check(h, "pool_ready")
  if (h$state != "pending") return(TRUE)
  st <- h$st
  .map_fill(st)
  st$engine$landed(st) && !length(st$todo)
}

.amap_cancel <- function(h) {
  .amap_check(h, "pool_cancel")
  if (h$state != "pending") return(invisible(FALSE))
  st <- h$st
  suspendInterrupts({
    .map_end(st, st$pending)
    h$state <- "cancelled"
    h$st <- NULL
  })
  invisible(TRUE)
}

.amap_state <- function(h) {
  if (h$state != "pending") return(h$state)
  pool <- h$st$pool
  if (.subset2(pool, "stopped")) return("stopped")
  if (length(.Call(C_pool_held, .subset2(pool, "q"))) > 1L) "running" else "pending"
}
