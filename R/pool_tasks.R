# The pool's tasks and its store, as the back ends use them (see the
# internal interface at the top of pool.R): a task is a call (worker_call.R)
# queued by the call's route (call_route.R); results come into the pool's
# store (store.R: its tables `store`, `relays`, `discard`, `calls` and
# `lent`, keyed by task id) through one routine, which .pool_pump and the
# call's wait share. Warnings and messages of these tasks are not captured
# (capture = FALSE): what they print goes to the worker's log.

# The tables the routines store results into: list(results, relays,
# discard), made once per pool.
.pool_tables <- function(pool) {
  tabs <- .subset2(pool, "tables")
  if (is.null(tabs)) {
    tabs <- list(.subset2(pool, "store"), .subset2(pool, "relays"), .subset2(pool, "discard"))
    assign("tables", tabs, envir = pool)
  }
  tabs
}

# Queues one task: do.call(fun, args) in a worker, with `globals` and
# `packages` (see pool.R). When the queue is full it takes results in
# (which frees their slots) until the task fits. The id is recorded in the
# same step as the task is queued: an interrupt cannot come in between.
.pool_submit <- function(pool, fun, args = list(), globals = NULL, packages = character()) {
  if (.engine_is_mirai(pool)) return(.engine_pool_submit(pool, fun, args, globals, packages))
  .pool_check(pool)
  if (.subset2(pool, "lent_n") >= .subset2(pool, "size")) .pool_refuse_lent(pool)
  task <- list(kind = "call", map = NULL, fn = list(f = fun, globals = globals, packages = packages),
               args = args, seed = NULL, capture = FALSE)
  h <- .call_handle(pool, fun, task)
  .call_queue(h)
  .store_put(.subset2(pool, "calls"), h$id, TRUE)
  h$id
}

# Takes every result that came into the store; every 0.1 s also fails the
# tasks of dead workers and replaces those workers. Waits at most `timeout`
# seconds for a first result (with `ids`: until one of those tasks has its
# entry). Returns the keys of the entries it stored. The routine stores
# what it takes off the queue before it returns; the look at the workers
# runs with interrupts held back (a task it fails must be stored).
.pool_pump <- function(pool, timeout = 0, ids = NULL) {
  got <- .Call(C_pool_results_take, .subset2(pool, "q"), timeout, .pool_tables(pool), ids)
  if (got$took) pool$took <- .subset2(pool, "took") + 1
  keys <- as.character(got$stored)
  now <- proc.time()[[3L]]
  if (now >= .subset2(pool, "next_check")) {
    pool$next_check <- now + 0.1
    keys <- c(keys, suspendInterrupts(.pool_check_workers(pool)))
  }
  .Call(C_pool_interrupts)
  keys
}

.pool_wait <- function(pool, timeout) {
  .pool_check(pool)
  if (.engine_is_mirai(pool)) return(.engine_pool_wait(pool, timeout))
  .pool_pump(pool, timeout)
  invisible(NULL)
}

# The entries of the tasks among `ids` that finished, as a list named by
# id; they leave the store (see pool.R). Waits at most `timeout` seconds
# for one, in slices (.wait_results).
.pool_poll <- function(pool, ids, timeout = 0, on_relay = NULL) {
  if (.engine_is_mirai(pool)) return(.engine_pool_poll(pool, ids, timeout))
  .pool_check(pool)
  keys <- as.character(ids)
  deliver <- if (!is.null(on_relay)) function() .pool_deliver_relays(pool, keys, on_relay)
  done <- .wait_results(pool, keys, timeout, deliver)
  out <- suspendInterrupts({
    out <- .store_take(pool$store, done)
    .store_drop(pool$calls, done)
    .store_drop(pool$relays, done)
    out
  })
  for (k in done) {
    e <- out[[k]]
    if (isTRUE(e$died)) out[[k]] <- list(ok = FALSE, condition = e$condition)
  }
  out
}

.pool_deliver_relays <- function(pool, keys, on_relay) {
  for (k in .store_present(pool$relays, keys)) {
    objs <- .store_take(pool$relays, k)[[1L]]
    for (o in objs) on_relay(as.integer(k), o)
  }
}

# Drops queued tasks and interrupts running ones; results already in the
# store go, those still to come are dropped when they arrive.
.pool_cancel <- function(pool, ids) {
  if (.engine_is_mirai(pool)) return(.engine_pool_cancel(pool, ids))
  if (isTRUE(pool$stopped) || !length(ids)) return(invisible(NULL))
  keys <- as.character(ids)
  suspendInterrupts({
    dropped <- .Call(C_pool_cancel, pool$q, as.integer(ids))
    if (length(dropped)) pool$took <- .subset2(pool, "took") + 1
    running <- setdiff(keys, as.character(dropped))
    if (length(running)) .Call(C_pool_interrupt, pool$q, as.integer(running))
    finished <- .store_present(pool$store, running)
    .store_drop(pool$store, finished)
    gone <- setdiff(running, finished)
    if (length(gone)) .store_put_all(pool$discard, gone, rep(list(TRUE), length(gone)))
    .store_drop(pool$relays, keys)
    .store_drop(pool$calls, keys)
  })
  invisible(NULL)
}

# Lent workers: a lent task whose worker died counts no more once the
# worker was replaced. A cluster's finalizer gives its workers back, and
# may run in the middle of this code: each step is one routine.
.pool_lend <- function(pool, id, pid) {
  .store_put(pool$lent, id, pid)
  pool$lent_n <- .store_count(pool$lent)
  invisible(pool)
}

.pool_unlend <- function(pool, ids) {
  .store_drop(pool$lent, ids)
  pool$lent_n <- .store_count(pool$lent)
  invisible(pool)
}

.pool_lent <- function(pool) {
  keys <- .store_keys(pool$lent)
  if (!length(keys)) return(0L)
  pids <- vapply(pool$workers, function(w) as.numeric(w$pid), 1)
  held <- .store_peek(pool$lent, keys)
  gone <- keys[!vapply(held, function(p) !is.null(p) && p %in% pids, TRUE)]
  if (length(gone)) .pool_unlend(pool, gone)
  pool$lent_n
}
