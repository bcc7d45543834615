# Faults of the task queue that a review and attacks found, one fixture each.

test_that("a worker reads whole environments while the master keeps replacing them", {
  # in-line (freed and reused under the reader) and spilled (rewritten
  # under the reader's mapping); environments of `unit` and 2 * `unit` bytes
  for (unit in c(15000, 2e6)) {
    f <- local_queue(queue_length = 200)
    here <- environment()
    worker <- local_peer(function(name, unit) {
      q <- norbIPC::queue_open(name)
      bad <- 0L
      seen <- 0L
      repeat {
        task <- norbIPC::queue_dequeue(q)
        if (is.null(task)) break
        env <- norbIPC::queue_getTaskEnv(q, task)
        if (!is.null(env)) {
          seen <- seen + 1L
          # every environment is the byte v repeated v * unit times
          v <- as.integer(env[1])
          if (!all(env == env[1]) || length(env) != v * unit) bad <- bad + 1L
        }
        norbIPC::queue_returnResult(q, task, raw(1))
      }
      c(bad = bad, seen = seen)
    }, list(f$name, unit), env = here)
    done <- 0L
    for (k in 1:150) {
      v <- k %% 2 + 1
      queue_setEnvironment(f$q, rep(as.raw(v), v * unit))
      queue_enqueue(f$q, raw(1))
      while (!is.null(res <- queue_checkResult(f$q))) {
        queue_discardResult(f$q, res)
        done <- done + 1L
      }
    }
    expect_true(wait_until(function() {
      while (!is.null(res <- queue_checkResult(f$q))) {
        queue_discardResult(f$q, res)
        done <<- done + 1L
      }
      done == 150L
    }, timeout = 60))
    queue_shutdown(f$q)
    out <- peer_result(worker, timeout = 30)
    expect_identical(out[["bad"]], 0L, label = paste("unit", unit))
    expect_gt(out[["seen"]], 0L)
  }
})

test_that("two processes enqueuing into one queue keep its free list whole", {
  f <- local_queue(queue_length = 40000, shm_size = 2^25)
  go <- file.path(tempdir(), test_name("go"))
  on.exit(unlink(go), add = TRUE)
  here <- environment()
  n <- 15000L
  producers <- lapply(1:2, function(i) local_peer(function(name, go, n) {
    q <- norbIPC::queue_open(name)
    while (!file.exists(go)) Sys.sleep(0.01)
    ids <- vapply(seq_len(n), function(j) norbIPC::queue_enqueue(q, as.raw(j %% 256)), 1L)
    norbIPC::queue_release(q)
    ids
  }, list(f$name, go, n), env = here))
  file.create(go)
  ids <- unlist(lapply(producers, peer_result, timeout = 60))
  expect_length(ids, 2 * n)
  expect_false(anyDuplicated(ids) > 0)
  # every slot queued once: all of them come out, and the queue is then
  # exactly full
  w <- local_open(f$name)
  taken <- vapply(seq_len(2 * n), function(i) {
    t <- queue_dequeue(w)
    id <- queue_getId(w, t)
    queue_returnResult(w, t, raw(0))
    id
  }, 1L)
  expect_setequal(taken, ids)
  for (i in seq_len(40000 - 2 * n)) queue_enqueue(f$q, raw(1))
  expect_error(queue_enqueue(f$q, raw(1)), full_msg, fixed = TRUE)
})

test_that("destroy removes only the names of ids the queue gave out", {
  dir <- tempfile("own")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  mine <- file.path(dir, c("20240115", "00000999", "00001005", "0001000", "000010000"))
  for (p in mine) writeLines("mine", p)
  f <- local_queue(dir = dir, file_threshold = 10)
  queue_enqueue(f$q, raw(100))
  queue_enqueue(f$q, raw(100))
  expect_true(all(file.exists(file.path(dir, c("00001000", "00001001")))))
  expect_true(queue_destroy(f$q))
  f$q <- NULL
  expect_setequal(list.files(dir), basename(mine))
})

test_that("R holds no reference to the last value a routine made", {
  f <- local_queue()
  w <- local_open(f$name)
  queue_enqueue(f$q, raw(5e7))
  task <- queue_dequeue(w)
  used <- function() sum(gc(full = TRUE)[, 2])
  before <- used()
  x <- queue_getTaskData(w, task)
  rm(x)
  # 50 MB copied out and dropped: nothing keeps it
  expect_lt(used() - before, 20)
  queue_returnResult(w, task, raw(1))
})

test_that("a spill file of another user is refused", {
  skip_if_not(Sys.info()[["effective_user"]] == "root", "needs root to give a file away")
  f <- local_queue(file_threshold = 10)
  w <- local_open(f$name)
  queue_enqueue(f$q, as.raw(1:100))
  path <- file.path(f$dir, "00001000")
  expect_identical(system2("chown", c("nobody", shQuote(path))), 0L)
  task <- queue_dequeue(w)
  expect_error(queue_getTaskData(w, task), "owned by another user")
  queue_returnResult(w, task, raw(1))
})

test_that("create fails with an error when the spill directory cannot be made, and expands ~", {
  name <- test_name("nodir")
  blocker <- tempfile("file")
  writeLines("x", blocker)
  on.exit(unlink(c(blocker, queue_paths(name))), add = TRUE)
  for (dir in c(file.path(blocker, "sub"), blocker, file.path(tempfile("none"), "a"))) {
    expect_error(queue_create(name, dir), "cannot make the spill directory", label = dir)
    expect_false(any(file.exists(queue_paths(name))))
  }
  home <- tempfile("home")
  dir.create(home)
  old <- Sys.getenv("HOME")
  on.exit({ Sys.setenv(HOME = old); unlink(home, recursive = TRUE) }, add = TRUE)
  Sys.setenv(HOME = home)
  q <- queue_create(name, "~/spill", file_threshold = 10)
  Sys.setenv(HOME = old)
  expect_false(is.null(q))
  queue_enqueue(q, raw(100))
  expect_true(file.exists(file.path(home, "spill", "00001000")))
  expect_true(queue_destroy(q))
})

test_that("a task or a result lost no slot when its R object could not be made", {
  skip_without_test_routines()
  f <- local_queue(queue_length = 1)
  w <- local_open(f$name)
  queue_enqueue(f$q, serialize(7, NULL))
  rt("armFault", "r_object")
  expect_error(queue_dequeue(w), "cannot allocate")
  # the task is still queued, and its result still comes
  task <- queue_dequeue(w)
  expect_identical(unserialize(queue_getTaskData(w, task)), 7)
  queue_returnResult(w, task, serialize(8, NULL))
  rt("armFault", "r_object")
  expect_error(queue_waitResult(f$q), "cannot allocate")
  res <- queue_waitResult(f$q)
  expect_identical(unserialize(queue_getResultData(f$q, res)), 8)
  queue_discardResult(f$q, res)
  expect_identical(queue_enqueue(f$q, raw(1)), 1001L)
})

test_that("a result is not taken for a task, nor a task for a result", {
  f <- local_queue(queue_length = 2)
  w <- local_open(f$name)
  queue_enqueue(f$q, raw(1))
  queue_enqueue(f$q, raw(2))
  task <- queue_dequeue(w)
  queue_returnResult(w, task, raw(3))
  res <- queue_checkResult(f$q)
  held <- queue_dequeue(w)
  task_msg <- "The 'task' parameter must be a task returned from 'dequeue'."
  result_msg <- "The 'task' parameter must be a result object returned from a worker."
  expect_error(queue_returnResult(f$q, res, raw(1)), task_msg, fixed = TRUE)
  expect_error(queue_getTaskData(f$q, res), task_msg, fixed = TRUE)
  expect_error(queue_getTaskEnv(f$q, res), task_msg, fixed = TRUE)
  expect_error(queue_discardResult(w, held), result_msg, fixed = TRUE)
  expect_error(queue_getResultData(w, held), result_msg, fixed = TRUE)
  # both still work as what they are
  expect_identical(queue_getResultData(f$q, res), raw(3))
  expect_true(queue_discardResult(f$q, res))
  expect_true(queue_returnResult(w, held, raw(4)))
  expect_identical(collect_one(f$q)$data, raw(4))
})

test_that("ids wrap around after 2^31 - 1 instead of overflowing", {
  skip_without_test_routines()
  f <- local_queue(queue_length = 3, file_threshold = 10)
  w <- local_open(f$name)
  rt("setNextId", f$q, .Machine$integer.max - 1L)
  ids <- vapply(1:3, function(i) queue_enqueue(f$q, raw(100)), 1L)
  expect_identical(ids, c(.Machine$integer.max - 1L, .Machine$integer.max, 1000L))
  for (i in 1:3) work_one(w)
  got <- vapply(1:3, function(i) collect_one(f$q)$id, 1L)
  expect_identical(got, ids)
})

test_that("a create too big for its segment leaves nothing behind and says why", {
  name <- test_name("tiny")
  dir <- file.path(tempdir(), name)
  on.exit(unlink(c(queue_paths(name), dir), recursive = TRUE), add = TRUE)
  for (size in c(1, 100)) {
    expect_warning(expect_null(queue_create(name, dir, shm_size = size)), "could not be created")
    expect_false(any(file.exists(queue_paths(name))), label = size)
    expect_false(dir.exists(dir))
  }
  q <- queue_create(name, dir)
  expect_false(is.null(q))
  expect_true(queue_destroy(q))
})

test_that("destroy does not follow a link put in place of the directory it made", {
  f <- local_queue(file_threshold = 10)
  queue_enqueue(f$q, raw(100))
  other <- tempfile("other")
  dir.create(file.path(other, "sub"), recursive = TRUE)
  for (p in file.path(other, c("00001000", "a", "sub/b"))) writeLines("keep", p)
  on.exit(unlink(other, recursive = TRUE), add = TRUE)
  unlink(f$dir, recursive = TRUE)
  file.symlink(other, f$dir)
  expect_true(queue_destroy(f$q))
  f$q <- NULL
  expect_setequal(list.files(other, recursive = TRUE), c("00001000", "a", "sub/b"))
})
