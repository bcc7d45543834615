# Processes that die at the worst moments: the survivors get their results
# or clear R errors, never an abort or a hang, and the name can be used
# again afterwards.

broken_msg <- "The task queue is broken"

# Starts a peer that runs `fun(name, dir)` and waits until it has died by
# its armed fault (or failed otherwise: the test then sees its output).
run_victim <- function(fun, ...) {
  p <- start_peer(fun, list(...))
  p$wait(30000)
  if (p$is_alive()) {
    p$kill()
    stop("the victim did not die")
  }
  p
}

# The worker loop in a peer, its error (if any) as text.
start_worker <- function(name, env) {
  local_peer(function(name) {
    tryCatch(norbIPC::queue_worker(name), error = function(e) conditionMessage(e))
  }, list(name), env = env)
}

# Collects results of queue `q` until `n` have come or `timeout` seconds
# passed; returns list(values = named by id, error = text of an R error).
collect <- function(q, n, timeout = 30) {
  values <- list()
  error <- NA_character_
  wait_until(function() {
    res <- tryCatch(queue_checkResult(q), error = function(e) {
      error <<- conditionMessage(e)
      NULL
    })
    if (!is.na(error)) return(TRUE)
    if (!is.null(res)) {
      id <- as.character(queue_getId(q, res))
      if (!is.null(values[[id]])) stop("result ", id, " delivered twice")
      values[[id]] <<- unserialize(queue_getResultData(q, res))
      queue_discardResult(q, res)
    }
    length(values) >= n
  }, timeout = timeout)
  list(values = values, error = error)
}

# A new queue of the same name works.
expect_name_reusable <- function(name, dir) {
  q <- queue_create(name, dir)
  expect_false(is.null(q))
  expect_identical(queue_enqueue(q, serialize(1, NULL)), 1000L)
  expect_true(queue_destroy(q))
}

crash_cases <- list(
  list(victim = "master", point = "queue_lock", outcome = "results"),
  list(victim = "master", point = "allocator_lock", outcome = "broken"),
  list(victim = "worker", point = "dequeue", outcome = "results"),
  list(victim = "worker", point = "return_result", outcome = "results"),
  list(victim = "worker", point = "allocator_lock", outcome = "broken"),
  # inside the lookup of the queue's record when it opens the queue
  list(victim = "worker", point = "index_lock", outcome = "broken")
)

test_that("a master killed with the queue lock or inside an allocation", {
  skip_without_test_routines()
  for (case in Filter(function(x) x$victim == "master", crash_cases)) {
    name <- test_name("crm")
    dir <- file.path(tempdir(), name)
    on.exit(unlink(c(queue_paths(name), dir), recursive = TRUE), add = TRUE)
    victim <- run_victim(function(name, dir, point) {
      q <- norbIPC::queue_create(name, dir, file_threshold = 1000)
      for (i in 1:5) norbIPC::queue_enqueue(q, serialize(i, NULL))
      .Call("armFault", point, PACKAGE = "norbIPC")
      norbIPC::queue_enqueue(q, serialize(6L, NULL))
      "survived"
    }, name, dir, case$point)
    expect_false(identical(tryCatch(victim$get_result(), error = function(e) NULL), "survived"))
    here <- environment()
    worker <- start_worker(name, here)
    # The worker takes what is queued, then gives up on the dead master
    # (or stops at the broken segment) by itself.
    done <- peer_result(worker, timeout = 30)
    h <- queue_open(name)
    expect_false(is.null(h), label = case$point)
    if (case$outcome == "results") {
      expect_identical(done, 5L, label = case$point)
      got <- collect(h, 5)
      expect_identical(sort(as.integer(names(got$values))), 1000:1004, label = case$point)
      for (id in names(got$values)) {
        expect_identical(got$values[[id]], as.integer(id) - 999L)
      }
    } else {
      expect_match(done, broken_msg, label = case$point)
      expect_error(queue_checkResult(h), broken_msg)
      expect_error(queue_enqueue(h, raw(1)), broken_msg)
    }
    expect_true(queue_destroy(h))
    expect_false(any(file.exists(queue_paths(name))))
    expect_name_reusable(name, dir)
  }
})

test_that("a worker killed inside dequeue, returnResult or an allocation", {
  skip_without_test_routines()
  for (case in Filter(function(x) x$victim == "worker", crash_cases)) {
    f <- local_queue(file_threshold = 1000)
    for (i in 1:6) queue_enqueue(f$q, serialize(i, NULL))
    run_victim(function(name, point) {
      q <- norbIPC::queue_open(name)
      .Call("armFault", point, PACKAGE = "norbIPC")
      norbIPC::queue_worker(name = name)
      "survived"
    }, f$name, case$point)
    here <- environment()
    worker <- start_worker(f$name, here)
    if (case$outcome == "results") {
      # The task the victim held is lost; the others come back once each.
      got <- collect(f$q, 5)
      expect_true(is.na(got$error), label = case$point)
      expect_length(got$values, 5)
      for (id in names(got$values)) {
        expect_identical(got$values[[id]], as.integer(id) - 999L)
      }
      queue_shutdown(f$q)
      expect_identical(peer_result(worker), 5L, label = case$point)
    } else {
      got <- collect(f$q, 6)
      expect_match(got$error, broken_msg, label = case$point)
      expect_match(peer_result(worker), broken_msg, label = case$point)
      expect_error(queue_setEnvironment(f$q, raw(1)), broken_msg)
    }
    expect_true(queue_destroy(f$q))
    expect_name_reusable(f$name, f$dir)
    f$q <- NULL
  }
})

test_that("workers blocked in dequeue give NULL soon after their master is killed", {
  name <- test_name("dead")
  dir <- file.path(tempdir(), name)
  ready <- file.path(tempdir(), test_name("ready"))
  on.exit(unlink(c(queue_paths(name), dir, ready), recursive = TRUE), add = TRUE)
  master <- local_peer(function(name, dir, ready) {
    q <- norbIPC::queue_create(name, dir)
    file.create(ready)
    Sys.sleep(600)
  }, list(name, dir, ready))
  expect_true(wait_until(function() file.exists(ready), timeout = 30))
  here <- environment()
  workers <- lapply(1:3, function(i) local_peer(function(name) {
    q <- norbIPC::queue_open(name)
    is.null(norbIPC::queue_dequeue(q))
  }, list(name), env = here))
  Sys.sleep(0.5)
  master$kill()
  for (w in workers) expect_true(peer_result(w, timeout = 20))
  h <- queue_open(name)
  expect_true(queue_destroy(h))
})
