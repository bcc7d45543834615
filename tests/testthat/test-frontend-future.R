# The future backend beyond what future.tests checks: a dead worker,
# cancelling and interrupting, immediate conditions relayed while the future
# runs, arguments.

skip_if_not_installed("future", "1.40.0")

test_that("plan arguments are checked and the plan answers its worker count", {
  pool <- local_pool(2L)
  local_norb_plan(pool)
  expect_identical(future::nbrOfWorkers(), 2L)
  expect_true(future::nbrOfFreeWorkers() %in% 0:2)
  for (bad in list(0, -1, 1.5, NA, "2", c(1, 2)))
    expect_error(future::plan(shm_multisession, workers = bad), "workers")
  expect_error(future::plan(shm_multisession, pool = "p"), "pool")
  expect_error(shm_multisession(), "plan for future::plan")
})

test_that("a nested plan runs the inner futures sequentially in the worker", {
  pool <- local_pool(1L)
  future::plan(list(shm_multisession, shm_multisession), pool = pool)
  on.exit(future::plan(future::sequential), add = TRUE)
  f <- future::future({
    inner <- future::future(Sys.getpid())
    c(outer = Sys.getpid(), inner = future::value(inner))
  })
  pids <- within_seconds(future::value(f))
  expect_identical(pids[["inner"]], pids[["outer"]])
  expect_false(pids[["outer"]] == Sys.getpid())
})

test_that("a future whose worker dies fails with a FutureError and the pool works on", {
  pool <- local_pool(2L)
  local_norb_plan(pool)
  f <- future::future({ tools::pskill(Sys.getpid(), tools::SIGKILL); Sys.sleep(30) })
  err <- within_seconds(tryCatch(future::value(f), error = identity))
  expect_s3_class(err, "FutureError")
  expect_match(conditionMessage(err), "died")
  expect_true(within_seconds(future::resolved(f)))
  # The pool replaces the worker: two futures at once still run apart.
  fs <- lapply(1:2, function(i) future::future({ Sys.sleep(0.3); Sys.getpid() }))
  pids <- within_seconds(unlist(future::value(fs)))
  expect_length(unique(pids), 2L)
})

test_that("cancel() interrupts a running future in its worker, which takes the next one", {
  pool <- local_pool(1L)
  local_norb_plan(pool)
  mark <- tempfile("ran_")
  on.exit(unlink(mark), add = TRUE)
  started <- Sys.time()
  f <- future::future({ Sys.sleep(1.5); writeLines("ran", mark); Sys.getpid() })
  expect_false(future::resolved(f))
  future::cancel(f)
  expect_true(future::resolved(f))
  expect_error(within_seconds(future::value(f)), class = "FutureCanceledError")
  # The only worker was interrupted, not replaced: it runs the next future.
  g <- future::future(Sys.getpid())
  expect_identical(within_seconds(future::value(g)), pool$workers[[1]]$pid)
  # Past the moment the canceled future would have written its mark.
  Sys.sleep(max(0, 2.5 - as.numeric(Sys.time() - started, units = "secs")))
  expect_false(file.exists(mark))
})

test_that("immediate conditions reach the master while the future runs", {
  pool <- local_pool(1L)
  local_norb_plan(pool)
  gate <- tempfile("gate_")
  on.exit(unlink(gate), add = TRUE)
  f <- future::future({
    signalCondition(structure(class = c("norb_note", "immediateCondition", "condition"),
                              list(message = "early", call = NULL)))
    while (!file.exists(gate)) Sys.sleep(0.02)
    "done"
  })
  seen <- character()
  withCallingHandlers(
    expect_true(wait_until(function() { future::resolved(f); length(seen) > 0L })),
    norb_note = function(c) seen <<- c(seen, conditionMessage(c)))
  # The future is still waiting for the gate: the note came while it ran.
  expect_false(future::resolved(f))
  file.create(gate)
  value <- withCallingHandlers(within_seconds(future::value(f)),
                               norb_note = function(c) seen <<- c(seen, conditionMessage(c)))
  expect_identical(value, "done")
  expect_identical(seen, "early")   # once, not again at value()
})

test_that("progressr updates of a future_lapply arrive before it ends", {
  skip_if_not_installed("progressr")
  skip_if_not_installed("future.apply")
  pool <- local_pool(2L)
  local_norb_plan(pool)
  gate <- tempfile("gate_")
  on.exit(unlink(gate), add = TRUE)
  # One future runs the four elements: the first reports progress at once,
  # the last waits for the master to have seen an update. The future cannot
  # end before that, so the update travelled while it ran.
  job <- function() {
    p <- progressr::progressor(steps = 4)
    future.apply::future_lapply(1:4, function(i, gate) {
      if (i == 4) {
        deadline <- Sys.time() + 20
        while (!file.exists(gate) && Sys.time() < deadline) Sys.sleep(0.02)
      }
      p()
      file.exists(gate)
    }, gate = gate, future.chunk.size = 4)
  }
  updates <- 0L
  count <- function(c) {
    if (identical(c$type, "update")) {
      updates <<- updates + 1L
      file.create(gate)
    }
  }
  out <- within_seconds(progressr::with_progress(
    withCallingHandlers(job(), progression = count),
    handlers = progressr::handler_void, enable = TRUE))
  # Element 4 saw the gate: an update reached the master while it ran.
  expect_true(out[[4]])
  expect_gte(updates, 4L)
})

test_that("an interrupt while value() waits returns to the caller and the plan works on", {
  skip_on_os("windows")
  session <- callr::r_session$new(callr::r_session_options(libpath = .libPaths()))
  on.exit(session$close(), add = TRUE)
  session$run(function() {
    library(norbIPC)
    future::plan(shm_multisession, workers = 2)
    NULL
  })
  session$call(function() {
    f <- future::future(Sys.sleep(30))
    tryCatch(future::value(f), interrupt = function(i) "interrupted")
  })
  Sys.sleep(0.5)
  session$interrupt()
  expect_identical(session$poll_process(20000), "ready")
  expect_identical(session$read()$result, "interrupted")
  session$call(function() {
    f <- future::future(6 * 7)
    future::value(f)
  })
  expect_identical(session$poll_process(40000), "ready")
  expect_identical(session$read()$result, 42)
  session$run(function() { future::plan(future::sequential); NULL })
})
