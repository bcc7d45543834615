# Running work interrupted in its workers: a Ctrl-C while a map waits, a
# map stopped by its first failure, elements past their time-out, a worker
# stuck in native code.

# An R session that holds a pool `p` of two workers (forked or not) in its
# global environment; closed when the caller ends.
local_pool_session <- function(fork = FALSE, env = parent.frame()) {
  session <- callr::r_session$new(callr::r_session_options(libpath = .libPaths()))
  on_exit_of(env, function() session$close())
  session$run(function(fork) {
    library(norbIPC)
    assign("p", pool_start(2, fork = fork), envir = globalenv())
    NULL
  }, list(fork = fork))
  session
}

# The result of the call the session runs, waiting at most `timeout`
# seconds (a hang guard: the test fails when the call has not ended).
session_result <- function(session, timeout = 10) {
  expect_identical(session$poll_process(timeout * 1000), "ready")
  out <- session$read()
  if (!is.null(out$error)) stop(out$error)
  out$result
}

test_that("a Ctrl-C interrupts the map's endless elements in their workers; the next map runs", {
  for (fork in c(FALSE, TRUE)) {
    session <- local_pool_session(fork)
    pids <- session$run(function() vapply(p$workers, function(w) w$pid, 1))
    dir <- tempfile("started_")
    dir.create(dir)
    session$call(function(dir) {
      tryCatch(pool_map(1:4, function(i, dir) { file.create(file.path(dir, i)); repeat {} },
                        dir = dir, .pool = p, .chunk_size = 1),
               interrupt = function(c) "interrupted")
    }, list(dir = dir))
    # Both workers are in an endless element.
    expect_true(wait_until(function() length(list.files(dir)) == 2L))
    # The session's whole process group, as a Ctrl-C typed in a terminal
    # does (the workers lead groups of their own).
    system2("kill", c("-INT", paste0("-", session$get_pid())))
    expect_identical(session_result(session), "interrupted", info = paste("fork:", fork))
    session$call(function() {
      list(map = pool_map(1:4, function(i) i * 10, .pool = p),
           pids = vapply(p$workers, function(w) w$pid, 1))
    })
    out <- session_result(session)
    expect_identical(out$map, as.list((1:4) * 10), info = paste("fork:", fork))
    # The workers were interrupted, not replaced.
    expect_identical(out$pids, pids, info = paste("fork:", fork))
    session$close()
    unlink(dir, recursive = TRUE)
  }
})

test_that("with .errors = \"stop\" a chunk ends at its first failure and the other running chunks are interrupted", {
  p <- local_pool(2)
  dir <- tempfile("ran_")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  # Two chunks, one per worker: 1:3 fails at its first element, 4:6 is in
  # its first element when that happens.
  f <- function(i, dir) {
    file.create(file.path(dir, i))
    if (i == 1) stop("boom")
    if (i == 4) Sys.sleep(3)
    i
  }
  pids <- worker_pids(p)
  err <- within_seconds(tryCatch(pool_map(1:6, f, dir = dir, .pool = p, .chunk_size = 3),
                                 error = identity))
  expect_match(conditionMessage(err), "element 1 failed: boom")
  # Once no worker holds a task, what ran of that map is done.
  idle <- function() {
    .pool_wait(p, 0)
    held <- .Call(C_pool_held, p$q)
    length(held) == 1L && held == 0L
  }
  expect_true(wait_until(idle))
  expect_true("1" %in% list.files(dir))
  expect_identical(setdiff(list.files(dir), c("1", "4")), character())
  # The interrupted worker serves on.
  expect_identical(worker_pids(p), pids)
})

test_that("elements past .timeout fail with norbIPC_timeout; a stuck worker is replaced", {
  p <- local_pool(2)
  spin <- build_probe("native_spin")
  cases <- list(
    list(what = "an R sleep and an endless R loop, collected",
         f = function(i, dll) { if (i == 2) Sys.sleep(30); if (i == 3) repeat {}; i * 10 },
         errors = "collect", timed_out = c(2L, 3L), replaced = FALSE),
    list(what = "an endless R loop stops the map",
         f = function(i, dll) { if (i == 3) repeat {}; i * 10 },
         errors = "stop", timed_out = 3L, replaced = FALSE),
    list(what = "native code that never looks for interrupts, collected",
         f = function(i, dll) { if (i == 2) { dyn.load(dll); .Call("probe_spin", 30) }; i * 10 },
         errors = "collect", timed_out = 2L, replaced = TRUE))
  for (case in cases) {
    pids <- worker_pids(p)
    out <- within_seconds(tryCatch(
      pool_map(1:4, case$f, dll = spin, .pool = p, .timeout = 0.5, .errors = case$errors,
               .chunk_size = 2),
      error = identity))
    if (case$errors == "stop") {
      expect_s3_class(out, "norbIPC_timeout")
      expect_identical(out$element, case$timed_out, info = case$what)
    } else {
      timed <- which(vapply(out, inherits, NA, "norbIPC_timeout"))
      expect_identical(timed, case$timed_out, info = case$what)
      # The other elements have their values, those of a killed worker's
      # chunk too.
      expect_identical(out[-timed], as.list(setdiff(1:4, timed) * 10), info = case$what)
    }
    # The pool stays at size; a worker is replaced only when it was stuck.
    expect_true(wait_until(function() {
      .pool_wait(p, 0)
      length(p$workers) == 2L && all(.pool_alive(p))
    }), info = case$what)
    expect_identical(!all(worker_pids(p) %in% pids), case$replaced, info = case$what)
    expect_identical(within_seconds(pool_map(1:4, function(i) i * 2L, .pool = p)),
                     as.list((1:4) * 2L), info = case$what)
  }
  for (bad in list(0, -1, NA, "1", c(1, 2)))
    expect_error(pool_map(1:2, identity, .pool = p, .timeout = bad), "'.timeout' must be")
})

test_that("workers lead process groups of their own and keep R's own SIGINT handler", {
  skip_if_not(file.exists("/proc/self/stat"))
  # The process group of `pid`, and whether it catches and ignores SIGINT.
  pgrp <- function(pid) {
    stat <- readLines(sprintf("/proc/%d/stat", pid))
    as.integer(strsplit(sub("^.*\\) ", "", stat), " ")[[1L]][3L])
  }
  sigint <- function(pid, field) {
    line <- grep(paste0("^", field, ":"), readLines(sprintf("/proc/%d/status", pid)), value = TRUE)
    mask <- strtoi(substring(sub("^[^:]*:\\s*", "", line), 15L), 16L)  # the low 8 bits
    bitwAnd(mask, 2L) != 0L
  }
  for (fork in c(FALSE, TRUE)) {
    p <- local_pool(2, fork = fork)
    pids <- worker_pids(p)
    for (pid in pids) {
      # A terminal's Ctrl-C goes to the master's group, not to the workers'.
      expect_identical(pgrp(pid), as.integer(pid), info = paste("fork", fork))
      expect_false(pgrp(pid) == pgrp(Sys.getpid()), info = paste("fork", fork))
      # The task signal raises SIGINT there: R's handler takes it.
      expect_true(sigint(pid, "SigCgt"), info = paste("fork", fork))
      expect_false(sigint(pid, "SigIgn"), info = paste("fork", fork))
    }
    # And a cancelled call is interrupted there, the worker serving on.
    h <- pool_submit(function() repeat Sys.sleep(0.01), .pool = p)
    expect_true(wait_until(function() identical(capture.output(print(h)), "<norbIPC call: running>")))
    expect_true(pool_cancel(h))
    expect_identical(within_seconds(pool_value(pool_submit(function() "after", .pool = p))), "after")
    expect_true(all(worker_pids(p) %in% pids))
    pool_stop(p)
  }
})

test_that("what an element started ends with its worker: on a Ctrl-C, a time-out and pool_stop", {
  skip_if_not(file.exists("/proc/self/stat"))
  # The processes of the process groups `groups` other than their leaders:
  # what the workers (the leaders) started.
  started <- function(groups) {
    n <- 0L
    for (f in Sys.glob("/proc/[0-9]*/stat")) {
      stat <- tryCatch(suppressWarnings(readLines(f, warn = FALSE)), error = function(e) "")
      if (!length(stat) || !nzchar(stat[1])) next
      pid <- as.integer(sub("^([0-9]+) .*$", "\\1", stat[1]))
      fields <- strsplit(sub("^.*\\) ", "", stat[1]), " ")[[1L]]
      if (fields[1L] != "Z" && as.integer(fields[3L]) %in% groups && !pid %in% groups) n <- n + 1L
    }
    n
  }
  sleeper <- function(i) system("sleep 30")
  # Every case gives the workers' groups once both elements run their sleep.
  settled <- function(groups) {
    expect_true(wait_until(function() started(groups) >= 2L, 30))
  }
  # A Ctrl-C sent to the R process that runs the map.
  for (fork in c(FALSE, TRUE)) {
    session <- local_pool_session(fork)
    groups <- session$run(function() vapply(p$workers, function(w) w$pid, 1))
    session$call(function(sleeper) {
      tryCatch(pool_map(1:2, sleeper, .pool = p, .chunk_size = 1),
               interrupt = function(c) "interrupted")
    }, list(sleeper = sleeper))
    settled(groups)
    tools::pskill(session$get_pid(), tools::SIGINT)
    expect_identical(session_result(session, 30), "interrupted", info = paste("fork:", fork))
    Sys.sleep(3)
    expect_identical(started(groups), 0L, info = paste("interrupt, fork:", fork))
    session$close()
  }
  # Elements past their time-out.
  p <- local_pool(2)
  groups <- worker_pids(p)
  out <- within_seconds(pool_map(1:2, sleeper, .pool = p, .chunk_size = 1, .timeout = 2,
                                 .errors = "collect"), 60)
  expect_true(all(vapply(out, inherits, NA, "norbIPC_timeout")))
  Sys.sleep(3)
  expect_identical(started(groups), 0L, info = "time-out")
  # pool_stop() while they run.
  q <- local_pool(2)
  groups <- worker_pids(q)
  h <- pool_map(1:2, sleeper, .pool = q, .chunk_size = 1, .async = TRUE)
  settled(groups)
  pool_stop(q, timeout = 0.5)
  Sys.sleep(3)
  expect_identical(started(groups), 0L, info = "pool_stop")
})
