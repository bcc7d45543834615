# The names of a pool's and of share()'s objects cannot be guessed ahead,
# and one that is taken is skipped; the sweeps of dead sessions' objects
# still find them.

test_that("pool_start skips pool names another user took; the sweep still finds its names", {
  user <- local_other_user(required = FALSE)
  token <- "00000000deadbeef"
  peer <- start_peer(function(user, token) {
    library(norbIPC)
    pid <- Sys.getpid()
    plant <- function(names) {
      paths <- file.path("/dev/shm", names)
      file.create(paths)
      if (!is.null(user)) system2("chown", c(user, shQuote(paths)))
      Sys.chmod(paths, "666", use_umask = FALSE)
      paths
    }
    start_stop <- function() {
      p <- pool_start(1, fork = TRUE)
      out <- list(name = p$name, squares = pool_map(1:3, function(i) i^2, .pool = p))
      pool_stop(p)
      out$left <- grep(p$name, list.files("/dev/shm"), fixed = TRUE, value = TRUE)
      out
    }
    # What a neighbour who knows this process's id takes ahead: every name
    # that a count alone would give.
    taken <- plant(c(sprintf("norbpool_%d_%d(Shm)", pid, 1:20),
                     sprintf("sem.norbpool_%d_%d_ready", pid, 1:20)))
    on.exit(unlink(taken))
    first <- start_stop()
    # With the random part forced to a known one, the next two names are
    # known: one without its queue, one without its ready semaphore.
    ns <- asNamespace("norbIPC")
    unlockBinding(".name_token", ns)
    assign(".name_token", function() token, envir = ns)
    start <- sub(sprintf("^norbpool_%d_([0-9]+)_.*$", pid), "\\1", first$name)
    n <- as.integer(sub(sprintf("^norbpool_%d_[0-9]+_([0-9]+)_.*$", pid), "\\1", first$name))
    taken <- c(taken, plant(c(sprintf("norbpool_%d_%s_%d_%s(Shm)", pid, start, n + 1L, token),
                              sprintf("sem.norbpool_%d_%s_%d_%s_ready", pid, start, n + 2L, token))))
    list(first = first, second = start_stop(), n = n, start = start)
  }, list(user, token))
  out <- peer_result(peer, 60)
  pid <- peer$get_pid()
  expect_match(out$first$name, sprintf("^norbpool_%d_[0-9]+_[0-9]+_[0-9a-f]{16}$", pid))
  expect_identical(out$second$name, sprintf("norbpool_%d_%s_%d_%s", pid, out$start, out$n + 3L, token))
  for (run in out[c("first", "second")]) {
    expect_identical(run$squares, list(1, 4, 9))
    expect_identical(run$left, character(0))
  }
  out <- out$second
  # What a master of that (now ended) process would leave is swept.
  stale <- file.path("/dev/shm", c(paste0(out$name, "(Shm)"), paste0("sem.", out$name, "_ready")))
  on.exit(unlink(stale), add = TRUE)
  file.create(stale)
  norbIPC:::.pool_remove_stale()
  expect_false(any(file.exists(stale)))
})

test_that("share() skips segment names another user took", {
  user <- local_other_user(required = FALSE)
  peer <- start_peer(function(user) {
    library(norbIPC)
    # Every name a count alone would give for the first thousand segments.
    taken <- file.path("/dev/shm", sprintf("norbshare_%d_%s_%d", Sys.getpid(),
                                           norbIPC:::.name_process_start(), 1:1002))
    on.exit(unlink(taken))
    file.create(taken)
    if (!is.null(user)) system2("chown", c(user, shQuote(taken)))
    Sys.chmod(taken, "666", use_umask = FALSE)
    s <- share(as.numeric(1:10))
    list(value = s[], segment = norbIPC:::.share_info(s)$segment)
  }, list(user))
  out <- peer_result(peer, 60)
  expect_identical(out$value, as.numeric(1:10))
  expect_match(out$segment, sprintf("^norbshare_%d_[0-9]+_1_[0-9a-f]{16}$", peer$get_pid()))
})
