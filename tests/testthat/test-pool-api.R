test_that("pool_start validates, prints, becomes the default; pool_stop leaves nothing behind", {
  expect_error(pool_start(0), "workers")
  expect_error(pool_start(1, fork = NA), "fork")
  expect_error(pool_start(1, bogus = 1), "unknown option")
  for (fork in c(FALSE, TRUE)) {
    set.seed(11)
    seed <- .Random.seed
    p <- pool_start(2, fork = fork)
    expect_identical(.Random.seed, seed)
    expect_identical(norbIPC:::.pool_default(start = FALSE), p)
    expect_output(print(p), "2 alive of 2")
    pids <- worker_pids(p)
    expect_true(all(vapply(pids, pid_alive, TRUE)))
    expect_gt(length(pool_traces(p)), 0)
    expect_true(pool_stop(p))
    expect_false(pool_stop(p))
    expect_identical(pool_traces(p), character())
    expect_false(any(vapply(pids, pid_alive, TRUE)))
    # forked workers are waited for too: no zombie is left
    if (fork) expect_false(any(file.exists(sprintf("/proc/%d", pids))))
    expect_null(norbIPC:::.pool_default(start = FALSE))
    expect_output(print(p), "stopped")
    expect_error(pool_map(1:2, identity, .pool = p), "stopped")
  }
})

test_that("a pool stops at the end of the session", {
  r <- callr::r(function() {
    library(norbIPC)
    p <- pool_start(2)
    list(traces = c(p$name, p$dir), pids = vapply(p$workers, function(w) w$pid, 1))
  }, libpath = .libPaths())
  expect_false(any(grepl(r$traces[1], list.files("/dev/shm"), fixed = TRUE)))
  expect_false(dir.exists(r$traces[2]))
  expect_true(wait_until(function() !any(vapply(r$pids, pid_alive, TRUE)), 5))
})

test_that("the internal interface: submit, poll, cancel, relay, size, free, on_stop", {
  p <- local_pool(2)
  expect_identical(norbIPC:::.pool_size(p), 2L)
  y <- 5
  id <- norbIPC:::.pool_submit(p, function(a) a + y, list(1), globals = list(y = 5))
  expect_type(id, "integer")
  got <- norbIPC:::.pool_poll(p, id, timeout = 10)
  expect_identical(names(got), as.character(id))
  expect_identical(got[[1]], list(ok = TRUE, value = 6))
  # finished entries are returned once
  expect_identical(norbIPC:::.pool_poll(p, id, timeout = 0), setNames(list(), character()))

  # an error keeps its class; packages are loaded
  id2 <- norbIPC:::.pool_submit(p, function() stop(structure(class = c("oops", "error", "condition"),
                                                            list(message = "no", call = NULL))))
  got <- norbIPC:::.pool_poll(p, id2, timeout = 10)[[1]]
  expect_false(got$ok)
  expect_s3_class(got$condition, "oops")
  id3 <- norbIPC:::.pool_submit(p, function() exists("nextRNGStream"), packages = "parallel")
  expect_true(norbIPC:::.pool_poll(p, id3, timeout = 10)[[1]]$value)

  # relays arrive in order, tagged with the task, before the result
  id4 <- norbIPC:::.pool_submit(p, function() {
    for (i in 1:3) norbIPC:::.pool_relay(list(step = i))
    "done"
  })
  relayed <- list()
  res <- list()
  deadline <- Sys.time() + 10
  while (!length(res) && Sys.time() < deadline)
    res <- norbIPC:::.pool_poll(p, id4, timeout = 1,
                                on_relay = function(id, obj) relayed[[length(relayed) + 1]] <<- c(id, obj$step))
  expect_identical(res[[1]]$value, "done")
  expect_identical(relayed, list(c(id4, 1L), c(id4, 2L), c(id4, 3L)))
  expect_false(norbIPC:::.pool_relay("outside"))

  # results of other consumers are kept while one polls for its own ids
  slow <- norbIPC:::.pool_submit(p, function() { Sys.sleep(0.3); "slow" })
  fast <- norbIPC:::.pool_submit(p, function() "fast")
  expect_identical(norbIPC:::.pool_poll(p, slow, timeout = 10)[[1]]$value, "slow")
  expect_identical(norbIPC:::.pool_poll(p, fast, timeout = 0)[[1]]$value, "fast")

  # cancel drops queued tasks; a running one's result is discarded
  busy <- lapply(1:2, function(i) norbIPC:::.pool_submit(p, function() { Sys.sleep(0.5); 1 }))
  expect_true(wait_until(function() norbIPC:::.pool_free(p) == 0))
  queued <- norbIPC:::.pool_submit(p, function() 2)
  norbIPC:::.pool_cancel(p, c(queued, busy[[1]]))
  expect_identical(norbIPC:::.pool_poll(p, busy[[2]], timeout = 10)[[1]]$value, 1)
  Sys.sleep(0.3)
  expect_length(norbIPC:::.pool_poll(p, c(queued, busy[[1]]), timeout = 0.3), 0)
  expect_true(wait_until(function() norbIPC:::.pool_free(p) == 2))

  stopped <- NULL
  norbIPC:::.pool_on_stop(p, function(pool) stopped <<- pool$name)
  pool_stop(p)
  expect_identical(stopped, p$name)
})

test_that("the default pool is started on demand", {
  old <- norbIPC:::.pool_default(start = FALSE)
  if (!is.null(old)) pool_stop(old)
  expect_null(norbIPC:::.pool_default(start = FALSE))
  got <- pool_map(1:2, function(i) i)
  p <- norbIPC:::.pool_default(start = FALSE)
  expect_s3_class(p, "norbIPC_pool")
  on.exit(pool_stop(p))
  expect_identical(got, list(1L, 2L))
  expect_identical(norbIPC:::.pool_default(), p)
})
