test_that("R objects round trip through a message queue; one too large or not serialized is refused", {
  n <- local_name("o")
  q <- mq_create(n, 4, 256)
  for (obj in list(NULL, 1:3, list(a = "x", f = factor(c("u", "v"))), quote(f(x)))) {
    expect_true(mq_sendObjectTry(q, obj))
    expect_identical(mq_receiveObject(q, timeout = 1), obj)
  }
  mq_sendObject(q, "low")
  mq_sendObject(q, "high", priority = 3)
  expect_identical(mq_receiveObjectTry(q), "high")
  expect_identical(mq_receiveObjectTry(q), "low")
  expect_null(mq_receiveObjectTry(q))
  too_large <- paste("The serialized object does not fit in a message of this queue: it takes",
                     "more than the queue's maximum message size of 256 bytes.")
  expect_identical(error_text(mq_sendObject(q, runif(100))), too_large)
  expect_identical(error_text(mq_sendObjectTry(q, runif(100))), too_large)
  expect_identical(mq_getNumMsgs(q), 0L)
  mq_send(q, as.raw(1:3))
  expect_identical(error_text(mq_receiveObject(q)), "The message does not hold a serialized R object.")
  # Between processes.
  big <- local_name("o")
  mq_create(big, 2, 65536)
  peer <- start_peer(function(n) {
    library(norbIPC)
    mq_sendObject(mq_open(n), list(cars = datasets::cars, env = "from the peer"))
  }, list(big))
  expect_true(peer_result(peer))
  expect_identical(mq_receiveObject(mq_open(big), timeout = 10),
                   list(cars = datasets::cars, env = "from the peer"))
})

test_that("with_lock holds a lock for the expression and gives it back on every way out", {
  kinds <- list(
    mutex = list(create = mutex_create, lock_try = mutex_lockTry, unlock = mutex_unlock),
    rmutex = list(create = rmutex_create, lock_try = rmutex_lockTry, unlock = rmutex_unlock)
  )
  nready <- local_name("l")
  ready <- sem_create(nready, 0)
  peer <- local_remote_peer()
  for (k in names(kinds)) {
    K <- kinds[[k]]
    n <- local_name("l")
    h <- K$create(n)
    expect_identical(with_lock(h, 42), 42, info = k)
    expect_error(with_lock(h, stop("boom")), "boom", info = k)
    # Given back: this process takes it once and gives it back once.
    expect_true(K$lock_try(h), info = k)
    expect_true(K$unlock(h), info = k)
    # Interrupted inside the expression, in another process.
    peer$send(bquote({
      h <- .(as.name(paste0(k, "_open")))(.(n))
      with_lock(h, { sem_post(sem_open(.(nready))); repeat Sys.sleep(0.05) })
    }))
    expect_true(wait_signal(ready), info = k)
    expect_false(K$lock_try(h), info = k)  # the peer holds it
    tools::pskill(peer$proc$get_pid(), tools::SIGINT)
    expect_s3_class(peer$reply(), "peer_interrupt")
    expect_true(K$lock_try(h), info = k)
    # Held elsewhere: the time-out ends the wait, the expression never runs.
    expect_identical(peer$ask(quote(tryCatch(with_lock(h, ran <- TRUE, timeout = 0.2),
                                             norbIPC_timeout = conditionMessage))),
                     "The lock was not had within 0.2 seconds.", info = k)
    expect_false(peer$ask(quote(exists("ran"))), info = k)
    expect_true(K$unlock(h), info = k)
  }
})

test_that("queue_remove removes what a killed master left, and refuses while the master lives", {
  name <- test_name("q")
  dir <- file.path(tempdir(), name)
  on.exit({ unlink(queue_paths(name)); unlink(dir, recursive = TRUE) }, add = TRUE)
  master <- start_peer(function(name, dir) {
    library(norbIPC)
    q <- queue_create(name, dir, file_threshold = 16)
    queue_enqueue(q, as.raw(1:100))  # spilled to a file
    Sys.sleep(60)
  }, list(name, dir))
  on.exit(master$kill(), add = TRUE, after = FALSE)
  expect_true(wait_until(function() all(file.exists(queue_paths(name))) && length(list.files(dir)) > 0))
  expect_match(error_text(queue_remove(name)),
               sprintf('The task queue "%s" is still served by its master (process %d)',
                       name, master$get_pid()), fixed = TRUE)
  expect_true(all(file.exists(queue_paths(name))))
  # A worker waits on the queue when its master is killed.
  nready <- local_name("r")
  ready <- sem_create(nready, 0)
  worker <- start_peer(function(name, nready) {
    library(norbIPC)
    w <- queue_open(name)
    queue_getTaskData(w, queue_dequeue(w))  # the one task
    sem_post(sem_open(nready))
    is.null(queue_dequeue(w))               # woken by the removal
  }, list(name, nready))
  expect_true(wait_signal(ready))
  master$kill()
  expect_true(wait_until(function() !master$is_alive()))
  expect_true(queue_remove(name))
  expect_false(any(file.exists(queue_paths(name))))
  expect_identical(list.files(dir), character(0))
  expect_true(peer_result(worker))
  expect_false(queue_remove(name))
})
