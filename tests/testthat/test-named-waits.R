# Every blocking wait, as one table: a time-out ends it with what the Try
# form gives when it finds nothing, and an interrupt (SIGINT) sent to the
# process blocked in it brings that process back to R; either way the
# object is left as it was, and the process goes on working.

test_that("a time-out and an interrupt end every kind of wait, leaving the object as it was", {
  nm <- local_name("w"); nr <- local_name("w"); ns <- local_name("w"); nq <- local_name("w")
  nf <- local_name("w"); nready <- local_name("w")
  nt2 <- test_name("q")
  on.exit(unlink(queue_paths(nt2)), add = TRUE)
  m <- mutex_create(nm); mutex_lock(m)
  r <- rmutex_create(nr); rmutex_lock(r)
  s <- sem_create(ns, 0)
  q <- mq_create(nq, 1, 64)                               # empty
  f <- mq_create(nf, 1, 64); mq_send(f, as.raw(7))         # full
  ready <- sem_create(nready, 0)
  lq <- local_queue(); tq <- lq$q; nt <- lq$name            # no task
  peer <- local_remote_peer()
  expect_true(peer$ask(bquote({
    m <- mutex_open(.(nm)); r <- rmutex_open(.(nr)); s <- sem_open(.(ns))
    q <- mq_open(.(nq)); f <- mq_open(.(nf)); ready <- sem_open(.(nready))
    w <- queue_open(.(nt))
    # The peer is the master of a queue with one task that nobody takes.
    tq2 <- queue_create(.(nt2), tempfile("spill_"))
    queue_enqueue(tq2, as.raw(1)) == 1000L
  })))
  on.exit(peer$ask(quote(queue_destroy(tq2))), add = TRUE, after = FALSE)

  waits <- list(
    list(quote(mutex_lock(m, timeout = TIMEOUT)), FALSE, function() {
      expect_true(mutex_unlock(m)); expect_true(mutex_lockTry(m))  # locked once, by us
    }),
    list(quote(rmutex_lock(r, timeout = TIMEOUT)), FALSE, function() {
      expect_true(rmutex_unlock(r)); expect_true(rmutex_lockTry(r))  # still ours, count 1
    }),
    list(quote(sem_wait(s, timeout = TIMEOUT)), FALSE, function() expect_false(sem_waitTry(s))),
    list(quote(mq_receive(q, timeout = TIMEOUT)), NULL, function() expect_identical(mq_getNumMsgs(q), 0L)),
    list(quote(mq_receiveObject(q, timeout = TIMEOUT)), NULL, function() expect_identical(mq_getNumMsgs(q), 0L)),
    list(quote(mq_send(f, as.raw(1), timeout = TIMEOUT)), FALSE, function() expect_identical(mq_getNumMsgs(f), 1L)),
    list(quote(mq_sendObject(f, 1, timeout = TIMEOUT)), FALSE, function() expect_identical(mq_getNumMsgs(f), 1L)),
    list(quote(queue_dequeue(w, timeout = TIMEOUT)), NULL, function() NULL),
    list(quote(queue_waitResult(tq2, timeout = TIMEOUT)), NULL, function() NULL)
  )
  for (wait in waits) {
    call <- function(t) do.call(substitute, list(wait[[1]], list(TIMEOUT = t)))
    label <- deparse(wait[[1]])
    expect_identical(peer$ask(call(0.2)), wait[[2]], info = label)
    wait[[3]]()
    # The wait without a time-out, ended by an interrupt once it is blocked.
    peer$send(bquote({ sem_post(ready); .(call(NULL)) }))
    expect_true(wait_signal(ready), info = label)
    Sys.sleep(0.3)
    expect_true(peer$busy(), info = label)
    tools::pskill(peer$proc$get_pid(), tools::SIGINT)
    expect_s3_class(peer$reply(), "peer_interrupt")
    wait[[3]]()
  }
  # The interrupted worker and master still work, and nothing of their
  # queues was taken: the one new task reaches the worker, the peer's one
  # outstanding task still gives its result.
  id <- queue_enqueue(tq, as.raw(2))
  expect_identical(peer$ask(quote(queue_getId(w, t <- queue_dequeue(w, timeout = 10)))), id)
  w2 <- queue_open(nt2)
  task <- queue_dequeue(w2, timeout = 10)
  expect_identical(queue_getId(w2, task), 1000L)
  expect_true(queue_returnResult(w2, task, as.raw(3)))
  queue_release(w2)
  expect_identical(peer$ask(quote(queue_getResultData(tq2, queue_waitResult(tq2, timeout = 10)))),
                   as.raw(3))
  expect_identical(mq_receive(f, timeout = 1), as.raw(7))
})

test_that("time-outs are checked before anything waits", {
  n <- local_name("w")
  s <- sem_create(n, 1)
  for (bad in list(-1, NA, "1", c(1, 2), NaN)) {
    expect_identical(error_text(sem_wait(s, timeout = bad)),
                     "'timeout' must be NULL or a single non-negative number of seconds.")
  }
  expect_true(sem_waitTry(s))  # the count is still there
  expect_identical(error_text(mutex_lock(s, timeout = 1)), "Object is not a mutex.")
})
