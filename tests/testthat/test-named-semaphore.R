test_that("semaphore counts follow waitTry and post", {
  cases <- list(
    list(count = 2, ops = c("try", "try", "try", "post", "try", "try"),
         out = c(TRUE, TRUE, FALSE, TRUE, TRUE, FALSE)),
    list(count = NULL, ops = c("try", "try"), out = c(FALSE, FALSE)),
    list(count = 0, ops = c("post", "post", "wait", "wait", "try"), out = c(TRUE, TRUE, TRUE, TRUE, FALSE))
  )
  op <- list(try = sem_waitTry, post = sem_post, wait = sem_wait)
  for (case in cases) {
    s <- sem_create(local_name("sem"), case$count)
    got <- vapply(case$ops, function(o) op[[o]](s), logical(1), USE.NAMES = FALSE)
    expect_identical(got, case$out, info = paste(case$ops, collapse = " "))
  }
})

test_that("semaphore routines refuse non-handles and released handles", {
  s <- sem_create(local_name("sem"))
  sem_release(s)
  for (f in list(sem_wait, sem_waitTry, sem_post)) {
    for (x in list(NULL, 1, "s")) expect_identical(error_text(f(x)), "Object is not a semaphore.")
    expect_identical(error_text(f(s)), "The semaphore has been freed.")
  }
})

test_that("a post never lets the count wrap", {
  s <- sem_create(local_name("sem"), 2147483646)
  expect_true(sem_post(s))
  expect_identical(error_text(sem_post(s)),
                   "Error while posting to semaphore: Value too large for defined data type\n")
  expect_true(sem_waitTry(s))  # the count is still at its maximum less one
  expect_true(sem_post(s))
})

test_that("a wait blocked in a peer ends with this process's post", {
  n <- local_name("sem")
  s <- sem_create(n, 0)
  peer <- local_remote_peer()
  peer$ask(bquote(s <- sem_open(.(n))))
  peer$send(quote(sem_wait(s)))
  Sys.sleep(0.3)
  expect_true(peer$busy())
  expect_true(sem_post(s))
  expect_true(peer$reply())
  expect_false(sem_waitTry(s))  # the peer took the unit
  # Units posted here are taken there, one per wait.
  sem_post(s); sem_post(s)
  expect_identical(peer$ask(quote(c(sem_wait(s), sem_wait(s), sem_waitTry(s)))), c(TRUE, TRUE, FALSE))
})
