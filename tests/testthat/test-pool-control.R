# Control and visibility of a pool's workers: their output, the log,
# recycling, pool_eval, pool_status, the default pool, oversubscription and
# progress per element.

test_that("what elements print comes back in element order, between their conditions; .stdout = FALSE drops it", {
  for (fork in c(FALSE, TRUE)) {
    p <- local_pool(3, fork = fork)
    f <- function(i) {
      cat("a", i, "\n")
      if (i %% 4 == 0) message("m", i)
      print(i)
      if (i %% 5 == 0) warning("w", i)
      cat("b", i, "\n")
      i
    }
    # Conditions are printed where they are signalled, among the output.
    shown <- function(expr) capture.output(invisible(withCallingHandlers(expr, condition = function(c) {
      cat("<", trimws(conditionMessage(c)), ">\n", sep = "")
      invokeRestart(if (inherits(c, "warning")) "muffleWarning" else "muffleMessage")
    })))
    out <- shown(r <- pool_map(1:12, f, .pool = p, .chunk_size = 2))
    expect_identical(r, as.list(1:12))
    # The same as lapply prints and signals, in the same order.
    want <- shown(lapply(1:12, f))
    expect_identical(out, want)
    quiet <- capture.output(invisible(suppressWarnings(suppressMessages(
      pool_map(1:6, f, .pool = p, .stdout = FALSE)))))
    expect_identical(quiet, character())
    # A failing element: the output of the elements before it and its own
    # up to the error, nothing after (the chunk after it comes first).
    g <- function(i) {
      cat("before", i, "\n")
      if (i == 5) { Sys.sleep(0.5); stop("bad five") }
      cat("after", i, "\n")
      i
    }
    out <- capture.output(expect_error(pool_map(1:9, g, .pool = p, .chunk_size = 3), "bad five"))
    expect_identical(out, c(as.vector(rbind(sprintf("before %d ", 1:4), sprintf("after %d ", 1:4))),
                            "before 5 "))
    pool_stop(p)
  }
})

test_that("the log keeps what it held and gets every line of three workers whole, Rscript and forked", {
  for (fork in c(FALSE, TRUE)) {
    log <- tempfile("norbt_log_")
    writeLines("a line that was there", log)
    p <- local_pool(3, fork = fork, log = log)
    pool_eval(cat("setup in", Sys.getpid(), "\n"), .pool = p)
    pool_map(1:30, function(i) {
      system(sprintf("echo child %d", i))
      for (k in 1:20) cat("err", i, k, "\n", file = stderr())
      cat("printed, not logged\n")
      i
    }, .pool = p, .chunk_size = 1) |> capture.output() |> invisible()
    pids <- worker_pids(p)
    pool_stop(p)
    l <- readLines(log)
    unlink(log)
    expect_identical(l[1], "a line that was there")
    expect_setequal(grep("^child", l, value = TRUE), sprintf("child %d", 1:30))
    errs <- grep("^err", l, value = TRUE)
    expect_length(errs, 600)
    expect_setequal(errs, sprintf("err %d %d ", rep(1:30, 20), rep(1:20, each = 30)))
    expect_setequal(grep("^setup", l, value = TRUE), sprintf("setup in %d ", pids))
    expect_false(any(grepl("printed", l)))
  }
  expect_error(pool_start(1, log = file.path(tempfile(), "no", "such", "dir")), "log file")
})

test_that("workers are replaced after max_tasks elements and past max_memory, and no task fails", {
  p <- local_pool(2, max_tasks = 10)
  first <- worker_pids(p)
  r <- pool_map(1:100, function(i) Sys.getpid(), .pool = p)
  runs <- table(unlist(r))
  expect_true(all(runs <= 10))
  expect_gte(length(runs), 10)
  expect_false(any(first %in% worker_pids(p)))
  pool_stop(p)

  p <- local_pool(1, max_memory = 150e6)
  r <- pool_map(1:4, function(i) {
    assign("norbt_kept", numeric(2e7), envir = globalenv())  # 160 MB the worker holds
    Sys.getpid()
  }, .pool = p, .chunk_size = 1)
  expect_length(unique(unlist(r)), 4)
  expect_true(wait_until(function() {
    st <- pool_status(p)
    st$state == "idle" && st$rss < 150e6
  }))

  expect_error(pool_start(1, max_tasks = 0), "max_tasks")
  expect_error(pool_start(1, max_memory = -1), "max_memory")
  expect_error(pool_start(1, max_tasks = 2.5), "max_tasks")
})

test_that("pool_eval runs on every worker once, and again on the replacement of a killed worker", {
  p <- local_pool(3)
  v <- pool_eval({ norbt_setup <- Sys.getpid(); Sys.getpid() }, .pool = p)
  expect_identical(unlist(v), as.integer(worker_pids(p)))
  expect_identical(unlist(pool_eval(norbt_setup, .pool = p)), as.integer(worker_pids(p)))
  # The expression is quoted: nothing of this session is evaluated.
  norbt_here <- 1
  expect_error(pool_eval(norbt_here, .pool = p), "failed on the worker.*norbt_here")
  victim <- worker_pids(p)[1]
  tools::pskill(victim, tools::SIGKILL)
  expect_true(wait_until(function() {
    st <- pool_status(p)
    !(victim %in% st$pid) && all(st$state == "idle")
  }))
  # Every worker, the replacement too, has its own norbt_setup; the failed
  # expression was not replayed (it would fail the first task).
  r <- pool_map(1:30, function(i) { Sys.sleep(0.01); c(Sys.getpid(), norbt_setup) }, .pool = p, .chunk_size = 1)
  got <- do.call(rbind, r)
  expect_true(all(got[, 1] == got[, 2]))
  expect_true(any(!(got[, 1] %in% c(victim, v[[2]], v[[3]]))))
  expect_error(pool_eval(1, .pool = "p"), "pool")
})

test_that("pool_status, pool_list and pool_default", {
  a <- local_pool(2)
  b <- local_pool(1)
  expect_identical(pool_default(), b)
  expect_true(all(vapply(list(a, b), function(p) any(vapply(pool_list(), identical, NA, p)), NA)))
  st <- pool_status(a)
  expect_named(st, c("pid", "state", "elements", "rss"))
  expect_identical(st$pid, as.integer(worker_pids(a)))
  expect_identical(st$state, c("idle", "idle"))
  expect_identical(st$elements, c(0, 0))
  expect_true(all(st$rss > 1e6))
  pool_map(1:10, identity, .pool = a)
  id <- norbIPC:::.pool_submit(a, function() Sys.sleep(2))
  expect_true(wait_until(function() "busy" %in% pool_status(a)$state))
  expect_true(wait_until(function() length(norbIPC:::.pool_poll(a, id)) == 1))
  expect_identical(sum(pool_status(a)$elements), 11)
  expect_output(print(a), "1 busy, 1 idle|0 busy, 2 idle")

  expect_identical(pool_default(a), b)
  expect_identical(pool_default(), a)
  pool_stop(a)
  expect_null(pool_default())
  expect_false(any(vapply(pool_list(), identical, NA, a)))
  expect_identical(nrow(pool_status(a)), 0L)
  expect_error(pool_default("a pool"), "pool_start")
  expect_error(pool_default(a), "stopped")

  # A default pool started by pool_map itself says so, once.
  pool_default(NULL)
  expect_message(pool_map(1:2, identity), class = "norbIPC_pool_started")
  started <- pool_default()
  on.exit(pool_stop(started), add = TRUE)
  expect_no_message(pool_map(1:2, identity))
})

test_that("more workers than usable cores warn with class norbIPC_oversubscribed", {
  cores <- rt("pool_cores")
  expect_warning(p <- pool_start(cores + 1, fork = TRUE), class = "norbIPC_oversubscribed")
  pool_stop(p)
  expect_no_warning(p <- pool_start(1, fork = TRUE))
  pool_stop(p)
})

test_that("the progress bar moves per element and its counts come from the workers", {
  p <- local_pool(2, fork = TRUE)
  withr::local_options(cli.progress_handlers_only = "logger", cli.progress_show_after = 0)
  # The logger prints a line per update, at most every 200 ms (cli's tick).
  out <- capture.output(r <- pool_map(1:40, function(i) { Sys.sleep(0.05); i }, .pool = p,
                                      .chunk_size = 20, .progress = TRUE))
  expect_identical(r, as.list(1:40))
  counts <- as.integer(sub(".* ([0-9]+)/40.*", "\\1", grep("[0-9]+/40", out, value = TRUE)))
  # Two chunks of 20: per chunk, the bar would show 0, 20 and 40 only.
  expect_true(any(!(counts %in% c(0L, 20L, 40L))))
  expect_identical(max(counts), 40L)
  expect_false(is.unsorted(counts))
})

test_that("an interrupted map clears its progress bar", {
  session <- callr::r_session$new(callr::r_session_options(libpath = .libPaths()))
  on.exit(session$close(), add = TRUE)
  dir <- tempfile("norbt_bar_")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  session$run(function() {
    library(norbIPC)
    assign("p", pool_start(1, fork = TRUE), envir = globalenv())
    NULL
  })
  session$call(function(dir) {
    options(cli.progress_handlers_only = "logger", cli.progress_show_after = 0)
    capture.output(tryCatch(pool_map(1:100, function(i, dir) {
      file.create(file.path(dir, i))
      Sys.sleep(0.05)
    }, dir = dir, .pool = p, .progress = TRUE), interrupt = function(c) invisible()))
  }, list(dir = dir))
  expect_true(wait_until(function() length(list.files(dir)) >= 3L))
  system2("kill", c("-INT", paste0("-", session$get_pid())))
  expect_identical(session$poll_process(10000), "ready")
  out <- session$read()
  expect_null(out$error)
  # The bar ended cleared, not as a failed bar left on the screen.
  expect_match(grep("terminated", out$result, value = TRUE), "terminated \\(clear\\)")
})
