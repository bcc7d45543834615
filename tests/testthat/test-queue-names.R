# What a queue leaves under its names on the machine, and how create and
# open treat names that are in use or half gone.

test_that("the queue's objects are owner-only and destroy leaves nothing under its names", {
  f <- local_queue()
  paths <- queue_paths(f$name)
  expect_true(all(file.exists(paths)))
  expect_identical(unname(file_mode(paths)), rep("600", 4))
  expect_true(queue_destroy(f$q))
  expect_false(any(file.exists(paths)))
  expect_true(dir.exists(f$dir))
  again <- queue_create(f$name, f$dir)
  expect_false(is.null(again))
  expect_true(queue_destroy(again))
})

test_that("a queue created under a used name starts from fresh kernel objects", {
  f <- local_queue()
  w <- queue_open(f$name)
  queue_enqueue(f$q, as.raw(1))
  task <- queue_dequeue(w)
  queue_returnResult(w, task, as.raw(2))  # a reply nobody collects
  queue_shutdown(f$q)                     # and a wake-up nobody takes
  queue_release(w)
  queue_release(f$q)
  # the segment goes, as with a crashed master; the kernel objects stay
  unlink(queue_paths(f$name)[["shm"]])
  kernel <- queue_paths(f$name)[c("tasks", "replies", "lock")]
  inodes <- function() system2("stat", c("-c", "%i", shQuote(kernel)), stdout = TRUE)
  old <- inodes()
  q2 <- queue_create(f$name, f$dir)
  on.exit(queue_destroy(q2), add = TRUE)
  expect_false(is.null(q2))
  expect_true(all(inodes() != old))
  w2 <- local_open(f$name)
  expect_identical(queue_enqueue(q2, as.raw(3)), 1000L)
  # an old reply count would hand out a result that does not exist
  expect_null(queue_checkResult(q2))
  seen <- work_one(w2, result = as.raw(4))
  expect_identical(seen$data, as.raw(3))
  expect_identical(collect_one(q2), list(id = 1000L, data = as.raw(4)))
})

test_that("create under the name of a live queue gives NULL and leaves it alone", {
  f <- local_queue()
  queue_enqueue(f$q, as.raw(42))
  other_dir <- file.path(tempdir(), test_name("other"))
  before <- file.info(queue_paths(f$name))[, c("size", "mtime")]
  expect_null(queue_create(f$name, other_dir))
  expect_false(dir.exists(other_dir))
  expect_identical(file.info(queue_paths(f$name))[, c("size", "mtime")], before)
  w <- local_open(f$name)
  expect_identical(work_one(w)$data, as.raw(42))
  expect_identical(collect_one(f$q)$id, 1000L)
})

test_that("open gives NULL when one of the queue's kernel objects is missing", {
  for (which in c("tasks", "replies", "lock")) {
    f <- local_queue()
    unlink(queue_paths(f$name)[[which]])
    expect_null(queue_open(f$name), label = which)
    queue_destroy(f$q)
  }
})

test_that("a create that fails removes what it made", {
  name <- test_name("small")
  dir <- file.path(tempdir(), name)
  on.exit(unlink(c(queue_paths(name), dir), recursive = TRUE), add = TRUE)
  # far too many slots for the segment
  expect_warning(
    expect_null(queue_create(name, dir, shm_size = 65536, queue_length = 100000)),
    "could not be created: the shared memory segment is too small"
  )
  expect_false(any(file.exists(queue_paths(name))))
  expect_false(dir.exists(dir))
  q <- queue_create(name, dir, shm_size = 65536, queue_length = 4)
  expect_false(is.null(q))
  expect_identical(queue_enqueue(q, as.raw(1)), 1000L)
  expect_true(queue_destroy(q))
})

test_that("an existing directory is used as it is", {
  dir <- file.path(tempdir(), test_name("given"))
  dir.create(dir, mode = "0755")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  f <- local_queue(file_threshold = 1, dir = dir)
  queue_enqueue(f$q, raw(2))
  expect_identical(file_mode(dir), "755")
  expect_identical(list.files(dir), "00001000")
})

test_that("a relative directory is resolved once, by the creating process", {
  name <- test_name("rel")
  base <- file.path(tempdir(), name)
  dir.create(file.path(base, "elsewhere"), recursive = TRUE)
  on.exit(unlink(base, recursive = TRUE), add = TRUE)
  old <- setwd(base)
  on.exit(setwd(old), add = TRUE)
  f <- local_queue(file_threshold = 1, dir = "spill")
  w <- local_open(f$name)
  setwd("elsewhere")
  queue_enqueue(f$q, as.raw(1:2))
  expect_identical(list.files(file.path(base, "spill")), "00001000")
  expect_identical(work_one(w, result = as.raw(3:5))$data, as.raw(1:2))
  expect_identical(collect_one(f$q)$data, as.raw(3:5))
})
