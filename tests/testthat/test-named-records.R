# Shared records are built whole under a temporary name and only then put
# under their own name: a creator killed while building leaves nothing under
# the name, and what a creator of an earlier build left half-made there is
# replaced by the next create.

# Puts `bytes` under `name` in /dev/shm as a file of this user's, owner-only;
# removed when the calling test ends.
plant <- function(name, bytes, env = parent.frame()) {
  path <- file.path("/dev/shm", name)
  writeBin(bytes, path)
  Sys.chmod(path, "0600")
  on_exit_of(env, function() unlink(path))
  path
}

test_that("a half-made record under a name is replaced by a create and a get", {
  # Empty (killed before sizing), zero-filled (killed before the record
  # was marked ready: a plain mutex's size) and too short for a header.
  half <- list(empty = raw(0), zeros = raw(68), short = raw(10))
  for (case in names(half)) {
    name <- local_name(case)
    path <- plant(name, half[[case]])
    expect_error(mutex_open(name), "was not found", info = case)
    m <- if (case == "zeros") mutex_create(name) else mutex_get(name)
    expect_true(mutex_lockTry(m), info = case)
    # Another process finds the same, valid, mutex.
    held <- peer_result(start_peer(function(name) {
      library(norbIPC)
      mutex_lockTry(mutex_open(name))
    }, list(name = name)))
    expect_false(held, info = case)
    mutex_unlock(m)
    mutex_release(m)
    expect_true(mutex_destroy(name), info = case)
  }
  # The same for a message queue, whose creator was killed inside Boost's
  # create (an empty object, a segment whose state word says "uninitialised").
  for (bytes in list(raw(0), raw(4096))) {
    name <- local_name("mq")
    plant(name, bytes)
    expect_error(mq_open(name), "not found|never completed")
    q <- mq_get(name, 4, 64)
    expect_true(mq_sendTry(q, as.raw(1:3)))
    expect_identical(mq_receiveTry(mq_open(name)), as.raw(1:3))
    mq_release(q)
    expect_true(mq_destroy(name))
  }
  # A complete object of another kind is never replaced.
  name <- local_name("kind")
  r <- rmutex_create(name)
  expect_error(mutex_get(name), "another kind")
  expect_error(mutex_create(name), "could not be created")
  expect_true(rmutex_lockTry(r))
  rmutex_unlock(r)
  rmutex_release(r)
})

test_that("a creator killed while building leaves nothing under the name; its draft is swept", {
  skip_without_test_routines()
  for (kind in c("mutex", "mq", "queue")) {
    name <- local_name(kind)
    dir <- file.path(tempdir(), name)
    on.exit(unlink(c(queue_paths(name), dir), recursive = TRUE), add = TRUE)
    p <- start_peer(function(name, kind, dir) {
      library(norbIPC)
      .Call("armFault", "draft", PACKAGE = "norbIPC")
      switch(kind, mutex = mutex_create(name), mq = mq_create(name, 4, 64),
             queue = queue_create(name, dir))
      "survived"
    }, list(name = name, kind = kind, dir = dir))
    p$wait(20000)
    if (p$is_alive()) p$kill()
    pid <- p$get_pid()
    expect_false(p$get_exit_status() == 0L, info = kind)
    drafts <- function() grep(sprintf("^norbIPC-draft-%d-", pid), list.files("/dev/shm"), value = TRUE)
    expect_length(drafts(), 1L)
    if (kind != "queue") {
      expect_false(file.exists(file.path("/dev/shm", name)))
      expect_error(if (kind == "mutex") mutex_open(name) else mq_open(name), "not found")
    } else {
      expect_false(any(file.exists(queue_paths(name))))
      expect_null(queue_open(name))
    }
    # The first draft of a new process removes those of processes that ended.
    made <- peer_result(start_peer(function(name, kind, dir) {
      library(norbIPC)
      switch(kind,
             mutex = { mutex_release(mutex_create(name)); mutex_destroy(name) },
             mq = { mq_release(mq_create(name, 4, 64)); mq_destroy(name) },
             queue = queue_destroy(queue_create(name, dir)))
    }, list(name = name, kind = kind, dir = dir)))
    expect_true(made, info = kind)
    expect_length(drafts(), 0L)
  }
})

test_that("many processes getting one new name at once all share one object", {
  name <- local_name("race")
  go_name <- local_name("go")
  go <- sem_create(go_name, 0L)
  peers <- lapply(1:6, function(i) start_peer(function(name, go) {
    library(norbIPC)
    s <- sem_open(go)
    for (k in 1:2000) if (sem_waitTry(s)) break else Sys.sleep(0.005)
    m <- rmutex_get(name)
    got <- rmutex_lockTry(m)
    if (got) {
      Sys.sleep(1)
      rmutex_unlock(m)
    }
    got
  }, list(name = name, go = go_name)))
  Sys.sleep(1)
  for (i in 1:6) sem_post(go)
  got <- vapply(peers, peer_result, TRUE, timeout = 30)
  # One object for all: its lock was held by one of them at a time.
  expect_gte(sum(got), 1L)
  expect_lt(sum(got), 6L)
})

test_that("a queue's segment name holding an object never written is taken by a create", {
  name <- test_name("qhalf")
  dir <- file.path(tempdir(), name)
  on.exit(unlink(c(queue_paths(name), dir), recursive = TRUE), add = TRUE)
  shm <- paste0(name, "(Shm)")
  for (bytes in list(raw(0), raw(4096))) {
    plant(shm, bytes)
    # An opener refuses it at once (in a peer: a wait there is bounded).
    expect_null(peer_result(start_peer(function(name) {
      library(norbIPC)
      queue_open(name)
    }, list(name = name))))
    q <- queue_create(name, dir)
    expect_false(is.null(q))
    id <- queue_enqueue(q, as.raw(1:3))
    w <- queue_open(name)
    t <- queue_dequeue(w)
    expect_identical(queue_getTaskData(w, t), as.raw(1:3))
    queue_returnResult(w, t, as.raw(9))
    expect_identical(queue_getResultData(q, r <- queue_waitResult(q)), as.raw(9))
    queue_discardResult(q, r)
    queue_release(w)
    expect_true(queue_destroy(q))
    expect_false(any(file.exists(queue_paths(name))))
  }
  # A segment of a live queue is never taken.
  q <- queue_create(name, dir)
  expect_null(queue_create(name, dir))
  expect_true(queue_destroy(q))
})
