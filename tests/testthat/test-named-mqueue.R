test_that("messages travel unchanged, in priority order, FIFO within a priority", {
  q <- mq_create(local_name("mq"), 8, 16)
  sends <- list(list(as.raw(1), 2), list(as.raw(2), 2.6), list(as.raw(3), 3L),
                list(raw(0), NULL), list(as.raw(5), -1L), list(as.raw(0:15), 3))
  for (s in sends) expect_true(mq_send(q, s[[1]], s[[2]]))
  expect_identical(mq_getNumMsgs(q), 6L)
  # -1 arrives as the largest unsigned priority; 2.6 rounds to 3.
  expect_identical(mq_receive(q), as.raw(5))
  expect_identical(mq_receive(q), as.raw(2))
  expect_identical(mq_receive(q), as.raw(3))
  expect_identical(mq_receive(q), as.raw(0:15))
  expect_identical(mq_receive(q), as.raw(1))
  expect_identical(mq_receiveTry(q), raw(0))  # a zero-length message is not NULL
  expect_null(mq_receiveTry(q))
  expect_identical(mq_getNumMsgs(q), 0L)
})

test_that("full and empty queues: the try forms report, the queue is unchanged", {
  q <- mq_create(local_name("mq"), 2, 4)
  expect_true(mq_sendTry(q, as.raw(1)))
  expect_identical(mq_getNumMsgs(q), 1L)
  expect_true(mq_sendTry(q, as.raw(2), 5))
  expect_false(mq_sendTry(q, as.raw(3), 9))
  expect_identical(mq_getNumMsgs(q), 2L)
  expect_identical(mq_receiveTry(q), as.raw(2))
  expect_identical(mq_receiveTry(q), as.raw(1))
  expect_null(mq_receiveTry(q))
  expect_identical(c(mq_getMaxMsgs(q), mq_getMaxSize(q)), c(2L, 4L))
})

test_that("an oversize message is refused and leaves the queue unchanged", {
  q <- mq_create(local_name("mq"), 2, 4)
  mq_send(q, as.raw(1:4))
  for (send in list(mq_send, mq_sendTry)) {
    expect_identical(error_text(send(q, as.raw(1:5))),
                     "Error while sending to message queue: the message is longer than the queue's maximum message size")
  }
  expect_identical(mq_getNumMsgs(q), 1L)
  expect_identical(mq_receive(q), as.raw(1:4))
})

test_that("send checks the message, then the priority, then the queue", {
  q <- mq_create(local_name("mq"), 2, 4)
  freed <- mq_create(local_name("mq")); mq_release(freed)
  not_raw <- "Message sent to a message queue must be 'raw' data."
  prio <- "Message priority, if specified, must be an integer value giving the priority with which to send the message."
  cases <- list(
    list(quote(f("x", "msg", "p")), not_raw),
    list(quote(f(q, 1:3)), not_raw),
    list(quote(f(q, NULL)), not_raw),
    list(quote(f("x", raw(1), "p")), prio),
    list(quote(f(q, raw(1), integer(0))), prio),
    list(quote(f("x", raw(1))), "Object is not a message queue."),
    list(quote(f(freed, raw(1))), "The message queue has been freed.")
  )
  for (f in list(mq_send, mq_sendTry)) {
    for (case in cases) expect_identical(error_text(eval(case[[1]])), case[[2]], info = deparse(case[[1]]))
  }
  for (f in list(mq_receive, mq_receiveTry, mq_getMaxMsgs, mq_getNumMsgs, mq_getMaxSize)) {
    for (x in list(NULL, 1, "q")) expect_identical(error_text(f(x)), "Object is not a message queue.")
    expect_identical(error_text(f(freed)), "The message queue has been freed.")
  }
  expect_identical(mq_getNumMsgs(q), 0L)
})

test_that("blocked receive and send in a peer end with this process's send and receive", {
  n <- local_name("mq")
  q <- mq_create(n, 1, 8)
  peer <- local_remote_peer()
  peer$ask(bquote(q <- mq_open(.(n))))
  peer$send(quote(mq_receive(q)))
  Sys.sleep(0.3)
  expect_true(peer$busy())
  expect_true(mq_send(q, charToRaw("hello")))
  expect_identical(peer$reply(), charToRaw("hello"))
  # Full queue: the peer's send waits for a receive here.
  expect_true(mq_send(q, as.raw(1)))
  peer$send(quote(mq_send(q, as.raw(2))))
  Sys.sleep(0.3)
  expect_true(peer$busy())
  expect_identical(mq_receive(q), as.raw(1))
  expect_true(peer$reply())
  expect_identical(mq_receive(q), as.raw(2))
})
