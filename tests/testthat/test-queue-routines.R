# Arguments, refusals and handle lifecycle of the task-queue routines.

test_that("create refuses each bad argument with that argument's message", {
  dir <- file.path(tempdir(), test_name("d"))
  msg <- list(
    name = "Queue name must be a string value.",
    dir = "Temporary directory must be a string value.",
    size = "Shared memory size, if specified, must be a positive integer giving the size in bytes for the shared memory segment.",
    length = "Task queue length, if specified, must be a positive integer giving the number of task entries to allocate.",
    threshold = "File threshold, if specified, must be a positive integer giving the maximum size in bytes of data which may be passed in-line via shared memory."
  )
  nm <- test_name("never")
  cases <- list(
    list(list("", dir), msg$name), list(list(NULL, dir), msg$name),
    list(list(c("a", "b"), dir), msg$name), list(list(7, dir), msg$name),
    list(list(nm, ""), msg$dir), list(list(nm, NULL), msg$dir),
    list(list(nm, dir, 0), msg$size), list(list(nm, dir, -5), msg$size),
    list(list(nm, dir, "big"), msg$size), list(list(nm, dir, NA_integer_), msg$size),
    list(list(nm, dir, NULL, 0), msg$length), list(list(nm, dir, NULL, -5L), msg$length),
    list(list(nm, dir, NULL, NULL, 0.4), msg$threshold),
    list(list(nm, dir, NULL, NULL, TRUE), msg$threshold),
    # the first failing argument decides
    list(list("", "", 0, 0, 0), msg$name), list(list(nm, dir, 0, 0, 0), msg$size)
  )
  for (case in cases) {
    expect_identical(error_text(do.call(queue_create, case[[1]])), case[[2]],
                     info = deparse(case[[1]]))
  }
  expect_false(dir.exists(dir))
  expect_false(any(file.exists(queue_paths(nm))))
})

test_that("create's defaults give 256 slots, a 64 MiB segment and a 65536-byte in-line limit", {
  f <- local_queue()
  expect_equal(file.size(queue_paths(f$name)[["shm"]]), 67108864)
  queue_enqueue(f$q, raw(65536))
  expect_length(list.files(f$dir), 0)
  expect_identical(queue_enqueue(f$q, raw(65537)), 1001L)
  expect_identical(list.files(f$dir), "00001001")
  for (i in 3:256) queue_enqueue(f$q, raw(1))
  expect_identical(error_text(queue_enqueue(f$q, raw(1))), full_msg)
})

test_that("create rounds a double count as the conversion does", {
  f <- local_queue(queue_length = 2.6)
  for (i in 1:3) queue_enqueue(f$q, raw(1))
  expect_identical(error_text(queue_enqueue(f$q, raw(1))), full_msg)
})

test_that("open of a name without a queue gives NULL", {
  expect_null(queue_open(test_name("none")))
  expect_identical(error_text(queue_open("")), "Queue name must be a string value.")
})

test_that("task, result and payload arguments are refused with each routine's message", {
  f <- local_queue()
  w <- local_open(f$name)
  queue_enqueue(f$q, as.raw(1))
  task <- queue_dequeue(w)
  task_msg <- "The 'task' parameter must be a task returned from 'dequeue'."
  obj_msg <- "The 'task' parameter must be either a task object or a result object."
  res_msg <- "The 'task' parameter must be a result object returned from a worker."
  # a queue handle is a handle of another kind: refused like any other value
  for (bad in list(NULL, 1, "task", f$q)) {
    info <- deparse(bad)
    expect_identical(error_text(queue_getTaskData(w, bad)), task_msg, info = info)
    expect_identical(error_text(queue_getTaskEnv(w, bad)), task_msg, info = info)
    expect_identical(error_text(queue_returnResult(w, bad, raw(1))), task_msg, info = info)
    expect_identical(error_text(queue_getId(w, bad)), obj_msg, info = info)
    expect_identical(error_text(queue_getResultData(f$q, bad)), res_msg, info = info)
    expect_identical(error_text(queue_discardResult(f$q, bad)), res_msg, info = info)
  }
  for (bad in list(NULL, 1:3, "a", list(as.raw(1)))) {
    info <- deparse(bad)
    expect_identical(error_text(queue_enqueue(f$q, bad)),
                     "Only RAW (serialized) data may be added to a task queue.", info = info)
    expect_identical(error_text(queue_setEnvironment(f$q, bad)),
                     "Only RAW (serialized) data may be sent as a task environment.", info = info)
    expect_identical(error_text(queue_returnResult(w, task, bad)),
                     "Only RAW (serialized) data may be returned as a task result.", info = info)
  }
  # a task or a number where the queue goes
  for (bad in list(task, 1, NULL)) {
    expect_identical(error_text(queue_getId(bad, task)), "Object is not a task queue.")
    expect_identical(error_text(queue_enqueue(bad, raw(1))), "Object is not a task queue.")
  }
  # none of the refusals consumed the task
  expect_true(queue_returnResult(w, task, raw(1)))
})

test_that("a task object is refused through another queue handle, also after its own is gone", {
  f <- local_queue()
  w <- queue_open(f$name)
  other <- local_open(f$name)
  queue_enqueue(f$q, as.raw(7))
  task <- queue_dequeue(w)
  msg <- "The task or result object belongs to another task queue handle."
  expect_identical(error_text(queue_getTaskData(other, task)), msg)
  expect_identical(error_text(queue_returnResult(other, task, raw(1))), msg)
  queue_release(w)
  expect_identical(error_text(queue_getTaskData(w, task)), "The task queue has been freed.")
  expect_identical(error_text(queue_getTaskData(other, task)), msg)
  expect_identical(error_text(queue_returnResult(other, task, raw(1))), msg)
})

test_that("release and destroy clear the handle once; a cleared handle is refused", {
  f <- local_queue()
  w <- queue_open(f$name)
  expect_true(queue_release(w))
  expect_false(queue_release(w))
  expect_false(queue_destroy(w))
  freed <- "The task queue has been freed."
  calls <- list(
    function(h) queue_shutdown(h), function(h) queue_enqueue(h, raw(1)),
    function(h) queue_dequeue(h), function(h) queue_checkResult(h),
    function(h) queue_waitResult(h), function(h) queue_setEnvironment(h, raw(1)),
    function(h) queue_getId(h, 1), function(h) queue_getTaskData(h, 1),
    function(h) queue_getTaskEnv(h, 1), function(h) queue_returnResult(h, 1, raw(1)),
    function(h) queue_getResultData(h, 1), function(h) queue_discardResult(h, 1)
  )
  for (call in calls) expect_identical(error_text(call(w)), freed, info = deparse(body(call)))
  expect_true(queue_destroy(f$q))
  expect_false(queue_destroy(f$q))
  expect_false(queue_release(f$q))
  expect_identical(error_text(queue_enqueue(f$q, raw(1))), freed)
  expect_identical(error_text(queue_release(1)), "Object is not a task queue.")
})

test_that("fork and canFork give fixed integers", {
  expect_identical(queue_fork(), -1L)
  expect_identical(queue_canFork(), 0L)
})
