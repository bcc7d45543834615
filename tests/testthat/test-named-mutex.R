test_that("mutex lockTry/unlock sequences, on one handle and on two of one name", {
  # Each step: operation and the handle (1 or 2) it runs on.
  cases <- list(
    list(ops = c("try", "try", "unlock", "try"), on = c(1, 1, 1, 1), out = c(TRUE, FALSE, TRUE, TRUE)),
    list(ops = c("unlock", "unlock", "unlock", "try", "try"), on = c(1, 2, 1, 1, 2),
         out = c(TRUE, TRUE, TRUE, TRUE, FALSE)),
    list(ops = c("lock", "try", "unlock", "unlock", "try", "try"), on = c(1, 2, 2, 1, 2, 1),
         out = c(TRUE, FALSE, TRUE, TRUE, TRUE, FALSE)),
    list(ops = c("try", "unlock", "lock", "try"), on = c(2, 1, 2, 1), out = c(TRUE, TRUE, TRUE, FALSE))
  )
  op <- list(try = mutex_lockTry, lock = mutex_lock, unlock = mutex_unlock)
  for (case in cases) {
    n <- local_name("mx")
    h <- list(mutex_create(n), mutex_open(n))
    got <- mapply(function(o, i) op[[o]](h[[i]]), case$ops, case$on, USE.NAMES = FALSE)
    expect_identical(got, case$out, info = paste(case$ops, collapse = " "))
  }
})

test_that("mutex routines refuse non-handles and released handles", {
  for (f in list(mutex_lock, mutex_lockTry, mutex_unlock)) {
    for (x in list(NULL, 1, "m")) expect_identical(error_text(f(x)), "Object is not a mutex.")
  }
  for (f in list(rmutex_lock, rmutex_lockTry, rmutex_unlock)) {
    for (x in list(NULL, 1, "m")) expect_identical(error_text(f(x)), "Object is not a recursive mutex.")
  }
  m <- mutex_create(local_name("mx")); mutex_release(m)
  r <- rmutex_create(local_name("rmx")); rmutex_release(r)
  for (f in list(mutex_lock, mutex_lockTry, mutex_unlock)) {
    expect_identical(error_text(f(m)), "The mutex has been freed.")
  }
  for (f in list(rmutex_lock, rmutex_lockTry, rmutex_unlock)) {
    expect_identical(error_text(f(r)), "The mutex has been freed.")
  }
})

test_that("a mutex is shared across processes and unlocked by any of them", {
  n <- local_name("mx")
  m <- mutex_create(n)
  peer <- local_remote_peer()
  peer$ask(bquote(m <- mutex_open(.(n))))
  expect_true(mutex_lock(m))
  expect_false(peer$ask(quote(mutex_lockTry(m))))
  expect_true(peer$ask(quote(mutex_unlock(m))))   # the peer never locked it
  expect_true(mutex_lockTry(m))
  expect_false(peer$ask(quote(mutex_lockTry(m))))
  # Releasing the holder's handle does not unlock.
  mutex_release(m)
  expect_false(peer$ask(quote(mutex_lockTry(m))))

  # A lock blocked in the peer ends when this process unlocks.
  m <- mutex_open(n)
  peer$send(quote(mutex_lock(m)))
  Sys.sleep(0.3)
  expect_true(peer$busy())
  expect_true(mutex_unlock(m))
  expect_true(peer$reply())
  expect_false(mutex_lockTry(m))  # the peer holds it now
})

test_that("surplus unlocks from two processes at once leave at most one holder", {
  n <- local_name("mx"); go <- local_name("go")
  m <- mutex_create(n)
  s <- sem_create(go, 0)
  unlocker <- function(n, go) {
    m <- norbIPC::mutex_open(n)
    norbIPC::sem_wait(norbIPC::sem_open(go))
    for (i in 1:5000) norbIPC::mutex_unlock(m)
    TRUE
  }
  peers <- list(start_peer(unlocker, list(n, go)), start_peer(unlocker, list(n, go)))
  sem_post(s); sem_post(s)
  for (p in peers) expect_true(peer_result(p))
  expect_identical(c(mutex_lockTry(m), mutex_lockTry(m)), c(TRUE, FALSE))
  mutex_unlock(m)
  expect_identical(c(mutex_lockTry(m), mutex_lockTry(m)), c(TRUE, FALSE))
})

test_that("recursive mutex counts hold across processes", {
  n <- local_name("rmx")
  r <- rmutex_create(n)
  peer <- local_remote_peer()
  peer$ask(bquote(r <- rmutex_open(.(n))))
  expect_identical(peer$ask(quote(c(rmutex_lockTry(r), rmutex_lockTry(r), rmutex_lockTry(r)))),
                   c(TRUE, TRUE, TRUE))
  for (i in 1:3) {
    expect_false(rmutex_lockTry(r), info = i)
    # Only the holder may unlock; the attempt changes nothing.
    expect_identical(error_text(rmutex_unlock(r)),
                     "Error while unlocking recursive mutex: the recursive mutex is not held by this process\n")
    expect_true(peer$ask(quote(rmutex_unlock(r))))
  }
  expect_true(rmutex_lockTry(r))
  expect_true(rmutex_lock(r))
  expect_identical(peer$ask(quote(rmutex_unlock(r))),
                   structure("Error while unlocking recursive mutex: the recursive mutex is not held by this process\n",
                             class = "peer_error"))
  # Two locks need two unlocks; a lock blocked in the peer waits for both.
  peer$send(quote(rmutex_lock(r)))
  Sys.sleep(0.3)
  expect_true(rmutex_unlock(r))
  Sys.sleep(0.3)
  expect_true(peer$busy())
  expect_true(rmutex_unlock(r))
  expect_true(peer$reply())
  expect_false(rmutex_lockTry(r))
  expect_error(rmutex_unlock(r), "not held by this process")
  expect_true(peer$ask(quote(rmutex_unlock(r))))
  expect_error(rmutex_unlock(r), "not held by this process")  # nobody holds it
  expect_true(rmutex_lockTry(r))
  expect_true(rmutex_unlock(r))
})

test_that("a held recursive mutex whose handle is released stays held and harmless", {
  n1 <- local_name("rmx"); n2 <- local_name("rmx"); nq <- local_name("q")
  r <- rmutex_create(n1)
  peer <- local_remote_peer()
  released <- peer$ask(bquote({
    r1 <- rmutex_open(.(n1)); rmutex_lock(r1); rmutex_release(r1); rm(r1); gc()
    # Further locks of other robust mutexes in the same thread must still work.
    r2 <- rmutex_create(.(n2)); q <- mq_create(.(nq), 2, 4)
    c(rmutex_lock(r2), rmutex_unlock(r2), mq_send(q, as.raw(1)), length(mq_receive(q)) == 1)
  }))
  expect_identical(released, c(TRUE, TRUE, TRUE, TRUE))
  expect_false(rmutex_lockTry(r))
  # When the holder ends, the next locker takes the mutex as a free one.
  peer$close()
  expect_true(wait_until(function() !peer$proc$is_alive()))
  expect_true(rmutex_lockTry(r))
  expect_true(rmutex_unlock(r))
})
