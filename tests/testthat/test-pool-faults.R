# Faults of the pool found in use: more chunks than queue slots, results
# taken in by someone else than the map that waits for them, interrupts
# while results are read, results a worker cannot send, and what maps leave
# behind.

# Runs `fun(...)` in a fresh R process (its pools are its own) and returns
# its value; a process still running after `timeout` seconds is killed and
# the test fails.
in_child <- function(fun, args = list(), timeout = 60) {
  peer_result(start_peer(fun, args), timeout)
}

# What the pool's tables hold (NULL bindings are dropped entries).
pool_tables <- function(p) {
  vapply(c("store", "relays", "calls", "discard"),
         function(tab) norbIPC:::.store_count(p[[tab]]), 1L)
}

test_that("every element is computed whatever the number of chunks and the queue's length", {
  p <- local_pool(2, fork = TRUE)
  small <- local_pool(3, fork = TRUE, queue_length = 8)
  cases <- list(
    list(pool = p, n = 300, chunk = 1),           # one-element chunks, 256 slots
    list(pool = small, n = 2800, chunk = NULL),   # default chunking, 8 slots
    list(pool = small, n = 100, chunk = 1))
  for (cs in cases) {
    got <- pool_map(seq_len(cs$n), function(i) i * 2, .pool = cs$pool, .chunk_size = cs$chunk)
    expect_identical(got, as.list(seq_len(cs$n) * 2), info = paste(cs$n, "elements"))
  }
  # chunks run again after a worker died, when the queue is full
  flag <- tempfile()
  on.exit(unlink(flag), add = TRUE)
  die_once <- function(i) {
    if (i == 5 && !file.exists(flag)) {
      file.create(flag)
      tools::pskill(Sys.getpid(), tools::SIGKILL)
    }
    i
  }
  expect_identical(pool_map(1:60, die_once, .pool = small, .chunk_size = 1, .retries = 1),
                   as.list(1:60))
  # conditions still come in the order of the elements
  msgs <- character()
  withCallingHandlers(pool_map(1:40, function(i) { message(i); i }, .pool = small, .chunk_size = 1),
                      message = function(m) {
                        msgs <<- c(msgs, trimws(conditionMessage(m)))
                        invokeRestart("muffleMessage")
                      })
  expect_identical(msgs, as.character(1:40))
  # standalone tasks wait for room too
  hs <- lapply(1:30, function(i) pool_submit(function(i) i + 0.5, i, .pool = small))
  expect_identical(lapply(hs, pool_value, timeout = 30), as.list(1:30 + 0.5))
  expect_identical(pool_tables(small), c(store = 0L, relays = 0L, calls = 0L, discard = 0L))
})

test_that("foreach with one iteration a chunk runs loops longer than the queue", {
  skip_if_not_installed("foreach")
  p <- local_pool(2, fork = TRUE)
  registerDoNorb(p)
  on.exit(foreach::registerDoSEQ(), add = TRUE)
  `%dopar%` <- foreach::`%dopar%`
  got <- foreach::foreach(i = 1:300, .combine = c, .options.norb = list(chunkSize = 1)) %dopar% (i * 3)
  expect_identical(got, (1:300) * 3)
})

test_that("a map finds its results when someone else took them in while it ran", {
  skip_if_not_installed("future")
  out <- in_child(function() {
    library(norbIPC)
    p <- pool_start(2, fork = TRUE)
    on.exit(pool_stop(p))
    slow <- function(i) { message(i); Sys.sleep(0.02); i }
    # a handler that looks at a future of the same pool
    future::plan(norbIPC::shm_multisession, pool = p)
    f <- future::future(Sys.getpid())
    polled <- withCallingHandlers(pool_map(1:30, slow, .pool = p, .chunk_size = 1),
      message = function(m) {
        Sys.sleep(0.03)
        future::resolved(f)
        invokeRestart("muffleMessage")
      })
    worker <- future::value(f)
    future::plan(future::sequential)
    # a handler that maps on the same pool, with the same function
    inner <- list()
    nested <- withCallingHandlers(pool_map(1:30, slow, .pool = p, .chunk_size = 1),
      message = function(m) {
        Sys.sleep(0.03)
        if (length(inner) < 3)
          inner[[length(inner) + 1L]] <<- suppressMessages(pool_map(1:2, slow, .pool = p))
        invokeRestart("muffleMessage")
      })
    # a handler that maps with another function is refused; the outer map
    # goes on
    refused <- character()
    other <- withCallingHandlers(pool_map(1:6, slow, .pool = p, .chunk_size = 1),
      message = function(m) {
        refused <<- c(refused, tryCatch({ pool_map(1:2, function(j) -j, .pool = p); "ran" },
                                        error = function(e) conditionMessage(e)))
        invokeRestart("muffleMessage")
      })
    after <- pool_map(1:2, function(j) -j, .pool = p)
    list(polled = polled, worker = worker, nested = nested, inner = inner, other = other,
         refused = refused, after = after,
         tables = vapply(c("store", "relays", "calls", "discard"),
                         function(tab) norbIPC:::.store_count(p[[tab]]), 1L))
  }, timeout = 90)
  expect_identical(out$polled, as.list(1:30))
  expect_true(is.numeric(out$worker))
  expect_identical(out$nested, as.list(1:30))
  expect_identical(out$inner, rep(list(list(1L, 2L)), 3))
  expect_identical(out$other, as.list(1:6))
  expect_length(out$refused, 6)
  expect_match(out$refused, "^pool_map: a map is already running on this pool")
  expect_identical(out$after, list(-1L, -2L))
  expect_identical(out$tables, c(store = 0L, relays = 0L, calls = 0L, discard = 0L))
})

# Starts the R script `lines` (its first argument: a file it writes the
# number of each trial to) and sends it SIGINT once per trial, `delay()`
# seconds after the trial began; returns the script's output lines. Bounded
# by `timeout` seconds in all.
interrupt_trials <- function(lines, delay, timeout = 120) {
  script <- tempfile(fileext = ".R")
  marker <- tempfile()
  out <- tempfile()
  on.exit(unlink(c(script, marker, out)))
  writeLines(lines, script)
  proc <- processx::process$new(file.path(R.home("bin"), "Rscript"), c(script, marker),
                                stdout = out, stderr = "2>&1",
                                env = c("current", R_LIBS = paste(.libPaths(), collapse = ":")))
  on.exit(proc$kill(), add = TRUE, after = FALSE)
  last <- ""
  deadline <- Sys.time() + timeout
  while (proc$is_alive() && Sys.time() < deadline) {
    now <- suppressWarnings(tryCatch(readLines(marker, warn = FALSE)[1], error = function(e) NA))
    if (!is.na(now) && !identical(now, last)) {
      last <- now
      Sys.sleep(delay())
      tools::pskill(proc$get_pid(), tools::SIGINT)
    }
    Sys.sleep(0.005)
  }
  proc$wait(5000)
  expect_false(proc$is_alive())
  trimws(readLines(out, warn = FALSE))
}

test_that("an interrupt while results are read stays an interrupt and replaces no element", {
  out <- interrupt_trials(c(
    "library(norbIPC)",
    "p <- pool_start(4, fork = TRUE)",
    "marker <- commandArgs(TRUE)[1]",
    "for (t in 1:8) {",
    "  r <- 'interrupted'",
    "  tryCatch({",
    "    writeLines(as.character(t), marker)",
    "    v <- pool_map(1:300, function(i) rep(i, 1e6), .pool = p, .chunk_size = 1,",
    "                  .errors = 'collect')",
    "    bad <- vapply(v, inherits, NA, 'error')",
    "    r <- if (any(bad)) paste('replaced:', conditionMessage(v[[which(bad)[1]]])) else 'complete'",
    "    Sys.sleep(1)  # where the interrupt lands when the map was quicker",
    "  }, interrupt = function(c) NULL)",
    "  cat(r, '\\n')",
    "}",
    "cat(identical(pool_map(1:3, function(i) -i, .pool = p), list(-1L, -2L, -3L)), '\\n')",
    "pool_stop(p)"), delay = function() runif(1, 0.2, 0.6))
  expect_length(out, 9)
  expect_true(all(out[1:8] %in% c("interrupted", "complete")), info = paste(out, collapse = "\n"))
  expect_true(any(out[1:8] == "interrupted"))
  expect_identical(out[9], "TRUE")
})

test_that("interrupted maps leave nothing in the pool once their running chunks are back", {
  out <- interrupt_trials(c(
    "library(norbIPC)",
    "p <- pool_start(3, fork = TRUE)",
    "marker <- commandArgs(TRUE)[1]",
    "f <- function(i) { if (i %% 7 == 0) message(i); rep(i, 1000) }",
    "for (t in 1:60) {",
    "  writeLines(as.character(t), marker)",
    "  tryCatch(repeat suppressMessages(pool_map(1:300, f, .pool = p, .chunk_size = if (t %% 2) 1 else 3)),",
    "           interrupt = function(c) NULL)",
    "}",
    "idle <- function() { held <- .Call(norbIPC:::C_pool_held, p$q); length(held) == 1L && held == 0L }",
    "deadline <- Sys.time() + 20",
    "while (!idle() && Sys.time() < deadline) Sys.sleep(0.01)",
    "for (i in 1:5) norbIPC:::.pool_pump(p, 0.02)",
    "tabs <- vapply(c('store', 'relays', 'calls', 'discard'),",
    "               function(tab) norbIPC:::.store_count(p[[tab]]), 1L)",
    "cat(tabs, '\\n')",
    "cat(identical(pool_map(1:3, function(i) -i, .pool = p), list(-1L, -2L, -3L)), '\\n')",
    "pool_stop(p)"), delay = function() runif(1, 0.01, 0.08))
  expect_identical(out, c("0 0 0 0", "TRUE"))
})

test_that("a result that cannot be serialized fails its chunk with the reason; the worker serves on", {
  for (fork in c(TRUE, FALSE)) {
    p <- local_pool(2, fork = fork)
    pids <- worker_pids(p)
    deep <- function(i) if (i == 2) Reduce(function(a, b) list(a), 1:1e5, list()) else i
    err <- tryCatch(pool_map(1:3, deep, .pool = p, .chunk_size = 1, .retries = 1),
                    error = function(e) e)
    expect_s3_class(err, "norbIPC_result_unsent")
    expect_match(conditionMessage(err), "element 2 failed: the result could not be sent: C stack")
    got <- pool_map(1:4, deep, .pool = p, .chunk_size = 2, .errors = "collect")
    expect_s3_class(got[[1]], "norbIPC_result_unsent")
    expect_s3_class(got[[2]], "norbIPC_result_unsent")
    expect_identical(got[3:4], list(3L, 4L))
    h <- pool_submit(deep, 2, .pool = p)
    expect_error(pool_value(h, timeout = 10), class = "norbIPC_result_unsent")
    expect_identical(worker_pids(p), pids)
    expect_true(wait_until(function() all(pool_status(p)$state == "idle")))
    pool_stop(p)
  }
})

test_that("a map holds none of its arguments once it has ended; an unchanged environment is not sent again", {
  p <- local_pool(2, fork = TRUE)
  old <- options(norbIPC.share_threshold = 1e5)
  on.exit(options(old), add = TRUE)
  gone <- new.env()
  watched <- function(name) {
    e <- new.env()
    e$v <- runif(2e5)
    reg.finalizer(e, function(x) assign(name, TRUE, envir = gone))
    e
  }
  segments <- function() list.files("/dev/shm", pattern = sprintf("^norbshare_%d_", Sys.getpid()))
  before <- segments()
  # an argument in `...`
  a <- watched("dots")
  expect_identical(pool_map(1:3, function(i, a) length(a$v), a = a, .pool = p), rep(list(2e5L), 3))
  rm(a)
  invisible(gc())
  expect_true(isTRUE(gone$dots))
  # a global of the function, in the environment the function was made in
  make <- function() {
    e <- watched("global")
    function(i) length(e$v)
  }
  f <- make()
  expect_identical(pool_map(1:3, f, .pool = p), rep(list(2e5L), 3))
  rm(f)
  invisible(gc())
  expect_true(isTRUE(gone$global))
  # data shared with share(), and large data a map shares itself
  s <- share(runif(3e5))
  x <- runif(3e5)
  expect_identical(pool_map(1:2, function(i, s, x) sum(s) + sum(x), s = s, x = x, .pool = p),
                   rep(list(sum(s) + sum(x)), 2))
  expect_length(setdiff(segments(), before), 2)
  rm(s, x)
  invisible(gc())
  expect_identical(setdiff(segments(), before), character())
  # what was sent is known again by its digest, environments by identity
  s <- share(runif(3e5))
  y <- 2
  g <- function(i, s, e) i * y
  e <- new.env()
  cases <- list(list(s = s, e = e), list(s = s, e = e), list(s = s, e = new.env()))
  sent <- character()
  for (args in cases) {
    expect_identical(do.call(pool_map, c(list(1:2, g), args, .pool = list(p))), list(2, 4))
    sent <- c(sent, p$env_map)
  }
  y <- 3
  expect_identical(pool_map(1:2, g, s = s, e = e, .pool = p), list(3, 6))
  sent <- c(sent, p$env_map)
  expect_identical(sent[1], sent[2])
  expect_false(sent[3] %in% sent[1:2])
  expect_false(sent[4] %in% sent[1:3])
  # a stopped pool holds nothing either
  b <- watched("stopped")
  pool_map(1:2, function(i, b) i, b = b, .pool = p)
  pool_stop(p)
  rm(b)
  invisible(gc())
  expect_true(isTRUE(gone$stopped))
})
