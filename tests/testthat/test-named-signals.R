test_that("signals (a child's SIGCHLD, an interrupting signal) never end a blocked wait", {
  nm <- local_name("sig"); nr <- local_name("sig"); ns <- local_name("sig"); nq <- local_name("sig")
  m <- mutex_create(nm); mutex_lock(m)
  r <- rmutex_create(nr); rmutex_lock(r)
  s <- sem_create(ns, 0)
  q <- mq_create(nq, 1, 4)
  probe <- build_signal_probe()
  peer <- local_remote_peer()
  expect_true(peer$ask(bquote({
    m <- mutex_open(.(nm)); r <- rmutex_open(.(nr)); s <- sem_open(.(ns)); q <- mq_open(.(nq))
    # From now on SIGUSR2 interrupts system calls instead of restarting them.
    dyn.load(.(probe))
    .Call("probe_interrupting_signal", PACKAGE = "interrupting_signal")
  })))
  # Each blocking call, and what this process does to let it return.
  calls <- list(
    list(quote(mutex_lock(m)), function() mutex_unlock(m), TRUE),
    list(quote(rmutex_lock(r)), function() rmutex_unlock(r), TRUE),
    list(quote(sem_wait(s)), function() sem_post(s), TRUE),
    list(quote(mq_receive(q)), function() mq_send(q, as.raw(4)), as.raw(4)),
    list(quote(mq_send(q, as.raw(6))), function() mq_receive(q), TRUE)
  )
  for (call in calls) {
    # The queue is full for the blocked send.
    if (identical(call[[1]], quote(mq_send(q, as.raw(6))))) mq_send(q, as.raw(5))
    # The peer starts a short child process, then blocks; the child's end
    # sends it SIGCHLD, which the child-process package catches.
    pid <- peer$ask(quote({ child <- processx::process$new("sleep", "0.3"); child$get_pid() }))
    if (identical(call, calls[[1]])) {
      # The peer now has a handler for SIGCHLD, so the signal interrupts it.
      status <- readLines(sprintf("/proc/%d/status", peer$proc$get_pid()))
      caught <- strtoi(substring(sub("^SigCgt:\\s*", "", grep("^SigCgt", status, value = TRUE)), 9), 16L)
      expect_true(bitwAnd(caught, bitwShiftL(1L, 16L)) != 0)  # SIGCHLD is 17
    }
    peer$send(call[[1]])
    gone <- function() {
      st <- suppressWarnings(tryCatch(readLines(sprintf("/proc/%d/stat", pid)), error = function(e) ""))
      length(st) == 0 || st == "" || grepl("^\\d+ \\(.*\\) Z", st)
    }
    expect_true(wait_until(gone), info = deparse(call[[1]]))
    for (i in 1:3) {
      tools::pskill(peer$proc$get_pid(), tools::SIGUSR2)
      Sys.sleep(0.1)
    }
    expect_true(peer$busy(), info = deparse(call[[1]]))
    call[[2]]()
    expect_identical(peer$reply(), call[[3]], info = deparse(call[[1]]))
  }
  expect_identical(mq_receive(q), as.raw(6))
  expect_true(peer$ask(quote(rmutex_unlock(r))))
  expect_true(peer$ask(quote(mutex_unlock(m))))
})
