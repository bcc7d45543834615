kinds <- list(
  mutex = list(create = mutex_create, open = mutex_open, get = mutex_get,
               release = mutex_release, destroy = mutex_destroy, label = "mutex", class = "norbIPC_mutex",
               name_msg = "Mutex name must be a string giving the name of the mutex.",
               type_msg = "Object is not a mutex.", freed_msg = "The mutex has been freed."),
  rmutex = list(create = rmutex_create, open = rmutex_open, get = rmutex_get,
                release = rmutex_release, destroy = rmutex_destroy, label = "recursive mutex", class = "norbIPC_rmutex",
                name_msg = "Recursive mutex name must be a string giving the name of the mutex.",
                type_msg = "Object is not a recursive mutex.", freed_msg = "The mutex has been freed."),
  sem = list(create = function(n) sem_create(n), open = sem_open, get = function(n) sem_get(n),
             release = sem_release, destroy = sem_destroy, label = "semaphore", class = "norbIPC_semaphore",
             name_msg = "Semaphore name must be a string giving the name of the semaphore.",
             type_msg = "Object is not a semaphore.", freed_msg = "The semaphore has been freed."),
  mq = list(create = function(n) mq_create(n), open = mq_open, get = function(n) mq_get(n),
            release = mq_release, destroy = mq_destroy, label = "message queue", class = "norbIPC_message_queue",
            name_msg = "Message queue name must be a string giving the name of the queue.",
            type_msg = "Object is not a message queue.",
            freed_msg = "The message queue has been freed.")
)

# One operation per kind that needs a live handle.
probe_op <- list(mutex = mutex_lockTry, rmutex = rmutex_lockTry, sem = sem_waitTry,
                 mq = mq_getNumMsgs)

test_that("create, open, get and destroy follow the name's existence, for every kind", {
  for (k in names(kinds)) {
    K <- kinds[[k]]
    n <- local_name(k)
    expect_identical(error_text(K$open(n)), sprintf('The %s "%s" was not found.', K$label, n), info = k)
    h <- K$create(n)
    expect_identical(typeof(h), "externalptr", info = k)
    expect_identical(class(h), K$class, info = k)
    expect_output(print(h), sprintf('<norbIPC %s "%s", open>', K$label, n), fixed = TRUE)
    expect_identical(error_text(K$create(n)),
                     sprintf('The %s "%s" could not be created: File exists\n', K$label, n), info = k)
    h2 <- K$open(n)
    h3 <- K$get(n)
    for (x in list(h, h2, h3)) expect_true(is.na(error_text(probe_op[[k]](x))), info = k)
    expect_null(K$release(h))
    expect_null(K$release(h))  # a second release does nothing
    expect_output(print(h), sprintf('<norbIPC %s "%s", released>', K$label, n), fixed = TRUE)
    expect_identical(error_text(probe_op[[k]](h)), K$freed_msg, info = k)
    expect_true(K$destroy(n), info = k)
    # Handles stay live across a destroy of their name.
    expect_true(is.na(error_text(probe_op[[k]](h2))), info = k)
    expect_identical(K$destroy(n), k == "mq", info = k)  # absent: FALSE, TRUE for queues
    expect_identical(error_text(K$open(n)), sprintf('The %s "%s" was not found.', K$label, n), info = k)
    h4 <- K$get(n)  # get creates the absent name
    expect_null(K$release(h4))
    expect_null(K$release(h2))
    expect_null(K$release(h3))
    expect_true(is.na(error_text(K$release(K$open(n)))), info = k)
  }
})

test_that("names that are not one non-empty string are refused by every opening routine", {
  bad_names <- list(NULL, "", 1, c("a", "b"), character(0), TRUE)
  for (k in names(kinds)) {
    K <- kinds[[k]]
    for (bad in bad_names) {
      for (f in list(K$create, K$open, K$get, K$destroy)) {
        expect_identical(error_text(f(bad)), K$name_msg, info = paste(k, deparse(bad)))
      }
    }
  }
  # The name is checked before the other arguments.
  expect_identical(error_text(mq_create(1, "x", "y")), kinds$mq$name_msg)
  expect_identical(error_text(sem_get(1, "x")), kinds$sem$name_msg)
})

test_that("a name the system refuses fails with the routine's message", {
  for (k in names(kinds)) {
    K <- kinds[[k]]
    n <- paste0(test_name(k), "/x")
    expect_match(error_text(K$create(n)), sprintf('^The %s "%s" could not be created: .+\n$', K$label, n), info = k)
    expect_match(error_text(K$get(n)), sprintf('^The %s "%s" could not be opened: .+\n$', K$label, n), info = k)
    expect_identical(error_text(K$open(n)), sprintf('The %s "%s" was not found.', K$label, n), info = k)
    too_long <- strrep("x", 300)
    expect_match(error_text(K$create(too_long)), "could not be created: .+\n$", info = k)
  }
})

test_that("release refuses values that are not a handle of its kind", {
  foreign <- list(NULL, 1, "m", new("externalptr"))
  for (k in names(kinds)) {
    for (x in foreign) {
      expect_identical(error_text(kinds[[k]]$release(x)), kinds[[k]]$type_msg, info = k)
    }
  }
})

test_that("a handle of one kind is refused by every other kind's routines and left live", {
  ops <- list(
    mutex = list(mutex_lock, mutex_lockTry, mutex_unlock, mutex_release),
    rmutex = list(rmutex_lock, rmutex_lockTry, rmutex_unlock, rmutex_release),
    sem = list(sem_wait, sem_waitTry, sem_post, sem_release),
    mq = list(function(h) mq_send(h, raw(1)), function(h) mq_sendTry(h, raw(1)),
              mq_receive, mq_receiveTry, mq_getMaxMsgs, mq_getNumMsgs, mq_getMaxSize,
              mq_release)
  )
  handles <- list()
  for (k in names(kinds)) handles[[k]] <- kinds[[k]]$create(local_name(k))
  for (k in names(handles)) {
    for (expected in setdiff(names(ops), k)) {
      for (op in ops[[expected]]) {
        expect_identical(error_text(op(handles[[k]])), kinds[[expected]]$type_msg,
                         info = paste(k, "given to", expected))
      }
    }
    # Still live: the other kinds' releases did not touch it.
    expect_true(is.na(error_text(probe_op[[k]](handles[[k]]))), info = k)
  }
  # An external pointer that is no handle at all (another package's).
  for (expected in names(ops)) {
    expect_identical(error_text(ops[[expected]][[1]](new("externalptr"))),
                     kinds[[expected]]$type_msg)
  }
})

test_that("objects of different kinds under one name never open as each other", {
  n <- local_name("clash")
  m <- mutex_create(n)
  expect_true(mutex_lockTry(m))
  expect_identical(error_text(mq_open(n)), sprintf('The message queue "%s" was not found.', n))
  expect_identical(error_text(mq_get(n)),
                   sprintf('The message queue "%s" could not be opened: an object of another kind has this name\n', n))
  expect_identical(error_text(rmutex_open(n)), sprintf('The recursive mutex "%s" was not found.', n))
  expect_match(error_text(rmutex_get(n)), "could not be opened: an object of another kind has this name\n$")
  expect_match(error_text(mq_create(n)), "could not be created: File exists\n$")
  # Destroying another kind leaves the mutex, locked as it was.
  expect_false(rmutex_destroy(n))
  expect_true(mq_destroy(n))
  expect_false(mutex_lockTry(mutex_open(n)))
  expect_true(mutex_destroy(n))

  q <- mq_create(n, 2, 8)
  expect_true(mq_send(q, as.raw(7)))
  expect_match(error_text(mutex_get(n)), "could not be opened: an object of another kind has this name\n$")
  expect_match(error_text(rmutex_open(n)), "was not found.$")
  expect_false(mutex_destroy(n))
  expect_identical(mq_receive(mq_open(n)), as.raw(7))

  # A semaphore's system file is "sem." + its name; a mutex may hold that name.
  s_name <- local_name("semclash")
  m2 <- mutex_create(paste0("sem.", s_name))
  on.exit(mutex_destroy(paste0("sem.", s_name)), add = TRUE)
  expect_identical(error_text(sem_open(s_name)), sprintf('The semaphore "%s" was not found.', s_name))
  expect_match(error_text(sem_get(s_name)), "could not be opened: an object of another kind has this name\n$")
  expect_false(sem_destroy(s_name))
  expect_true(mutex_lockTry(m2))
})

test_that("creation arguments: defaults, conversions, and no effect on an existing object", {
  n <- local_name("mq")
  for (caps in list(list(NULL, NULL), list(0, 0L))) {
    q <- mq_create(n, caps[[1]], caps[[2]])
    expect_identical(c(mq_getMaxMsgs(q), mq_getMaxSize(q)), c(128L, 16384L))
    mq_release(q)
    mq_destroy(n)
  }
  q <- mq_create(n, 10, 0)
  expect_identical(c(mq_getMaxMsgs(q), mq_getMaxSize(q)), c(10L, 16384L))
  q2 <- mq_get(n, 3, 5)
  expect_identical(c(mq_getMaxMsgs(q2), mq_getMaxSize(q2)), c(10L, 16384L))
  # Converted and refusable even when they change nothing.
  expect_match(error_text(mq_get(n, "3")), "^Message queue max messages, if specified")
  expect_match(error_text(mq_get(n, -1L)), "could not be opened: the maximum number of messages must not be negative\n$")
  mq_destroy(n)

  s <- local_name("sem")
  expect_false(sem_waitTry(sem_create(s)))
  sem_destroy(s)
  h <- sem_create(s, 2.6)
  expect_identical(c(sem_waitTry(h), sem_waitTry(h), sem_waitTry(h), sem_waitTry(h)), c(TRUE, TRUE, TRUE, FALSE))
  sem_post(h)
  h2 <- sem_get(s, 50)
  expect_identical(c(sem_waitTry(h2), sem_waitTry(h2)), c(TRUE, FALSE))
})

test_that("refused creation arguments give their messages", {
  n <- local_name("args")
  max_msgs <- "Message queue max messages, if specified, must be an integer value giving the maximum number of messages in the message queue at once."
  max_size <- "Message queue max message size, if specified, must be an integer value giving the maximum size of any message in the message queue."
  count <- "Semaphore initial count, if specified, must be an integer value giving the initial count for the semaphore."
  cases <- list(
    list(quote(mq_create(n, "a", "b")), max_msgs),
    list(quote(mq_get(n, integer(0))), max_msgs),
    list(quote(mq_create(n, 1, TRUE)), max_size),
    list(quote(mq_get(n, NULL, list(1))), max_size),
    list(quote(sem_create(n, "1")), count),
    list(quote(sem_get(n, numeric(0))), count),
    list(quote(mq_create(n, NA_integer_)), sprintf('The message queue "%s" could not be created: the maximum number of messages must not be negative\n', n)),
    list(quote(mq_create(n, 1, -2L)), sprintf('The message queue "%s" could not be created: the maximum message size must not be negative\n', n)),
    list(quote(mq_get(n, 4, NaN)), sprintf('The message queue "%s" could not be opened: the maximum message size must not be negative\n', n)),
    list(quote(mq_create(n, 2147483647L, 2147483647L)), sprintf('The message queue "%s" could not be created: not enough shared memory for a message queue of this size\n', n)),
    list(quote(sem_create(n, -2L)), sprintf('The semaphore "%s" could not be created: the initial count must be between 0 and 2147483647\n', n)),
    list(quote(sem_get(n, NA_integer_)), sprintf('The semaphore "%s" could not be opened: the initial count must be between 0 and 2147483647\n', n))
  )
  for (case in cases) {
    expect_identical(error_text(eval(case[[1]])), case[[2]], info = deparse(case[[1]]))
  }
  # Nothing was left behind by the refusals.
  expect_identical(error_text(mq_open(n)), sprintf('The message queue "%s" was not found.', n))
  expect_identical(error_text(sem_open(n)), sprintf('The semaphore "%s" was not found.', n))
  # A negative count is no obstacle to getting an existing semaphore.
  sem_create(n, 1)
  expect_true(sem_waitTry(sem_get(n, -5L)))
})

test_that("release keeps the object's state for later openers", {
  nm <- local_name("state"); ns <- local_name("state"); nq <- local_name("state")
  m <- mutex_create(nm); mutex_lock(m); mutex_release(m)
  s <- sem_create(ns, 0); sem_post(s); sem_release(s)
  q <- mq_create(nq, 4, 4); mq_send(q, as.raw(1:3)); mq_release(q)
  expect_false(mutex_lockTry(mutex_open(nm)))
  expect_true(sem_waitTry(sem_open(ns)))
  expect_identical(mq_receive(mq_open(nq)), as.raw(1:3))
})

test_that("finalizers close the view when R collects a handle", {
  # Each view is one mapping of the object's file. (The C library shares one
  # mapping among all views of a semaphore, so semaphores cannot be counted.)
  makers <- list(mutex = mutex_create, rmutex = rmutex_create, mq = mq_create)
  openers <- list(mutex = mutex_open, rmutex = rmutex_open, mq = mq_open)
  for (k in names(makers)) {
    n <- local_name("fin")
    makers[[k]](n)
    file <- n
    for (i in 1:20) openers[[k]](n)
    views <- function() sum(grepl(paste0("/dev/shm/", file), readLines("/proc/self/maps"), fixed = TRUE))
    expect_gte(views(), 20)
    gc()
    # R may still hold the last value it returned; every other view is closed.
    expect_lte(views(), 1, label = k)
  }
})

test_that("handles still live at exit are finalized without harm, the state stays", {
  nm <- local_name("exit"); nr <- local_name("exit"); ns <- local_name("exit"); nq <- local_name("exit")
  peer <- start_peer(function(nm, nr, ns, nq) {
    m <- norbIPC::mutex_create(nm); norbIPC::mutex_lock(m)
    r <- norbIPC::rmutex_create(nr); norbIPC::rmutex_lock(r); norbIPC::rmutex_lock(r)
    s <- norbIPC::sem_create(ns, 2)
    q <- norbIPC::mq_create(nq, 2, 2); norbIPC::mq_send(q, as.raw(9))
    invisible(gc())
    "done"
  }, list(nm, nr, ns, nq))
  expect_identical(peer_result(peer), "done")
  peer$wait(5000)
  expect_identical(peer$get_exit_status(), 0L)
  expect_false(mutex_lockTry(mutex_open(nm)))
  # The recursive mutex's holder has ended: the next locker takes it.
  r <- rmutex_open(nr)
  expect_true(rmutex_lockTry(r))
  expect_true(rmutex_unlock(r))
  expect_error(rmutex_unlock(r), "not held")
  s <- sem_open(ns)
  expect_identical(c(sem_waitTry(s), sem_waitTry(s), sem_waitTry(s)), c(TRUE, TRUE, FALSE))
  expect_identical(mq_receiveTry(mq_open(nq)), as.raw(9))
})
