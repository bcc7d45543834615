# A task queue whose objects are not this user's own and owner-only is
# never opened, read or removed.

test_that("open gives NULL for a queue one of whose objects is open to group or others", {
  for (which in c("shm", "tasks", "replies", "lock")) {
    f <- local_queue()
    path <- queue_paths(f$name)[[which]]
    Sys.chmod(path, "666", use_umask = FALSE)
    expect_null(queue_open(f$name), label = which)
    Sys.chmod(path, "600", use_umask = FALSE)
    w <- queue_open(f$name)
    expect_false(is.null(w), label = which)
    queue_release(w)
  }
})

test_that("open gives NULL for a queue one of whose objects another user owns", {
  user <- local_other_user()
  for (which in c("shm", "tasks", "replies", "lock")) {
    f <- local_queue()
    plant_as(queue_paths(f$name)[[which]], user)
    expect_null(queue_open(f$name), label = which)
  }
})

test_that("queue_remove leaves alone a queue another user planted, and the files its record names", {
  user <- local_other_user()
  name <- test_name("planted")
  victim <- file.path(tempdir(), test_name("victim"))
  dir.create(victim)
  on.exit(unlink(c(queue_paths(name), victim), recursive = TRUE), add = TRUE)
  # A queue whose master has ended, with our directory as its spill
  # directory and id 1000 given out.
  made <- start_peer(function(name, dir) {
    q <- norbIPC::queue_create(name, dir)
    norbIPC::queue_enqueue(q, as.raw(1)) == 1000L
  }, list(name, victim))
  expect_true(peer_result(made))
  writeLines("mine", file.path(victim, "00001000"))
  plant_as(queue_paths(name), user, "666")
  expect_null(queue_open(name))
  expect_false(queue_remove(name))
  expect_identical(readLines(file.path(victim, "00001000")), "mine")
  expect_true(all(file.exists(queue_paths(name))))
})

test_that("a spill file open to group or others is refused on reading", {
  f <- local_queue(file_threshold = 10)
  w <- local_open(f$name)
  queue_enqueue(f$q, as.raw(1:100))
  Sys.chmod(file.path(f$dir, "00001000"), "644", use_umask = FALSE)
  task <- queue_dequeue(w)
  expect_error(queue_getTaskData(w, task), "open to other users")
  queue_returnResult(w, task, raw(1))
})
