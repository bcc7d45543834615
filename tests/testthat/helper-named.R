# Fixtures for the tests of the named objects.

# Removes a name of every kind; each destroy only takes away its own kind.
remove_name <- function(n) {
  mutex_destroy(n)
  rmutex_destroy(n)
  sem_destroy(n)
  mq_destroy(n)
  invisible(NULL)
}

# A fresh name, removed (of every kind) when the calling test ends.
local_name <- function(prefix = "n", envir = parent.frame()) {
  n <- unique_name(prefix)
  do.call(on.exit, list(substitute(remove_name(n), list(n = n)), add = TRUE), envir = envir)
  n
}

# Waits (bounded) for a peer's signal on the semaphore `s`.
wait_signal <- function(s, timeout = 20) wait_until(function() sem_waitTry(s), timeout)

# Starts a peer that posts the semaphore `ready` and then makes one blocking
# call; returns once the peer has signalled and, a moment later, is still
# inside the call.
start_blocked_peer <- function(fun, args, ready_sem) {
  proc <- start_peer(fun, args)
  if (!wait_signal(ready_sem)) {
    proc$kill()
    stop("peer never signalled: ", paste(proc$read_all_error_lines(), collapse = "\n"))
  }
  Sys.sleep(0.3)
  proc
}

