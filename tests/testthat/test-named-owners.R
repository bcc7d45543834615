# Objects of ours are owner-only; one under our name that another user
# planted, or one open to group and others, cannot be opened.

# Each kind: how to make one, its open and get, its file in /dev/shm, and the
# texts its open and get give for a name that cannot be opened.
owner_kinds <- list(
  mutex = list(create = mutex_create, open = mutex_open, get = mutex_get, release = mutex_release,
               file = function(n) n,
               open_text = "The mutex \"%s\" was not found.",
               get_text = "The mutex \"%s\" could not be opened: Permission denied\n"),
  rmutex = list(create = rmutex_create, open = rmutex_open, get = rmutex_get,
                release = rmutex_release, file = function(n) n,
                open_text = "The recursive mutex \"%s\" was not found.",
                get_text = "The recursive mutex \"%s\" could not be opened: Permission denied\n"),
  semaphore = list(create = function(n) sem_create(n, 1), open = sem_open,
                   get = function(n) sem_get(n, 0), release = sem_release,
                   file = function(n) paste0("sem.", n),
                   open_text = "The semaphore \"%s\" was not found.",
                   get_text = "The semaphore \"%s\" could not be opened: Permission denied\n"),
  message_queue = list(create = function(n) mq_create(n, 4, 64), open = mq_open,
                       get = function(n) mq_get(n, 4, 64), release = mq_release,
                       file = function(n) n,
                       open_text = "The message queue \"%s\" was not found.",
                       get_text = "The message queue \"%s\" could not be opened: Permission denied\n")
)

# Expects that neither open nor get of kind `K` gives a handle for `n`.
expect_refused <- function(K, n, label) {
  expect_identical(error_text(K$open(n)), sprintf(K$open_text, n), label = label)
  expect_identical(error_text(K$get(n)), sprintf(K$get_text, n), label = label)
}

test_that("an object open to group or others is refused by open and get, and opens again once owner-only", {
  for (k in names(owner_kinds)) {
    K <- owner_kinds[[k]]
    n <- local_name("own")
    K$release(K$create(n))
    path <- file.path("/dev/shm", K$file(n))
    for (mode in c("666", "640", "604", "660")) {
      Sys.chmod(path, mode, use_umask = FALSE)
      expect_refused(K, n, paste(k, mode))
    }
    Sys.chmod(path, "600", use_umask = FALSE)
    h <- K$open(n)
    expect_false(.Call(norbIPC:::C_handle_released, h), label = k)
    K$release(h)
    K$release(K$get(n))
  }
})

test_that("an object another user owns is refused, also when it is owner-only", {
  user <- local_other_user()
  for (k in names(owner_kinds)) {
    K <- owner_kinds[[k]]
    n <- local_name("own")
    K$release(K$create(n))
    path <- file.path("/dev/shm", K$file(n))
    on.exit(unlink(path), add = TRUE)
    for (mode in c("600", "666")) {
      plant_as(path, user, mode)
      expect_refused(K, n, paste(k, mode))
    }
  }
})

test_that("a queue and a lock another user's process planted are never used", {
  user <- local_other_user()
  q <- test_name("planted")
  m <- test_name("planted")
  marker <- file.path("/tmp", test_name("ran"))
  paths <- file.path("/dev/shm", c(q, m))
  on.exit(unlink(c(paths, marker)), add = TRUE)
  # The other user plants a queue holding an object whose promise would run
  # code in the process that reads it, and a mutex it keeps locked, both
  # open to everybody.
  code <- sprintf(paste(
    "library(norbIPC)",
    "q <- mq_create('%s', 4, 4096)",
    "e <- new.env(); delayedAssign('x', file.create('%s'), assign.env = e)",
    "stopifnot(mq_sendObject(q, e))",
    "m <- mutex_create('%s'); stopifnot(mutex_lock(m))",
    "Sys.chmod(c('%s', '%s'), '666', use_umask = FALSE)", sep = "; "),
    q, marker, m, paths[1], paths[2])
  expect_identical(run_as(user, code), 0L)
  expect_identical(file.info(paths)$uid, rep(as.integer(system2("id", c("-u", user), stdout = TRUE)), 2))
  expect_identical(error_text(mq_get(q)), sprintf(owner_kinds$message_queue$get_text, q))
  expect_identical(error_text(mq_open(q)), sprintf(owner_kinds$message_queue$open_text, q))
  expect_identical(error_text(mutex_get(m)), sprintf(owner_kinds$mutex$get_text, m))
  expect_false(file.exists(marker))
})

test_that("every object is made owner-only, whatever the umask", {
  old <- Sys.umask("000")
  on.exit(Sys.umask(old), add = TRUE)
  for (k in names(owner_kinds)) {
    K <- owner_kinds[[k]]
    n <- local_name("mode")
    K$release(K$create(n))
    expect_identical(file_mode(file.path("/dev/shm", K$file(n))), "600", label = k)
  }
  f <- local_queue(file_threshold = 10)
  expect_identical(unname(file_mode(queue_paths(f$name))), rep("600", 4))
  expect_identical(file_mode(f$dir), "700")
  queue_enqueue(f$q, raw(100))
  expect_identical(file_mode(file.path(f$dir, "00001000")), "600")
  s <- share(as.numeric(1:1000))
  expect_identical(file_mode(segment_path(s)), "600")
})

test_that("unique_name claims its names, skips one that is taken and keeps the session's random numbers", {
  a <- unique_name("t")
  expect_match(a, sprintf("^t_%d_[0-9]+_[0-9]+_[0-9a-f]{16}$", Sys.getpid()))
  # The random part is drawn outside R's generator.
  set.seed(1)
  seed <- .Random.seed
  b <- unique_name("t")
  expect_identical(.Random.seed, seed)
  expect_false(sub(".*_", "", a) == sub(".*_", "", b))
  # With the random part fixed, the next candidates are known: one taken as
  # a semaphore and one as a plain object (another user's where one can be
  # made) are skipped.
  local_internal(".name_token", function() "0123456789abcdef")
  count <- norbIPC:::.name_made$count
  stem <- sprintf("t_%d_%s_", Sys.getpid(), norbIPC:::.name_process_start())
  candidate <- function(i) paste0(stem, count + i, "_0123456789abcdef")
  s <- sem_create(candidate(1), 0)
  on.exit({ sem_release(s); sem_destroy(candidate(1)) }, add = TRUE)
  plain <- file.path("/dev/shm", candidate(2))
  on.exit(unlink(plain), add = TRUE)
  writeBin(raw(0), plain)
  plant_as(plain, local_other_user(required = FALSE), "666")
  expect_identical(unique_name("t"), candidate(3))
  # The claim made to check a name leaves nothing behind.
  expect_false(file.exists(file.path("/dev/shm", candidate(3))))
  for (bad in list("a/b", c("a", "b"), NA_character_, 1)) {
    expect_match(error_text(unique_name(bad)), "'prefix' must be one string", fixed = TRUE)
  }
})
