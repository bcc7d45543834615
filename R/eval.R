# pool_eval(): an expression evaluated once on every worker of a pool, and
# again on every worker that joins later.
#
# Workers serve one shared queue, so no task can be addressed to a worker.
# The pool keeps the list of its setups (numbered expressions) and sends it
# in every environment it gives the queue (pool_eval's own, and every
# map's after it); the queue hands a changed environment to each worker
# with the first task it takes afterwards, a worker started later (a
# replacement after a death or a retirement) included. A worker runs the
# setups it has not run yet, in order, before that task.
#
# For pool_eval() to return each worker's value at once, it also sends a
# round of one task per worker that each wait, once taken, until all are
# taken (a counter of the pool's status record): no worker can take two,
# so each answers once. A worker that could not run a setup it was sent
# later (a replacement whose package is missing, say) fails the task that
# follows with the setup's error.

#' Evaluates an expression on every worker of a pool
#'
#' `pool_eval(expr)` evaluates `expr` (not evaluated here: as with
#' `local()`, the expression is given as it is, `pool_eval(library(data.table))`
#' or `pool_eval({ x <- 1; y <- 2 })`) once in the global environment of
#' every worker of the pool and returns the values. The pool keeps the
#' expression: a worker that starts later (replacing one that died or that
#' retired after `max_tasks` or `max_memory`, see [pool_start()]) evaluates
#' it, with every earlier one and in the same order, before its first
#' task, so later maps can rely on what it set up.
#'
#' The expression sees the worker's global environment, not the caller's:
#' values of this session go in with [bquote()], e.g.
#' `eval(bquote(pool_eval(n <- .(n))))`, or as arguments of a map.
#'
#' An error on any worker makes `pool_eval()` fail with that error, naming
#' the worker's process, and the pool forgets the expression (workers that
#' did evaluate it keep what it did). Workers that serve a [pool_cluster()]
#' evaluate it when the cluster gives them back; their values are NULL.
#' It cannot be called while a map runs on the pool (from one of its
#' condition handlers).
#'
#' @param expr An expression, not evaluated in this session.
#' @param .pool The pool; by default the default pool (started when there
#'   is none).
#' @return A list with one value per worker, in the order of the rows of
#'   [pool_status()] (invisibly when the value of `expr` is invisible on
#'   every worker).
#' @examples
#' p <- pool_start(2)
#' pool_eval(library(tools), .pool = p)
#' pool_eval({ k <- 10; Sys.getpid() }, .pool = p)
#' pool_map(1:3, function(i) i + k, .pool = p)
#' pool_stop(p)
#' @export
pool_eval <- function(expr, .pool = NULL) {
  expr <- substitute(expr)
  if (.pool_in_worker()) stop("pool_eval: cannot be called inside a pool worker", call. = FALSE)
  pool <- if (is.null(.pool)) .pool_default(TRUE, announce = TRUE) else .pool
  if (!inherits(pool, "norbIPC_pool")) stop("pool_eval: '.pool' must be a pool from pool_start()", call. = FALSE)
  .pool_own(pool, "pool_eval")
  if (isTRUE(pool$stopped)) stop("pool_eval: the pool has been stopped", call. = FALSE)
  .named_refuse_eval(pool)
  if (.held_busy(pool))
    stop("pool_eval: a map is running on this pool; call it after the map ends", call. = FALSE)
  .engine_of(pool)$eval(pool, expr)
}

# The error of a setup that failed on worker `pid`.
.eval_error <- function(cond, pid) {
  if (!inherits(cond, "condition")) cond <- simpleError(as.character(cond))
  cond$message <- sprintf("pool_eval: the expression failed on the worker (process %s): %s",
                          format(pid), conditionMessage(cond))
  cond$call <- NULL
  if (!inherits(cond, "error")) class(cond) <- c(class(cond), "error")
  cond
}

# Gives the queue an environment that holds the setups (and no map): the
# next map sends its own again, with them.
.eval_send_setups <- function(pool) suspendInterrupts({
  .held_forget(pool)
  .Call(C_pool_set_env, .subset2(pool, "q"), list(map = NULL, setups = pool$setups))
})

# One task per worker that serves no cluster, each answering for the
# worker that takes it: list(pid, ok, value or condition, visible). A task
# whose worker died is sent again (the replacement answers).
.eval_round <- function(pool, seq) {
  n <- max(0L, pool$size - .pool_lent(pool))
  if (n == 0L) return(list())
  round <- .Call(C_pool_counter_start, pool$status, 0L)
  ids <- integer()
  on.exit({
    .Call(C_pool_counter_end, pool$status, round)
    .pool_cancel(pool, ids)
  })
  task <- list(kind = "setup", seq = seq, round = round, n = n)
  for (i in seq_len(n)) ids <- c(ids, .eval_submit(pool, task))
  answers <- list()
  while (length(ids)) {
    got <- .pool_poll(pool, ids, timeout = 0.05)
    ids <- setdiff(ids, as.integer(names(got)))
    for (e in got) {
      if (isTRUE(e$ok)) {
        answers[[length(answers) + 1L]] <- e$value
      } else if (inherits(e$condition, "norbIPC_worker_died")) {
        ids <- c(ids, .eval_submit(pool, task))
      } else {
        answers[[length(answers) + 1L]] <- list(pid = NA, ok = FALSE, condition = e$condition)
      }
    }
  }
  answers
}

# Queues one task of a round, recorded as the pool's standalone tasks are.
.eval_submit <- function(pool, task) {
  repeat {
    id <- suspendInterrupts({
      id <- .Call(C_pool_submit, .subset2(pool, "q"), list(task))
      if (length(id)) .store_put(.subset2(pool, "calls"), id, TRUE)
      id
    })
    if (length(id)) return(as.integer(id))
    .pool_pump(pool, 0.05)
  }
}

# In a worker: runs the setups it has not run yet, in order, in the global
# environment. The value of the last is kept for the round that asks for
# it; a failure is kept until the next task (see .worker_setup_failed).
.worker_setups <- function(state, setups) {
  done <- state$setup_seq %||% 0
  for (s in setups) {
    if (s$seq <= done) next
    r <- tryCatch({
      v <- withVisible(eval(s$expr, globalenv()))
      list(ok = TRUE, value = v$value, visible = v$visible)
    }, error = function(e) list(ok = FALSE, condition = e))
    state$setup_seq <- done <- s$seq
    state$setup_last <- c(list(seq = s$seq), r)
    if (!r$ok && is.null(state$setup_error)) state$setup_error <- state$setup_last
  }
  invisible(NULL)
}

# A task of a round: waits until every task of the round is taken, then
# answers with this worker's result of the setup.
.worker_run_setup <- function(state, task) {
  .Call(C_pool_worker_arrive, task$round, as.integer(task$n))
  last <- state$setup_last
  err <- state$setup_error
  if (!is.null(err) && identical(err$seq, task$seq)) state$setup_error <- NULL
  answer <- if (!is.null(last) && identical(last$seq, task$seq)) {
    state$setup_last <- NULL
    c(list(pid = Sys.getpid()), last[c("ok", "value", "condition", "visible")])
  } else {
    # The setup was withdrawn before this worker got it.
    list(pid = Sys.getpid(), ok = TRUE, value = NULL, visible = FALSE)
  }
  list(ok = TRUE, value = answer)
}

# A task that follows a setup that failed on this worker fails with the
# setup's error (once: the worker serves on).
.worker_setup_failed <- function(state, task) {
  err <- state$setup_error
  state$setup_error <- NULL
  cond <- structure(class = c("norbIPC_setup_failed", "error", "condition"), list(
    message = sprintf("the setup sent by pool_eval() failed on this worker (process %d): %s",
                      Sys.getpid(), conditionMessage(err$condition)),
    call = NULL, condition = err$condition))
  if (is.list(task) && identical(task$kind, "chunk")) {
    n <- length(task$x)
    return(list(map = task$map, values = rep(list(cond), n), failed = seq_len(n), conds = list()))
  }
  list(ok = FALSE, condition = cond)
}
