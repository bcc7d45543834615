# pool_start(engine = "mirai"): pool_map and the rest on mirai's daemons.
skip_if_not_installed("mirai")

# mirai daemons for the caller's length, ended with it (daemons(0)); the
# mirai pool on them, stopped first.
local_daemons <- function(..., env = parent.frame()) {
  mirai::daemons(...)
  on_exit_of(env, function() mirai::daemons(0), after = TRUE)
  invisible(NULL)
}
local_mirai_pool <- function(env = parent.frame()) {
  p <- pool_start(engine = "mirai")
  on_exit_of(env, function() pool_stop(p))
  p
}

# A daemon as a remote host would run one: an Rscript dialling `url`,
# optionally in a private mount namespace with an empty /dev/shm of its own.
start_daemon <- function(url, own_shm = FALSE, env = parent.frame()) {
  rscript <- file.path(R.home("bin"), "Rscript")
  code <- sprintf("mirai::daemon('%s')", url)
  proc <- if (own_shm) {
    processx::process$new("unshare", c("-m", "sh", "-c",
                                       'mount -t tmpfs tmpfs /dev/shm && exec "$0" -e "$1"', rscript, code),
                          env = c("current", R_LIBS = paste(.libPaths(), collapse = ":")))
  } else {
    processx::process$new(rscript, c("-e", code),
                          env = c("current", R_LIBS = paste(.libPaths(), collapse = ":")))
  }
  on_exit_of(env, function() if (proc$is_alive()) proc$kill())
  proc
}

connections <- function() mirai::info()[["connections"]]

# A tcp:// set-up on a free port of the loopback; its URL.
tcp_daemons <- function(env = parent.frame()) {
  local_daemons(url = "tcp://127.0.0.1:0", env = env)
  mirai::status()$daemons
}

own_shm_allowed <- function() {
  nzchar(Sys.which("unshare")[[1L]]) &&
    identical(suppressWarnings(system2("unshare", c("-m", "sh", "-c", shQuote("mount -t tmpfs tmpfs /dev/shm")),
                                       stdout = FALSE, stderr = FALSE)), 0L)
}

test_that("pool_start(engine = 'mirai') refuses what does not apply, and needs daemons", {
  expect_error(pool_start(engine = "mirai"), "call mirai::daemons\\(\\) first")
  local_daemons(1)
  cases <- list(
    list(quote(pool_start(2, engine = "mirai")), "'workers' does not apply"),
    list(quote(pool_start(fork = TRUE, engine = "mirai")), "'fork' does not apply"),
    list(quote(pool_start(2, fork = TRUE, engine = "mirai")), "'workers' and 'fork' do not apply"),
    list(quote(pool_start(engine = "mirai", queue_length = 3)), "unknown option"),
    list(quote(pool_start(engine = "other")), "should be one of"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("a map on local daemons equals the shared-memory pool's: values, names, seeds, globals", {
  local_daemons(3)
  m <- local_mirai_pool()
  p <- local_pool(2)
  x <- 10
  helper <- function(i) i * x
  f <- function(i, add) list(helper(i) + add, stats::runif(2), if (i == 2) NULL else i)
  cases <- list(list(.x = c(a = 1, b = 2, c = 3), .seed = 42, .chunk_size = NULL),
                list(.x = as.list(1:25), .seed = 7L, .chunk_size = 4),
                list(.x = 1:9, .seed = NULL, .chunk_size = 1))
  for (cs in cases) {
    got <- do.call(pool_map, c(list(.f = f, add = 0.5, .pool = m), cs))
    want <- do.call(pool_map, c(list(.f = f, add = 0.5, .pool = p), cs))
    if (is.null(cs$.seed)) {
      got <- lapply(got, `[`, -2L)
      want <- lapply(want, `[`, -2L)
    }
    expect_identical(got, want)
  }
  expect_identical(pool_map(list(), f, .pool = m), list())
})

test_that("errors keep their class and the element's label; output and conditions come in order", {
  local_daemons(2)
  m <- local_mirai_pool()
  boom <- function(i) {
    if (i == 4) stop(structure(class = c("my_error", "error", "condition"),
                               list(message = "boom", call = NULL)))
    i
  }
  e <- tryCatch(pool_map(c(a = 1, b = 2, c = 3, d = 4, e = 5), boom, .pool = m, .chunk_size = 1),
                error = function(e) e)
  expect_s3_class(e, "my_error")
  expect_match(conditionMessage(e), "element 4 \\(d\\) failed: boom")
  got <- pool_map(1:5, boom, .pool = m, .errors = "collect")
  expect_s3_class(got[[4]], "my_error")
  expect_identical(got[-4], as.list(c(1:3, 5L)))

  noisy <- function(i) {
    cat("out", i, "\n")
    if (i %% 2 == 0) warning("w", i)
    message("m", i)
    i
  }
  seen <- character()
  out <- capture.output(withCallingHandlers(
    invisible(pool_map(1:6, noisy, .pool = m, .chunk_size = 2)),
    warning = function(w) { seen <<- c(seen, conditionMessage(w)); invokeRestart("muffleWarning") },
    message = function(c) { seen <<- c(seen, trimws(conditionMessage(c))); invokeRestart("muffleMessage") }))
  expect_identical(out, sprintf("out %d ", 1:6))
  expect_identical(seen, c("m1", "w2", "m2", "m3", "w4", "m4", "m5", "w6", "m6"))
  expect_identical(capture.output(invisible(suppressWarnings(suppressMessages(
    pool_map(1:2, noisy, .pool = m, .stdout = FALSE))))), character())
  expect_identical(pool_map(1:8, function(i) i, .pool = m, .progress = TRUE, .chunk_size = 2),
                   as.list(1:8))
})

test_that(".timeout fails the late element with class norbIPC_timeout, the daemon serves on", {
  local_daemons(1)
  m <- local_mirai_pool()
  got <- within_seconds(pool_map(1:3, function(i) { if (i == 2) Sys.sleep(30); i }, .pool = m,
                                 .timeout = 0.5, .errors = "collect"))
  expect_s3_class(got[[2]], "norbIPC_timeout")
  expect_identical(got[-2], list(1L, 3L))
  expect_identical(pool_map(1:2, function(i) i, .pool = m, .timeout = 5), list(1L, 2L))
})

test_that("pool_eval reaches every daemon and the daemons that join later", {
  url <- tcp_daemons()
  start_daemon(url)
  expect_true(wait_until(function() connections() >= 1, 30))
  m <- local_mirai_pool()
  got <- pool_eval({ k <- 3; Sys.getpid() }, .pool = m)
  expect_length(got, 1L)
  expect_error(pool_eval(stop("nope"), .pool = m), "pool_eval: the expression failed .*nope")
  start_daemon(url)
  expect_true(wait_until(function() connections() >= 2, 30))
  got <- within_seconds(pool_map(1:8, function(i) { Sys.sleep(0.2); c(i + k, Sys.getpid()) },
                                 .pool = m, .chunk_size = 1))
  expect_identical(vapply(got, `[`, 1, 1), as.numeric(1:8 + 3))
  expect_length(unique(vapply(got, `[`, 1, 2)), 2L)
  st <- pool_status(m)
  expect_setequal(st$pid, unique(vapply(got, `[`, 1, 2)))
  expect_true(all(st$elements >= 1))
})

test_that("shared data: read in place by a local daemon, as data by one with its own /dev/shm", {
  skip_if_not(own_shm_allowed(), "no private mount namespaces here")
  url <- tcp_daemons()
  start_daemon(url)
  start_daemon(url, own_shm = TRUE)
  expect_true(wait_until(function() connections() >= 2, 30))
  m <- local_mirai_pool()
  v <- share(as.numeric(1:2e5))
  big <- as.numeric(1:3e5)  # shared by the map itself (over the threshold)
  probe <- function(i, v, big) {
    Sys.sleep(0.2)
    list(pid = Sys.getpid(), shm = norbIPC:::.engine_shm_id(), v = is_shared(v), big = is_shared(big),
         sums = c(sum(v), sum(big)))
  }
  withr::local_options(norbIPC.share_threshold = 1e6)
  for (inline in c(Inf, 0)) {
    withr::local_options(norbIPC.mirai_inline_bytes = inline)
    sent <- m$by_value %||% 0
    got <- within_seconds(pool_map(1:16, probe, v = v, big = big, .pool = m, .chunk_size = 1))
    # The data went to the daemon that cannot map them once, or again when
    # the local daemon took the chunk that carried them first.
    expect_lte((m$by_value %||% 0) - sent, 2)
    here <- vapply(got, function(r) identical(r$shm, norbIPC:::.engine_shm_id()), NA)
    expect_true(any(here) && any(!here))
    for (r in got) expect_identical(r$sums, c(sum(v), sum(big)))
    # In place where the segment is this machine's, ordinary vectors elsewhere.
    expect_true(all(vapply(got[here], function(r) r$v && r$big, NA)))
    expect_true(!any(vapply(got[!here], function(r) r$v || r$big, NA)))
  }
})

test_that("a daemon killed mid-map: retried with .retries, its elements fail without", {
  local_daemons(3)
  m <- local_mirai_pool()
  # Element 1 runs first on some daemon, says which, and waits there until a
  # watcher process kills that daemon; run again, it returns at once.
  f <- function(i, dir) {
    victim <- file.path(dir, "victim")
    if (i == 1 && !file.exists(victim)) {
      writeLines(as.character(Sys.getpid()), victim)
      Sys.sleep(30)
    }
    i
  }
  for (retries in c(1L, 0L)) {
    dir <- withr::local_tempdir()
    watcher <- callr::r_bg(function(victim) {
      deadline <- Sys.time() + 30
      while (!file.exists(victim) && Sys.time() < deadline) Sys.sleep(0.02)
      Sys.sleep(0.2)
      tools::pskill(as.integer(readLines(victim)), 9L)
    }, list(file.path(dir, "victim")))
    got <- within_seconds(pool_map(1:4, f, dir = dir, .pool = m, .chunk_size = 1, .retries = retries,
                                   .errors = "collect"), 60)
    watcher$wait(10000)
    if (retries > 0L) {
      expect_identical(got, as.list(1:4))
    } else {
      expect_s3_class(got[[1]], "norbIPC_worker_died")
      expect_match(conditionMessage(got[[1]]), "mirai daemon running element 1 died")
      expect_identical(got[-1], as.list(2:4))
    }
  }
  # The pool goes on with the daemon left.
  expect_identical(pool_map(1:3, function(i) i, .pool = m), as.list(1:3))
})

test_that("saved shared data and automatically shared results read back after their creator ended", {
  file <- withr::local_tempfile(fileext = ".rds")
  created <- callr::r(function(file) {
    library(norbIPC)
    mirai::daemons(2)
    on.exit(mirai::daemons(0))
    m <- pool_start(engine = "mirai")
    options(norbIPC.share_threshold = 1e5)
    big <- as.numeric(1:1e5)
    s <- share(big * 2)
    got <- pool_map(1:2, function(i, big) big, big = big, .pool = m)
    saveRDS(list(s = s, got = got), file)
    pool_stop(m)
    TRUE
  }, list(file), libpath = .libPaths())
  expect_true(created)
  back <- callr::r(function(file) readRDS(file), list(file), libpath = .libPaths())
  expect_identical(back$s, as.numeric(1:1e5) * 2)
  expect_identical(back$got, list(as.numeric(1:1e5), as.numeric(1:1e5)))
})

test_that("futures and foreach loops run on a mirai pool", {
  skip_if_not_installed("future")
  skip_if_not_installed("foreach")
  local_daemons(2)
  m <- local_mirai_pool()
  daemon_pids <- unlist(mirai::everywhere(Sys.getpid())[])
  local_norb_plan(m)
  y <- 5
  fs <- lapply(1:3, function(i) future::future(c(i * y, Sys.getpid())))
  vals <- within_seconds(lapply(fs, future::value))
  expect_identical(vapply(vals, `[`, 1, 1), c(5, 10, 15))
  expect_true(all(vapply(vals, `[`, 1, 2) %in% daemon_pids))
  expect_error(future::value(future::future(stop("in a future"))), "in a future")
  expect_identical(future::nbrOfWorkers(), 2L)

  registerDoNorb(m)
  on.exit(foreach::registerDoSEQ(), add = TRUE)
  `%dopar%` <- foreach::`%dopar%`
  got <- within_seconds(foreach::foreach(i = 1:6, .combine = c) %dopar% (i * y))
  expect_identical(got, (1:6) * y)
})

test_that("pool_stop ends the pool object, not the user's daemons", {
  local_daemons(1)
  m <- pool_start(engine = "mirai")
  expect_identical(pool_default(), m)
  expect_output(print(m), "mirai")
  expect_true(pool_stop(m))
  expect_error(pool_map(1:2, identity, .pool = m), "stopped")
  expect_true(mirai::daemons_set())
  expect_identical(mirai::mirai(1 + 1)[], 2)
  expect_false(identical(pool_default(), m))
})

test_that("an interrupt cancels a map's endless elements on the daemons; the next map runs", {
  session <- callr::r_session$new(callr::r_session_options(libpath = .libPaths()))
  on.exit(session$close())
  session$run(function() {
    library(norbIPC)
    mirai::daemons(2)
    assign("p", pool_start(engine = "mirai"), envir = globalenv())
    NULL
  })
  result <- function(timeout = 20) {
    expect_identical(session$poll_process(timeout * 1000), "ready")
    out <- session$read()
    if (!is.null(out$error)) stop(out$error)
    out$result
  }
  dir <- withr::local_tempdir()
  session$call(function(dir) {
    tryCatch(pool_map(1:4, function(i, dir) { file.create(file.path(dir, i)); repeat {} },
                      dir = dir, .pool = p, .chunk_size = 1),
             interrupt = function(c) "interrupted")
  }, list(dir = dir))
  expect_true(wait_until(function() length(list.files(dir)) == 2L, 20))
  # An interrupt of the session (R's Stop button, say). Not of its process
  # group: local daemons are in it, and a second SIGINT that reaches one
  # between tasks ends it (mirai's own behaviour).
  system2("kill", c("-INT", session$get_pid()))
  expect_identical(result(), "interrupted")
  session$call(function() pool_map(1:4, function(i) i * 10, .pool = p))
  expect_identical(result(), as.list((1:4) * 10))
  session$run(function() mirai::daemons(0))
})

test_that("pool_submit on mirai's daemons: values and seeds of the shared-memory pool, conditions, cancel, stop", {
  local_daemons(2)
  m <- local_mirai_pool()
  p <- local_pool(1)
  k <- 10
  f <- function(x) {
    warning("careful")
    cat("said\n")
    x + k + stats::runif(1)
  }
  got <- function(pool) {
    w <- NULL
    out <- utils::capture.output(v <- withCallingHandlers(
      pool_value(pool_submit(f, 1, .pool = pool, .seed = 7), timeout = 30),
      warning = function(c) {
        w <<- conditionMessage(c)
        invokeRestart("muffleWarning")
      }))
    list(v = v, w = w, out = out)
  }
  expect_equal(got(m), got(p))
  err <- tryCatch(pool_value(pool_submit(function() stop(structure(
    class = c("my_error", "error", "condition"), list(message = "boom", call = NULL))), .pool = m),
    timeout = 30), error = identity)
  expect_s3_class(err, "my_error")
  # Many in flight, taken in any order.
  hs <- lapply(1:6, function(i) pool_submit(function(i) i^2, i, .pool = m))
  expect_equal(vapply(rev(hs), pool_value, 0, timeout = 30), (6:1)^2)
  slow <- pool_submit(function() { Sys.sleep(20); 1 }, .pool = m)
  expect_false(pool_ready(slow))
  expect_error(pool_value(slow, timeout = 0.1), class = "norbIPC_timeout")
  expect_true(pool_cancel(slow))
  expect_error(pool_value(slow), class = "norbIPC_cancelled")
  pending <- pool_submit(function() { Sys.sleep(20); 1 }, .pool = m)
  expect_error(pool_map(1:2, identity, .pool = m, .async = TRUE), "not available")
  pool_stop(m)
  expect_error(pool_value(pending), class = "norbIPC_pool_stopped")
  expect_error(pool_submit(identity, 1, .pool = m), class = "norbIPC_pool_stopped")
})
