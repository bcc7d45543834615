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
