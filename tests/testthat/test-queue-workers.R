# Master and worker in separate R processes.

test_that("many tasks over several workers give every result exactly once", {
  f <- local_queue(queue_length = 512, file_threshold = 1000)
  here <- environment()
  workers <- lapply(1:3, function(i) {
    local_peer(function(name) norbIPC::queue_worker(name), list(f$name), env = here)
  })
  queue_setEnvironment(f$q, serialize(function(x) rep(x, x %% 5 * 100), NULL))
  n <- 300L
  ids <- vapply(seq_len(n), function(i) queue_enqueue(f$q, serialize(i, NULL)), integer(1))
  bad <- queue_enqueue(f$q, serialize("not a number", NULL))
  seen <- integer(0)
  values <- list()
  all_in <- wait_until(function() {
    while (!is.null(res <- queue_checkResult(f$q))) {
      id <- queue_getId(f$q, res)
      seen <<- c(seen, id)
      values[[as.character(id)]] <<- unserialize(queue_getResultData(f$q, res))
      queue_discardResult(f$q, res)
    }
    length(seen) >= n + 1
  }, timeout = 60)
  expect_true(all_in)
  expect_identical(sort(seen), sort(c(ids, bad)))
  for (i in c(1L, 4L, 5L, 299L)) {
    expect_identical(values[[as.character(ids[i])]], rep(i, i %% 5 * 100))
  }
  expect_s3_class(values[[as.character(bad)]], "error")
  queue_shutdown(f$q)
  done <- vapply(workers, function(p) peer_result(p), integer(1))
  expect_identical(sum(done), n + 1L)
  expect_null(queue_checkResult(f$q))
})

test_that("shutdown wakes every worker blocked in dequeue, and later dequeues return at once", {
  f <- local_queue()
  markers <- file.path(f$dir, paste0("ready", 1:3))
  here <- environment()
  workers <- lapply(markers, function(marker) local_peer(function(name, marker) {
    q <- norbIPC::queue_open(name)
    file.create(marker)
    first <- norbIPC::queue_dequeue(q)
    second <- norbIPC::queue_dequeue(q)
    norbIPC::queue_release(q)
    c(is.null(first), is.null(second))
  }, list(f$name, marker), env = here))
  expect_true(wait_until(function() all(file.exists(markers)), timeout = 30))
  expect_true(queue_shutdown(f$q))
  for (p in workers) expect_identical(peer_result(p), c(TRUE, TRUE))
})

test_that("a worker keeps its mapping after the master destroys the queue", {
  f <- local_queue()
  queue_enqueue(f$q, serialize(1, NULL))
  ready <- file.path(tempdir(), test_name("ready"))
  go <- file.path(tempdir(), test_name("go"))
  on.exit(unlink(c(ready, go)), add = TRUE)
  worker <- local_peer(function(name, ready, go) {
    q <- norbIPC::queue_open(name)
    task <- norbIPC::queue_dequeue(q)
    file.create(ready)
    while (!file.exists(go)) Sys.sleep(0.02)
    data <- norbIPC::queue_getTaskData(q, task)
    list(data = data, returned = norbIPC::queue_returnResult(q, task, raw(10)),
         next_task = norbIPC::queue_dequeue(q), released = norbIPC::queue_release(q))
  }, list(f$name, ready, go))
  expect_true(wait_until(function() file.exists(ready), timeout = 30))
  expect_true(queue_destroy(f$q))
  expect_false(any(file.exists(queue_paths(f$name))))
  file.create(go)
  out <- peer_result(worker)
  expect_identical(out$data, serialize(1, NULL))
  expect_false(out$returned)
  expect_null(out$next_task)
  expect_true(out$released)
})
