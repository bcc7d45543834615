# The CPU budget: this user's machine-wide limit of running elements, kept
# in one small shared record (src/budget/budget.h), and the tokens taken
# from it by the workers of pools under the budget and by with_cpu_token().

#' This user's machine-wide CPU budget
#'
#' `cpu_budget(n)` sets how many elements the pools of all R sessions of
#' this user on this machine that are under the budget (started with
#' `budget = TRUE`, the default for named pools, see [pool_start()]) run at
#' once, together with the code run through [with_cpu_token()];
#' `cpu_budget()` reads it. Until it is set the budget is the number of
#' cores the session that first used it may run on.
#'
#' The budget lives in a small shared record (`/dev/shm/norbIPC_budget_<uid>`,
#' owner-only), which stays as this user's setting. A worker of a pool
#' under the budget takes one token before each chunk (or standalone task)
#' and gives it back when the chunk ends; taking it is one atomic operation
#' while tokens are left. Tokens of a process that died (killed, too) are
#' taken back by the next process that finds the budget exhausted, so none
#' is lost.
#'
#' The environment variable `NORBIPC_BUDGET` chooses another budget: with
#' it set, the record is `/dev/shm/norbIPC_budget_<NORBIPC_BUDGET>`, so that
#' the sessions with the same value (and the workers they start, which
#' inherit it) share a budget of their own, apart from this user's (the
#' package's tests use one this way). It is read when the budget is first
#' used in a process, and must be 1 to 64 letters, digits, `.`, `_` or `-`
#' (an error otherwise).
#'
#' A record that is not valid (empty, cut short, or of another layout) is
#' replaced by a new one when a process first uses the budget; one cut
#' short under a running session makes its next use an error, never a
#' crash, and the use after that opens the record again.
#'
#' A record under the name that another user owns is never opened: the
#' budget is then an error (its path and owner named) for [pool_start()] under
#' the budget, `cpu_budget()` and [with_cpu_token()]; a pool started with
#' `budget = FALSE` runs without it.
#'
#' @param n The budget: a whole number of at least 1.
#' @return `cpu_budget()`: the budget, an integer. `cpu_budget(n)`: the
#'   budget before, invisibly.
#' @examples
#' old <- cpu_budget()
#' cpu_budget(2)
#' cpu_budget()
#' cpu_budget(old)
#' @export
cpu_budget <- function(n) {
  old <- as.integer(.Call(C_budget_read)[1L])
  if (missing(n)) return(old)
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1 || n != round(n))
    stop("cpu_budget: 'n' must be a whole number of at least 1", call. = FALSE)
  .Call(C_budget_set, n)
  invisible(old)
}

#' Runs code holding a token of the CPU budget
#'
#' Waits until a token of this user's [cpu_budget()] is free, evaluates
#' `expr` and gives the token back, also when `expr` fails or is
#' interrupted. The wait sleeps (it does not spin) and is interrupted by
#' Ctrl-C. An element of a map on a pool under the budget already holds a
#' token of its own: `with_cpu_token()` there takes a second one.
#'
#' @param expr The code to run.
#' @return The value of `expr`.
#' @examples
#' with_cpu_token(sum(1:10))
#' @export
with_cpu_token <- function(expr) {
  held <- FALSE
  on.exit(if (held) .Call(C_budget_give))
  # The wait goes in slices; an interrupt is taken between two.
  while (!(held <- .Call(C_budget_hold))) .Call(C_pool_interrupts)
  expr
}

# In a worker of a pool under the budget (R/worker.R), around a chunk or a
# call: C_budget_hold waits one slice for a token, and interrupts (the task
# signal) are taken between slices, so that the task ends interrupted;
# C_budget_give gives a token back only while this process holds one, so a
# wait cut short gives back nothing.

# The wait of a worker's task for a token, after a first slice found none:
# the worker shows "waiting" in pool_status() meanwhile. A chunk of a map
# with a time-out waits no longer than that (FALSE then): the time-out
# counts the wait for a token too.
.worker_wait_token <- function(timeout = NULL) {
  .Call(C_pool_worker_waiting, TRUE)
  on.exit(.Call(C_pool_worker_waiting, FALSE))
  end <- if (is.null(timeout)) Inf else proc.time()[[3L]] + timeout
  repeat {
    .Call(C_pool_interrupts)
    if (.Call(C_budget_hold)) return(TRUE)
    if (proc.time()[[3L]] >= end) return(FALSE)
  }
}

# The result of a chunk that got no token within its time-out: none of its
# elements ran, and each fails as past its time-out.
.worker_token_timed_out <- function(task) {
  err <- structure(class = c("norbIPC_timeout", "error", "condition"), list(
    message = sprintf("the element waited longer than its time-out of %s s for a token of the CPU budget",
                      format(task$timeout)),
    call = NULL, timeout = task$timeout))
  n <- length(task$x)
  list(map = task$map, values = rep(list(err), n), failed = seq_len(n), conds = list())
}

# Opens the budget at once, for pool_start(budget = TRUE): a record that
# cannot be used (another user's, for one) fails the start, never the
# elements of every map later.
.budget_check <- function(where) {
  tryCatch(.Call(C_budget_read),
           error = function(e) stop(where, ": ", conditionMessage(e), call. = FALSE))
  invisible(TRUE)
}
