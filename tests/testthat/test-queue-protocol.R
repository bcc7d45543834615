# Tasks, results and the environment between a master handle and worker
# handles. The worker handles live in this process: every dequeue below is
# made only when a task is already queued, so none of them can block.

test_that("ids count from 1000, and a task and its result share the id", {
  f <- local_queue()
  w <- local_open(f$name)
  expect_identical(queue_enqueue(f$q, as.raw(1)), 1000L)
  expect_identical(queue_enqueue(f$q, as.raw(2)), 1001L)
  first <- queue_dequeue(w)
  second <- queue_dequeue(w)
  expect_identical(queue_getId(w, first), 1000L)
  expect_identical(queue_getTaskData(w, second), as.raw(2))
  # results come back in the order they are returned, not enqueued
  queue_returnResult(w, second, as.raw(20))
  queue_returnResult(w, first, as.raw(10))
  expect_identical(collect_one(f$q), list(id = 1001L, data = as.raw(20)))
  expect_identical(collect_one(f$q), list(id = 1000L, data = as.raw(10)))
  # a discarded slot is taken again under a new id
  expect_identical(queue_enqueue(f$q, as.raw(3)), 1002L)
  expect_identical(work_one(w)$data, as.raw(3))
})

test_that("the environment takes an id from the same counter", {
  f <- local_queue()
  queue_setEnvironment(f$q, as.raw(9))
  expect_identical(queue_enqueue(f$q, as.raw(1)), 1001L)
})

test_that("each worker gets the environment with its first task after each change", {
  f <- local_queue()
  w1 <- local_open(f$name)
  w2 <- local_open(f$name)
  queue_enqueue(f$q, as.raw(1))
  expect_null(work_one(w1)$env)
  queue_setEnvironment(f$q, as.raw(c(1, 1)))
  for (i in 1:3) queue_enqueue(f$q, as.raw(i))
  expect_identical(work_one(w1)$env, as.raw(c(1, 1)))
  expect_null(work_one(w1)$env)
  expect_identical(work_one(w2)$env, as.raw(c(1, 1)))
  queue_setEnvironment(f$q, as.raw(c(2, 2, 2)))
  for (i in 1:3) queue_enqueue(f$q, as.raw(i))
  expect_identical(work_one(w2)$env, as.raw(c(2, 2, 2)))
  expect_null(work_one(w2)$env)
  expect_identical(work_one(w1)$env, as.raw(c(2, 2, 2)))
})

test_that("empty payloads travel as empty RAW vectors", {
  f <- local_queue()
  w <- local_open(f$name)
  queue_setEnvironment(f$q, raw(0))
  queue_enqueue(f$q, raw(0))
  seen <- work_one(w, result = raw(0))
  expect_identical(seen$data, raw(0))
  expect_identical(seen$env, raw(0))
  expect_identical(collect_one(f$q)$data, raw(0))
})

test_that("consumed task and result objects are refused without touching the slot", {
  f <- local_queue()
  w <- local_open(f$name)
  queue_enqueue(f$q, as.raw(5))
  task <- queue_dequeue(w)
  expect_true(queue_returnResult(w, task, as.raw(6)))
  expect_identical(error_text(queue_returnResult(w, task, as.raw(7))),
                   "A result has already been returned for this task.")
  consumed <- "The task or result object has been consumed."
  expect_identical(error_text(queue_getTaskData(w, task)), consumed)
  expect_identical(error_text(queue_getTaskEnv(w, task)), consumed)
  expect_identical(error_text(queue_getId(w, task)), consumed)
  res <- queue_checkResult(f$q)
  expect_identical(queue_getResultData(f$q, res), as.raw(6))
  expect_true(queue_discardResult(f$q, res))
  expect_identical(error_text(queue_discardResult(f$q, res)),
                   "This result has already been discarded.")
  expect_identical(error_text(queue_getResultData(f$q, res)), consumed)
  expect_null(queue_checkResult(f$q))
})

test_that("checkResult and waitResult give NULL when there is nothing to give", {
  f <- local_queue()
  expect_null(queue_waitResult(f$q))
  expect_null(queue_checkResult(f$q))
  queue_enqueue(f$q, as.raw(1))
  expect_null(queue_checkResult(f$q))
})

test_that("a full queue refuses a task, changes nothing and holds no lock", {
  f <- local_queue(queue_length = 2)
  w <- local_open(f$name)
  queue_enqueue(f$q, as.raw(1))
  queue_enqueue(f$q, as.raw(2))
  expect_identical(error_text(queue_enqueue(f$q, as.raw(3))), full_msg)
  expect_identical(error_text(queue_setEnvironment(f$q, as.raw(9))), full_msg)
  # the worker can still take both tasks and the lock is free for its result
  expect_identical(work_one(w)$data, as.raw(1))
  expect_identical(collect_one(f$q)$id, 1000L)
  queue_setEnvironment(f$q, as.raw(9))
  expect_identical(error_text(queue_enqueue(f$q, as.raw(3))), full_msg)
  seen <- work_one(w)
  expect_identical(seen[c("id", "env")], list(id = 1001L, env = as.raw(9)))
  collect_one(f$q)
  expect_identical(queue_enqueue(f$q, as.raw(4)), 1003L)
})

test_that("after shutdown no task is handed out and a returned result is refused", {
  f <- local_queue(file_threshold = 10)
  w <- local_open(f$name)
  queue_enqueue(f$q, as.raw(1))
  queue_enqueue(f$q, as.raw(2))
  task <- queue_dequeue(w)
  expect_true(queue_shutdown(f$q))
  # a spilled result that is refused leaves no file behind
  expect_false(queue_returnResult(w, task, raw(100)))
  expect_length(list.files(f$dir), 0)
  expect_identical(error_text(queue_returnResult(w, task, raw(1))),
                   "A result has already been returned for this task.")
  expect_null(queue_dequeue(w))
  expect_null(queue_dequeue(w))
  expect_null(queue_checkResult(f$q))
  expect_identical(queue_enqueue(f$q, as.raw(3)), 1002L)
  expect_true(queue_shutdown(f$q))
})
