# Shared data: values, references, other processes, value semantics,
# lifetime and refusals.

share_cases <- function() {
  m <- matrix(c(1.5, NA, -Inf, 4, 5, 6), 2, dimnames = list(c("a", "b"), NULL))
  df <- data.frame(n = c(1.5, 2, NA), i = 1:3, l = c(TRUE, NA, FALSE),
                   s = c("x", NA, "\u00e9t\u00e9"), f = factor(c("u", "v", "u")),
                   stringsAsFactors = FALSE)
  df$d <- as.Date("2026-12-22") + 0:2
  list(double_matrix = m,
       named_integer = c(a = 1L, b = NA, c = 3L),
       logical = c(TRUE, NA, FALSE),
       raw = as.raw(0:255),
       complex = complex(real = 1:3, imaginary = c(-1, NA, 0.5)),
       character = c("plain", NA, "\u00e9t\u00e9", "", iconv("caf\u00e9", "UTF-8", "latin1"),
                     `Encoding<-`("\xff\x01", "bytes")),
       factor = factor(c("b", "a", NA, "b"), levels = c("b", "a")),
       array = array(1:24, 2:4),
       empty = numeric(0),
       # ALTREP inputs: R's compact sequence and deferred strings, and
       # shared data shared again.
       compact_sequence = 1:20,
       deferred_strings = as.character(c(1.5, 2, 3)),
       shared_again = share(c(a = "x", b = "y")),
       data_frame = df)
}

test_that("a shared object has the values and attributes of the original, and travels small", {
  for (nm in names(share_cases())) {
    x <- share_cases()[[nm]]
    s <- share(x)
    expect_identical(s, x, label = nm)
    if (!is.data.frame(x)) expect_identical(s[], x[], label = nm)
    expect_identical(attributes(s), attributes(x), label = nm)
    if (is.data.frame(x)) expect_identical(.row_names_info(s), .row_names_info(x), label = nm)
    expect_true(is_shared(s), label = nm)
    ref <- reference_bytes(s)
    if (!is.data.frame(x)) {
      expect_lt(length(ref), 400 + length(serialize(attributes(x), NULL)), label = nm)
    }
    expect_identical(unserialize(ref), x, label = nm)
    expect_true(is_shared(unserialize(ref)), label = nm)
    # Serialized by R itself, it is the ordinary object, byte for byte
    # (version 2 gives the ordinary form of an ALTREP original).
    plain <- unserialize(serialize(x, NULL, version = 2))
    expect_identical(serialize(s, NULL), serialize(plain, NULL), label = nm)
    expect_identical(unserialize(serialize(s, NULL)), x, label = nm)
    expect_false(is_shared(unserialize(serialize(s, NULL))), label = nm)
    expect_identical(format(file.info(segment_path(s))$mode), "600")
  }
  big <- share(runif(1e5))
  expect_lt(length(reference_bytes(big)), 400)
  drop_shared(big, s)
  expect_identical(my_segments(), character(0))
})

test_that("another process maps the data in place, loading the package to do so", {
  m <- matrix(as.numeric(1:2e5), 400)
  s <- share(m)
  ref <- reference_bytes(list(s = s, df = share(data.frame(a = letters, b = 1:26))))
  expect_lt(length(ref), 2000)
  back_name <- local_name("mq")
  mq_create(back_name, 1, 4096)
  p <- start_peer(function(ref, back_name) {
    before <- "norbIPC" %in% loadedNamespaces()
    x <- unserialize(ref)
    back <- norbIPC::mq_open(back_name)
    info <- norbIPC:::.share_info(x$s)
    y <- x$s
    y[1] <- -1                           # this process's copy only
    x$df$b[2] <- 0L
    list(before = before, loaded = "norbIPC" %in% loadedNamespaces(),
         sum = sum(x$s), cols = colSums(x$s[, 1:3]), info = info,
         y1 = y[1], x1 = x$s[1], letters = x$df$a, sent = norbIPC::mq_sendObject(back, x$s),
         changed = norbIPC:::.share_info(x$df$b)$changed, df_b = x$df$b[1:3])
  }, list(ref, back_name))
  r <- peer_result(p)
  expect_false(r$before)
  expect_true(r$loaded)
  expect_identical(r$sum, sum(m))
  expect_identical(r$cols, colSums(m[, 1:3]))
  expect_false(r$info$creator)
  expect_identical(c(r$y1, r$x1), c(-1, 1))
  expect_identical(r$letters, letters)
  expect_true(r$changed)
  expect_identical(r$df_b, c(1L, 0L, 3L))
  # Nothing written there reached the shared pages.
  expect_identical(s[], m)
  expect_true(r$sent)
  back <- mq_receiveObject(mq_open(back_name), timeout = 5)
  expect_true(norbIPC:::.share_info(back)$creator)
  expect_identical(back, m)
})

test_that("shared data travel through a message queue as references, through a task queue as data", {
  m <- matrix(runif(3000), 30)
  s <- share(m)
  mq_name <- local_name("mq")
  mq <- mq_create(mq_name, 2, 1000)
  expect_true(mq_sendObject(mq, s))
  f <- local_queue()
  # The worker's function closes over the shared matrix only; the task
  # queue carries what serialize() made of it, the data.
  fun <- local(function(j) c(sum(s[, j]), norbIPC::is_shared(s)), list2env(list(s = s), parent = globalenv()))
  queue_setEnvironment(f$q, serialize(fun, NULL))
  ids <- vapply(1:3, function(j) queue_enqueue(f$q, serialize(j, NULL)), 1L)
  p <- start_peer(function(mq_name, q_name) {
    x <- norbIPC::mq_receiveObject(norbIPC::mq_open(mq_name), timeout = 5)
    q <- norbIPC::queue_open(q_name)
    for (i in 1:3) {
      task <- norbIPC::queue_dequeue(q)
      env <- norbIPC::queue_getTaskEnv(q, task)
      if (!is.null(env)) fun <- unserialize(env)
      norbIPC::queue_returnResult(q, task, serialize(fun(unserialize(norbIPC::queue_getTaskData(q, task))), NULL))
    }
    norbIPC::queue_release(q)
    c(sum(x), norbIPC::is_shared(x))
  }, list(mq_name, f$name))
  expect_identical(peer_result(p), c(sum(m), 1))
  got <- list()
  for (i in 1:3) {
    r <- queue_waitResult(f$q)
    got[[as.character(queue_getId(f$q, r))]] <- unserialize(queue_getResultData(f$q, r))
    queue_discardResult(f$q, r)
  }
  expect_identical(unname(got[as.character(ids)]), lapply(colSums(m)[1:3], c, 0))
})

test_that("a change never reaches the shared pages; unchanged copies stay references", {
  m <- matrix(as.numeric(1:1e5), 1000)
  s <- share(m)
  y <- s
  y[1] <- 0
  expect_identical(c(s[1], y[1]), c(1, 0))
  expect_true(is_shared(y))
  expect_true(norbIPC:::.share_info(y)$changed)
  expect_gt(length(reference_bytes(y)), 8e5)          # travels in full, with its change
  expect_identical(unserialize(reference_bytes(y))[1:2], c(0, 2))
  # Operations that ask R for a writable pointer without writing change nothing.
  invisible(list(range(s), s > 0, s * 2, colSums(s), s[s > 5]))
  expect_false(norbIPC:::.share_info(s)$changed)
  z <- s
  z[2, 3] <- NA
  expect_true(is.na(z[2, 3]))
  expect_identical(s[], m)
  s[5] <- 7   # the object itself, in place: private to it
  expect_identical(s[5], 7)
  expect_identical(unserialize(reference_bytes(s))[5], 7)
  # Character data: a changed element is this object's alone.
  cs <- share(c("a", "b", NA))
  c2 <- cs
  c2[2] <- "z"
  expect_identical(cs, c("a", "b", NA))
  expect_identical(unserialize(reference_bytes(c2)), c("a", "z", NA))
})

test_that("the segment goes with the last vector over it, and with its creator", {
  s <- share(data.frame(a = 1:3, b = c("x", "y", "z")))
  path <- segment_path(s)
  col <- s$b
  expect_true(file.exists(path))
  drop_shared(s)
  expect_true(file.exists(path))           # a column still holds it
  ref <- reference_bytes(col)
  kept <- serialize(col, NULL)              # the data, which outlive the segment
  drop_shared(col)
  expect_false(file.exists(path))
  expect_match(error_text(unserialize(ref)), "no longer exist")
  expect_identical(unserialize(kept), c("x", "y", "z"))
  expect_false(is_shared(unserialize(kept)))

  # A creator that ends removes its segments; one killed leaves them for
  # the stale sweep.
  p <- start_peer(function() {
    x <- norbIPC::share(1:10)
    norbIPC:::.share_info(x)$segment
  })
  gone <- file.path("/dev/shm", peer_result(p))
  expect_false(file.exists(gone))

  p <- processx::process$new(file.path(R.home("bin"), "Rscript"),
    c("--no-init-file", "-e", "x <- norbIPC::share(1:10); cat(norbIPC:::.share_info(x)$segment, '\\n'); Sys.sleep(60)"),
    stdout = "|", env = c("current", R_LIBS = paste(.libPaths(), collapse = ":")), cleanup = TRUE)
  on.exit(if (p$is_alive()) p$kill(), add = TRUE)
  line <- character(0)
  expect_true(wait_until(function() { line <<- c(line, p$read_output_lines()); length(line) > 0 }, 20))
  stale <- file.path("/dev/shm", trimws(line[1]))
  expect_true(file.exists(stale))
  expect_identical(norbIPC:::.share_remove_stale(), 0L)   # its creator still runs
  p$kill()
  p$wait(5000)
  expect_true(file.exists(stale))
  expect_gte(norbIPC:::.share_remove_stale(), 1L)
  expect_false(file.exists(stale))
})

test_that("what cannot be shared is refused with a clear error, leaving nothing", {
  bad <- list(list = list(1, "a"), environment = new.env(), "function" = sum, NULL = NULL,
              "list column" = structure(list(a = 1:2, b = list(1, 2)), class = "data.frame",
                                        row.names = 1:2),
              expression = expression(1 + 1))
  for (nm in names(bad)) {
    expect_error(share(bad[[nm]]), "only atomic vectors", label = nm)
  }
  expect_error(.Call("share_reserve", 1e15, PACKAGE = "norbIPC"),
               "Not enough free shared memory.*free in /dev/shm")
  expect_identical(my_segments(), character(0))
})

test_that("pool workers read shared data in place; their changes stay theirs", {
  m <- matrix(as.numeric(1:4e5), 1000)
  s <- share(m)
  for (fork in c(FALSE, TRUE)) {
    p <- local_pool(2, fork = fork)
    sums <- pool_map(1:40, function(j, x) sum(x[, j]), x = s, .pool = p)
    expect_identical(unlist(sums), colSums(m)[1:40])
    changed <- pool_map(1:4, function(i, x) {
      x[i] <- -1
      c(x[i], x[i + 4])
    }, x = s, .pool = p)
    expect_identical(changed, lapply(1:4, function(i) c(-1, i + 4)))
    # Unchanged, the data come back as a reference to the same segment.
    back <- pool_map(1:2, function(i, x) x, x = s, .pool = p)
    expect_true(norbIPC:::.share_info(back[[1]])$creator)
    expect_identical(back[[2]], m)
    # A worker's own shared data go with it at the latest.
    made <- pool_map(1, function(i) {
      y <- norbIPC::share(1:5)
      list(y = y, segment = norbIPC:::.share_info(y)$segment)
    }, .pool = p)[[1]]
    expect_identical(made$y[], 1:5)
    pool_stop(p)
    if (!fork) expect_false(file.exists(file.path("/dev/shm", made$segment)))
    norbIPC:::.share_remove_stale()
    expect_false(file.exists(file.path("/dev/shm", made$segment)))
  }
  expect_identical(s[], m)

  # Shared with a pool, the segment goes when the pool stops; the vector
  # keeps its values and travels in full from then on.
  p <- local_pool(1)
  sp <- share(m[, 1:10], pool = p)
  expect_identical(pool_map(1:2, function(j, x) sum(x[, j]), x = sp, .pool = p), as.list(colSums(m[, 1:2])))
  path <- segment_path(sp)
  pool_stop(p)
  expect_false(file.exists(path))
  expect_identical(sp[], m[, 1:10])
  expect_identical(unserialize(reference_bytes(sp)), m[, 1:10])
  expect_error(share(1:3, pool = p), "running pool")
})

test_that("a reference to anything but a complete owner-only segment is refused", {
  s <- share(as.numeric(1:1000))
  name <- norbIPC:::.share_info(s)$segment
  ref <- reference_bytes(s)
  # The same reference pointing at another name of the same length.
  with_name <- function(new) {
    at <- grepRaw(name, ref, fixed = TRUE)
    out <- ref
    out[at:(at + nchar(name) - 1L)] <- charToRaw(new)
    out
  }
  # Counters start at 1: a counter of zeros is no segment of ours.
  parts <- strsplit(name, "_", fixed = TRUE)[[1]]
  parts[4] <- strrep("0", nchar(parts[4]))
  fake <- paste(parts, collapse = "_")
  path <- file.path("/dev/shm", fake)
  on.exit(unlink(path), add = TRUE)
  writeBin(raw(8192), path)
  Sys.chmod(path, "644")
  expect_match(error_text(unserialize(with_name(fake))), "not an owner-only segment")
  Sys.chmod(path, "600")
  expect_match(error_text(unserialize(with_name(fake))), "not a complete shared data segment")
  bad <- sub("^norbshare", "norbsharE", name)
  expect_match(error_text(unserialize(with_name(bad))), "not a shared data name")
  expect_identical(unserialize(ref), as.numeric(1:1000))
})

test_that("pool_map sends large data in ... and globals as shared memory, small data as it is", {
  p <- local_pool(2)
  big <- data.frame(a = as.numeric(1:2e5), b = 2e5:1)   # 3.2 MB
  small <- 1:10
  # A global of a function written at the top level (2.4 MB).
  assign("norbt_lookup", as.numeric(1:3e5), envir = globalenv())
  on.exit(rm("norbt_lookup", envir = globalenv()), add = TRUE)
  f <- function(i, d, s) {
    c(norbIPC::is_shared(d), norbIPC::is_shared(s), norbIPC::is_shared(norbt_lookup),
      d$a[i] + s[i] + norbt_lookup[i])
  }
  environment(f) <- globalenv()
  invisible(gc())
  before <- my_segments()
  seen <- pool_map(1:3, f, d = big, s = small, .pool = p)
  expect_identical(seen, lapply(1:3, function(i) c(1, 0, 1, big$a[i] + small[i] + i)))
  expect_length(setdiff(my_segments(), before), 2L)
  # The next map with other arguments lets the shared copies go.
  old <- options(norbIPC.share_threshold = Inf)
  on.exit(options(old), add = TRUE)
  expect_identical(pool_map(1:2, function(i, d) norbIPC::is_shared(d), d = big, .pool = p),
                   list(FALSE, FALSE))
  invisible(gc())
  expect_identical(setdiff(my_segments(), before), character(0))
  # A stopped pool, still held, lets its last map's shared copies go.
  options(old)
  invisible(pool_map(1:2, function(i, d) 0, d = big, .pool = p))
  expect_length(setdiff(my_segments(), before), 1L)
  pool_stop(p)
  invisible(gc())
  expect_identical(setdiff(my_segments(), before), character(0))
})

test_that("workers let go of shared data the master released, after their next task", {
  skip_if_not(file.exists("/proc/self/smaps_rollup"))
  p <- local_pool(4)
  pids <- pool_status(p)$pid
  # What the workers map: the distinct segments of each, and their PSS in total.
  segments <- function() vapply(pids, function(pid) {
    l <- grep("norbshare_", readLines(sprintf("/proc/%d/maps", pid)), value = TRUE)
    length(unique(sub(".*(norbshare_[^ ]+).*", "\\1", l)))
  }, 0)
  pss <- function() sum(vapply(pids, function(pid) {
    l <- grep("^Pss:", readLines(sprintf("/proc/%d/smaps_rollup", pid)), value = TRUE)
    as.numeric(gsub("[^0-9]", "", l)) / 1024
  }, 0))
  pool_map(1:8, function(i) i, .pool = p)
  before <- pss()
  # Five maps, each over fresh shared data (50 MB) dropped after it.
  for (k in 1:5) {
    s <- share(as.numeric(seq_len(50 * 2^17)) + k)
    sums <- pool_map(1:16, function(i, x) sum(x), x = s, .pool = p)
    expect_identical(unlist(sums), rep(sum(s), 16))
    drop_shared(s)
  }
  # A worker maps only the data of the last map it served (the earlier
  # ones went with its next task): 50 MB over the four, where keeping them
  # all would be 250.
  expect_true(all(segments() <= 1))
  expect_lt(pss() - before, 125)
})
