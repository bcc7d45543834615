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
  n <- test_name(prefix)
  on_exit_of(envir, function() remove_name(n), after = TRUE)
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


# Builds the test-only library of tests/testthat/probe/interrupting_signal.c
# (it lets a process make SIGUSR2 interrupt its system calls) in a temporary
# directory and gives its path; skips the test when it cannot be built.
build_signal_probe <- function() build_probe("interrupting_signal")

# A peer R process that evaluates, one at a time and in its global
# environment, the expressions this process sends it, and sends back each
# value (an error comes back as its text, of class "peer_error", and an
# interrupt as "interrupted", of class "peer_interrupt"). Commands
# and replies travel through two message queues; every wait for a reply is
# bounded. The peer ends when the calling test ends.
local_remote_peer <- function(envir = parent.frame()) {
  cmd <- local_name("cmd", envir = envir)
  rep <- local_name("rep", envir = envir)
  cq <- mq_create(cmd, 16, 65536)
  rq <- mq_create(rep, 16, 65536)
  proc <- start_peer(function(cmd, rep) {
    library(norbIPC)
    cq <- mq_open(cmd)
    rq <- mq_open(rep)
    repeat {
      expr <- unserialize(mq_receive(cq))
      if (identical(expr, "quit")) break
      value <- tryCatch(eval(expr, globalenv()), error = function(e) {
        structure(conditionMessage(e), class = "peer_error")
      }, interrupt = function(e) structure("interrupted", class = "peer_interrupt"))
      mq_send(rq, serialize(value, NULL))
    }
    "bye"
  }, list(cmd, rep))
  peer <- new.env()
  peer$proc <- proc
  # Sends an expression (already built, e.g. with bquote) without waiting.
  peer$send <- function(expr) invisible(mq_send(cq, serialize(expr, NULL)))
  # TRUE when the peer has not answered yet.
  peer$busy <- function() mq_getNumMsgs(rq) == 0L
  peer$reply <- function(timeout = 20) {
    out <- NULL
    got <- wait_until(function() !is.null(out <<- mq_receiveTry(rq)), timeout)
    if (!got) stop("no reply from the peer within ", timeout, " s")
    unserialize(out)
  }
  peer$ask <- function(expr) {
    peer$send(expr)
    peer$reply()
  }
  peer$close <- function() {
    if (proc$is_alive()) {
      mq_sendTry(cq, serialize("quit", NULL))
      proc$wait(5000)
      if (proc$is_alive()) proc$kill()
    }
  }
  on_exit_of(envir, peer$close, after = TRUE)
  peer
}
