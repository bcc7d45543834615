# Large payloads: arguments and results longer than the queue's file
# threshold travel through shared-memory segments named after the pool's
# queue, "<queue>(P<pid>_<n>)", which the pool's stop and the sweep of ended
# pools remove.

payload_segments <- function(name) {
  grep(paste0(name, "(P"), list.files("/dev/shm"), value = TRUE, fixed = TRUE)
}

test_that("large arguments and results come back equal through segments, never through spill files", {
  for (fork in c(FALSE, TRUE)) {
    p <- pool_start(2, fork = fork)
    big <- lapply(1:3, function(i) as.numeric(seq_len(2e5)) + i)
    # Plain values, and values only the serializer writes.
    expect_identical(pool_map(big, function(v) v * 2, .pool = p), lapply(big, function(v) v * 2))
    framed <- pool_map(1:2, function(i) data.frame(i = i, x = seq_len(1e5)), .pool = p)
    expect_identical(framed, lapply(1:2, function(i) data.frame(i = i, x = seq_len(1e5))))
    f <- function(v) list(n = length(v), back = v, g = function() NULL)
    got <- pool_map(list(big[[1]]), f, .pool = p, .chunk_size = 1)
    expect_identical(got[[1]]$back, big[[1]])
    expect_identical(pool_value(pool_submit(function(v) rev(v), big[[2]], .pool = p)), rev(big[[2]]))
    # A single call of the same function again, as the quick route sends it.
    expect_identical(pool_value(pool_submit(function(v) rev(v), big[[3]], .pool = p)), rev(big[[3]]))
    # A large environment (`...` below the share threshold), read by every
    # chunk, then replaced by the next map's.
    for (k in 1:3) {
      w <- runif(6e4) + k
      expect_identical(pool_map(1:8, function(i, w) w[i] + length(w), w = w, .pool = p, .chunk_size = 1),
                       as.list(w[1:8] + length(w)))
    }
    # The segments are the pool's, kept for its next payloads; no spill file
    # was left in the spill directory.
    expect_gt(length(payload_segments(p$name)), 0L)
    expect_identical(grep("^[0-9]{8}", list.files(p$dir, recursive = TRUE), value = TRUE), character())
    name <- p$name
    pool_stop(p)
    expect_identical(payload_segments(name), character(), info = paste("fork:", fork))
  }
})

test_that("segments of payloads no one reads are taken again, and none outlives the pool", {
  p <- local_pool(1)
  big <- as.numeric(seq_len(2e5))
  warm <- pool_map(list(big, big), function(v) sum(v), .pool = p, .chunk_size = 1)
  kept <- length(payload_segments(p$name))
  for (round in 1:3) {
    # Queued behind a busy worker, then cancelled: never read.
    blocker <- pool_submit(function() { Sys.sleep(0.3); 1 }, .pool = p)
    queued <- lapply(1:4, function(i) pool_submit(function(v) sum(v), big + i, .pool = p))
    for (h in queued) pool_cancel(h)
    expect_identical(pool_value(blocker), 1)
    # A worker that dies holding its large task.
    died <- pool_map(list(big), function(v) tools::pskill(Sys.getpid(), tools::SIGKILL),
                     .pool = p, .errors = "collect")
    expect_s3_class(died[[1]], "error")
    # A result taken and dropped.
    pool_map(list(big), function(v) v, .pool = p)
  }
  # The segments of the cancelled and lost payloads went back to their
  # sender once nothing was outstanding: their number does not grow with
  # the rounds.
  expect_lte(length(payload_segments(p$name)), kept + 5L)
  expect_identical(pool_map(list(big), function(v) v + 1, .pool = p), list(big + 1))
  name <- p$name
  pool_stop(p)
  expect_identical(payload_segments(name), character())
})

test_that("an interrupted map and dropped calls with large payloads leave nothing behind", {
  session <- callr::r_session$new(callr::r_session_options(libpath = .libPaths()))
  on.exit(session$close(), add = TRUE)
  session$run(function() {
    library(norbIPC)
    assign("p", pool_start(2), envir = globalenv())
    assign("big", lapply(1:6, function(i) as.numeric(seq_len(2e5)) + i), envir = globalenv())
    NULL
  })
  name <- session$run(function() p$name)
  dir <- tempfile("started_")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  session$call(function(dir) {
    tryCatch(pool_map(big, function(v, dir) {
      file.create(file.path(dir, v[1]))
      repeat {}
    }, dir = dir, .pool = p, .chunk_size = 1), interrupt = function(c) "interrupted")
  }, list(dir = dir))
  expect_true(wait_until(function() length(list.files(dir)) == 2L))
  system2("kill", c("-INT", paste0("-", session$get_pid())))
  expect_identical(session$poll_process(10000), "ready")
  expect_identical(session$read()$result, "interrupted")
  out <- session$run(function() {
    # Calls whose large results nobody takes.
    for (i in 1:3) pool_submit(function(v) rev(v), big[[i]], .pool = p)
    again <- pool_map(big, function(v) v[1], .pool = p)
    pool_stop(p)
    again
  })
  expect_identical(out, as.list(as.numeric(2:7)))
  expect_identical(payload_segments(name), character())
})

test_that("the segments of a pool whose master was killed go with the stale sweep", {
  session <- callr::r_session$new(callr::r_session_options(libpath = .libPaths()))
  on.exit(session$close(), add = TRUE)
  name <- session$run(function() {
    library(norbIPC)
    p <- pool_start(2)
    big <- lapply(1:4, function(i) as.numeric(seq_len(2e5)) + i)
    pool_map(big, function(v) v, .pool = p)
    # Payloads left unread: queued tasks and a result nobody takes.
    pool_submit(function() { Sys.sleep(60); 1 }, .pool = p)
    pool_submit(function() { Sys.sleep(60); 1 }, .pool = p)
    pool_submit(function(v) v, big[[1]], .pool = p)
    assign("p", p, envir = globalenv())
    p$name
  })
  expect_gt(length(payload_segments(name)), 0L)
  session$kill()
  # A new pool sweeps what ended masters left.
  q <- local_pool(1)
  expect_true(wait_until(function() length(payload_segments(name)) == 0L, 10))
})

test_that("a large payload that finds no room in /dev/shm is a clear error; the pool works on", {
  skip_if_not(can_mount(), "no private mount namespace with tmpfs here")
  spill <- tempfile("spill")
  dir.create(spill)
  on.exit(unlink(spill, recursive = TRUE), add = TRUE)
  code <- '
    library(norbIPC)
    p <- pool_start(1, shm_size = 2^20)
    big <- as.numeric(seq_len(2e6)) + 0.5  # 16 MB, in an 8 MB /dev/shm
    r <- tryCatch(pool_map(list(big), sum, .pool = p), error = function(e) conditionMessage(e))
    cat("map:", r, "\n")
    r <- tryCatch(pool_value(pool_submit(function(v) sum(v), big, .pool = p)),
                  error = function(e) conditionMessage(e))
    cat("call:", r, "\n")
    cat("after:", identical(pool_map(list(big[1:1e5]), sum, .pool = p), list(sum(big[1:1e5]))), "\n")
    # 12 MB of arguments, 1 MB each: they wait for room as for a full queue.
    many <- lapply(1:12, function(i) big[seq_len(1.25e5)] + i)
    cat("flow:", identical(pool_map(many, sum, .pool = p, .chunk_size = 1), lapply(many, sum)),
        identical(lapply(lapply(many, function(v) pool_submit(function(v) sum(v), v, .pool = p)),
                         pool_value), lapply(many, sum)), "\n")
    name <- p$name
    pool_stop(p)
    cat("left:", length(grep(name, list.files("/dev/shm"), fixed = TRUE)), "\n")
  '
  out <- run_in_small_mounts(code, spill, size = "8m")
  expect_identical(out$status, 0L, label = out$output)
  o <- out$output
  expect_match(o, "map: [^\n]*No shared memory for a payload [^\n]*/dev/shm is too small or full")
  expect_match(o, "call: [^\n]*No shared memory for a payload [^\n]*/dev/shm is too small or full")
  expect_match(o, "after: TRUE")
  expect_match(o, "flow: TRUE TRUE")
  expect_match(o, "left: 0")
})

test_that("the large payloads of attached sessions go with their queues", {
  p <- local_named_pool(2)
  big_map <- function(q) {
    big <- lapply(1:4, function(i) as.numeric(seq_len(2e5)) + i)
    r <- pool_map(big, function(v) rev(v), .pool = q)
    list(ok = identical(r, lapply(big, rev)), name = q$name)
  }
  leaves <- attach_peer(p$label, function(q) {
    out <- big_map(q)
    pool_stop(q)
    out
  })
  gone <- peer_result(leaves, 60)
  expect_true(gone$ok)
  expect_identical(payload_segments(gone$name), character())
  mark <- tempfile("mapped_")
  on.exit(unlink(mark), add = TRUE)
  killed <- start_peer(function(label, big_map, mark) {
    library(norbIPC)
    q <- pool_attach(label)
    saveRDS(big_map(q), mark)
    Sys.sleep(60)
  }, list(label = p$label, big_map = big_map, mark = mark))
  expect_true(wait_until(function() file.exists(mark) && file.size(mark) > 0, 60))
  expect_true(wait_until(function() inherits(try(readRDS(mark), silent = TRUE), "list"), 10))
  expect_true(readRDS(mark)$ok)
  pid <- killed$get_pid()
  killed$kill()
  expect_equal(unlist(pool_map(1:5, function(i) -i, .pool = p)), -(1:5))
  pool_stop(p)
  expect_equal(shm_of_process(pid), character())
})
