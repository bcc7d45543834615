# Waits that end: every blocking wait runs in short slices of native waiting,
# so an interrupt is taken between two slices (the native routine takes it
# before it waits, when no native state is alive) and a time-out ends it.

# How long one slice of native waiting lasts, in seconds: the most an
# interrupt waits before it is taken.
.wait_slice <- 0.1

.wait_check_timeout <- function(timeout) {
  if (!is.null(timeout) &&
      !(is.numeric(timeout) && length(timeout) == 1L && !is.na(timeout) && timeout >= 0)) {
    stop("'timeout' must be NULL or a single non-negative number of seconds.", call. = FALSE)
  }
}

# A wait is one native call for its first slice, made by the wrapper itself
# (so that an error names the wrapper's call), and, when that gives the
# wait's `pending` value, the rest of it here. .wait_timed() writes those
# wrappers.

# How long the first slice may wait; checks `timeout` (seconds, NULL for no
# limit). Wrappers call it only for a time-out: a wait without one, the
# common case in tight loops, costs no function call here.
.wait_first_slice <- function(timeout) {
  .wait_check_timeout(timeout)
  min(.wait_slice, timeout)
}

# Calls `attempt(seconds)` in slices until it gives something other than
# `pending`, and gives that; with a `timeout` gives `pending` once the time
# has run out. A first slice has already passed without an answer.
.wait_rest <- function(attempt, timeout, pending) {
  if (is.null(timeout)) {
    repeat {
      out <- attempt(.wait_slice)
      if (!identical(out, pending)) return(out)
    }
  }
  left_at_start <- timeout - .wait_slice
  if (left_at_start <= 0) return(pending)
  deadline <- proc.time()[[3L]] + left_at_start
  repeat {
    left <- max(0, deadline - proc.time()[[3L]])
    out <- attempt(min(.wait_slice, left))
    if (!identical(out, pending) || left <= .wait_slice) return(out)
  }
}

# Makes the R function of a timed native wait: a function of the arguments
# `args` (an alist, as of formals()) and `timeout = NULL`, which calls the
# routine named `routine` with those arguments and the seconds of a slice.
# The function makes the first slice's call in its own body, so that an
# error names the user's call and a wait that need not wait costs one
# native call and no R function call; when that call gives `pending` (FALSE
# or NULL: the slice passed without an answer), .wait_rest() waits the
# rest. The function gives `value`, an expression of the answer `got`.
# The wrappers are made when the package is installed: the files that make
# them say `@include wait.R`, so that roxygen keeps this file before them in
# the Collate field of DESCRIPTION.
.wait_timed <- function(routine, args, pending, value = quote(got)) {
  stopifnot(is.null(pending) || identical(pending, FALSE),
            !any(c("got", "seconds", "timeout") %in% names(args)))
  native <- function(seconds) {
    as.call(c(quote(.Call), as.name(routine), lapply(names(args), as.name), seconds))
  }
  nothing_yet <- if (is.null(pending)) quote(is.null(got)) else quote(is.logical(got) && !got)
  attempt <- call("function", as.pairlist(alist(seconds = )), native(quote(seconds)))
  body <- bquote({
    got <- .(native(quote(if (is.null(timeout)) .wait_slice else .wait_first_slice(timeout))))
    if (.(nothing_yet)) got <- .wait_rest(.(attempt), timeout, .(pending))
    .(value)
  })
  as.function(c(args, alist(timeout = NULL), list(body)), envir = parent.frame())
}

# The one wait for results of the shared-memory pool: waits at most
# `timeout` seconds (Inf: without end) until one of the tasks `ids` has its
# entry in the pool's store, taking in every result that comes meanwhile,
# and gives the keys among `ids` that have one (character; character() when
# none came in time). The wait goes in slices, between which interrupts are
# taken and dead workers found (their tasks get their entries then).
# `deliver` (a function, or NULL) runs before every look (the relayed
# objects of a task go to their reader; a relay ends a slice then).
.wait_results <- function(pool, ids, timeout = 0, deliver = NULL) {
  keys <- as.character(ids)
  store <- .subset2(pool, "store")
  look <- function() {
    if (!is.null(deliver)) deliver()
    done <- .store_present(store, keys)
    if (length(done)) done
  }
  .pool_pump(pool, 0)
  wanted <- if (is.null(deliver)) keys
  done <- .wait_until(look, timeout, function(left) .pool_pump(pool, min(0.05, left), wanted))
  if (is.null(done)) character() else done
}

# Polls until something is done or a deadline passes, for the waits that
# look at R state between short native waits or sleeps: calls `look()`
# until it gives something other than NULL, and gives that; gives NULL once
# `timeout` seconds have passed (Inf: no limit) with nothing. Between two
# looks it calls `pause(left)` (`left`: the seconds to the deadline), or
# sleeps `pause` seconds when it is a number.
.wait_until <- function(look, timeout, pause) {
  deadline <- proc.time()[[3L]] + timeout
  repeat {
    got <- look()
    if (!is.null(got)) return(got)
    left <- deadline - proc.time()[[3L]]
    if (left <= 0) return(NULL)
    if (is.function(pause)) pause(left) else Sys.sleep(pause)
  }
}

#' Evaluate an expression while holding a mutex
#'
#' Locks `m` (a mutex or a recursive mutex), evaluates `expr`, and unlocks
#' `m` on every way out of the call: a value, an error, or an interrupt.
#'
#' @param m A handle from [mutex_create()] and friends, or from
#'   [rmutex_create()] and friends.
#' @param expr The expression to evaluate while the lock is held.
#' @param timeout `NULL` (the default) to wait for the lock as long as it
#'   takes, or the most seconds to wait for it.
#' @return The value of `expr`. When the lock is not had within `timeout`
#'   seconds, an error of class `norbIPC_timeout` is raised and `expr` is not
#'   evaluated.
#' @seealso [mutex_lock()], [rmutex_lock()]
#' @examples
#' m <- mutex_create(unique_name("example"))
#' with_lock(m, cat("holding the lock\n"))
#' mutex_lockTry(m)  # TRUE: the lock was given back
#' mutex_unlock(m)
#' try(with_lock(m, stop("fails")))
#' mutex_lockTry(m)  # TRUE again
#' mutex_unlock(m)
#' mutex_destroy(attr(m, "name"))
#' mutex_release(m)
#' @export
with_lock <- function(m, expr, timeout = NULL) {
  recursive <- inherits(m, "norbIPC_rmutex")
  unlock <- if (recursive) rmutex_unlock else mutex_unlock
  locked <- FALSE
  on.exit(if (locked) unlock(m))
  # The lock and the record of it are made with interrupts held back, so
  # an interrupt cannot come between the two; it is taken before the next
  # slice, or (once the lock is had) while `expr` runs.
  attempt <- function(seconds) {
    .Call(C_check_interrupt)
    suspendInterrupts({
      got <- if (recursive) .Call(C_rmutex_lockTimed, m, seconds)
             else .Call(C_mutex_lockTimed, m, seconds)
      locked <<- got
    })
    got
  }
  first <- if (is.null(timeout)) .wait_slice else .wait_first_slice(timeout)
  if (!attempt(first) && !.wait_rest(attempt, timeout, FALSE)) {
    stop(structure(class = c("norbIPC_timeout", "error", "condition"),
                   list(message = sprintf("The lock was not had within %g seconds.", timeout),
                        call = sys.call())))
  }
  expr
}
