test_that("pool_map gives lapply's result, order and names, with Rscript and forked workers", {
  for (fork in c(FALSE, TRUE)) {
    p <- local_pool(3, fork = fork)
    x <- c(a = 1, b = 2, c = 3, d = 4)
    expect_identical(pool_map(x, function(v) v * 10, .pool = p), lapply(x, function(v) v * 10))
    ls <- list(1:3, NULL, letters, list(z = 1))
    expect_identical(pool_map(ls, identity, .pool = p), lapply(ls, identity))
    expect_identical(pool_map(1:200, function(i) if (i %% 2) NULL else i, .pool = p),
                     lapply(1:200, function(i) if (i %% 2) NULL else i))
    expect_identical(pool_map(list(), identity, .pool = p), list())
    expect_identical(pool_map(c(a = 1)[0], identity, .pool = p), lapply(c(a = 1)[0], identity))
    pool_stop(p)
  }
})

test_that("`...` and the globals of .f reach Rscript workers, their packages loaded", {
  p <- local_pool(2)
  big <- data.frame(v = 1:1000)
  x <- 2
  helper <- function(i) i * x
  expect_identical(pool_map(1:3, function(i) helper(i) + nrow(big), .pool = p),
                   list(1002, 1004, 1006))
  expect_identical(pool_map(1:3, function(i, k, df) i + k + nrow(df), k = 5L, df = big, .pool = p),
                   list(1006L, 1007L, 1008L))
  # median comes from stats, which the worker attaches for it
  expect_identical(pool_map(list(1:3), function(v) median(v), .pool = p), list(2L))
  # closures keep their own environments, and reach the global ones
  make <- function(a) function(i) i + a + x
  expect_identical(pool_map(1:2, make(10), .pool = p), list(13, 14))
})

test_that("globals are found through the functions .f calls, and again when those change", {
  p <- local_pool(2)
  g <- globalenv()
  names <- c("norbt_gk", "norbt_gm", "norbt_gh")
  on.exit(suppressWarnings(rm(list = names, envir = g)), add = TRUE)
  # A script's helper using a constant of the script.
  assign("norbt_gk", 5, envir = g)
  assign("norbt_gh", eval(quote(function(x) x + norbt_gk), g), envir = g)
  f <- eval(quote(function(i) norbt_gh(i) * 2), g)
  expect_identical(pool_map(1:3, f, .pool = p), list(12, 14, 16))
  # The helper redefined to use another constant: `f` is the same, what it
  # needs is not.
  assign("norbt_gm", 100, envir = g)
  assign("norbt_gh", eval(quote(function(x) x + norbt_gm), g), envir = g)
  expect_identical(pool_map(1:3, f, .pool = p), list(202, 204, 206))
  # A closure of a local frame sees its own norbt_gm, the helper the
  # global one.
  own <- local({ norbt_gm <- -1; function(i) c(norbt_gm, norbt_gh(i)) },
               envir = new.env(parent = g))
  expect_identical(pool_map(1:2, own, .pool = p), lapply(1:2, own))
})

test_that("chunking splits as documented and any chunk size gives the same result", {
  p <- local_pool(2)
  x <- as.list(1:23)
  cases <- list(list(size = NULL), list(size = 1), list(size = 5), list(size = 23), list(size = 100))
  for (case in cases) {
    got <- pool_map(x, function(i) c(i, Sys.getpid()), .pool = p, .chunk_size = case$size)
    expect_identical(lapply(got, `[`, 1), x)
    pids <- vapply(got, `[`, 1, 2)
    # elements of one chunk run in one worker, in order; by default a
    # first round of half of each worker's share, then quarter shares
    sizes <- if (is.null(case$size)) c(6, 6, 3, 3, 3, 2) else rep(case$size, 23)
    chunk <- rep(seq_along(sizes), sizes)[seq_along(x)]
    expect_true(all(tapply(pids, chunk, function(v) length(unique(v))) == 1))
  }
  expect_error(pool_map(1:3, identity, .pool = p, .chunk_size = 0), "chunk_size")
})

test_that("seeds give the same numbers with 1 and 3 workers, with fork, and as future.apply", {
  f <- function(i) c(runif(2), rnorm(1))
  runs <- list()
  for (case in list(list(1, FALSE, NULL), list(3, FALSE, 2), list(3, TRUE, 1))) {
    p <- local_pool(case[[1]], fork = case[[2]])
    runs[[length(runs) + 1]] <- pool_map(1:10, f, .pool = p, .seed = 42, .chunk_size = case[[3]])
    set.seed(7)
    runs_true <- pool_map(1:4, f, .pool = p, .seed = TRUE)
    after <- runif(1)
    pool_stop(p)
  }
  expect_identical(runs[[1]], runs[[2]])
  expect_identical(runs[[1]], runs[[3]])
  # without a seed, workers never share a stream
  p <- local_pool(3, fork = TRUE)
  draws <- unlist(pool_map(1:30, function(i) { Sys.sleep(0.01); runif(1) }, .pool = p, .chunk_size = 1))
  expect_equal(length(unique(draws)), 30)
  skip_if_not_installed("future.apply")
  suppressPackageStartupMessages(library(future.apply))
  future::plan(future::sequential)
  expect_identical(runs[[1]], future_lapply(1:10, f, future.seed = 42))
  set.seed(7)
  expect_identical(runs_true, future_lapply(1:4, f, future.seed = TRUE))
  expect_identical(after, runif(1))
})

test_that("errors stop the map naming the element, or are collected", {
  p <- local_pool(2)
  cond <- function(msg) structure(class = c("myError", "error", "condition"),
                                  list(message = msg, call = NULL))
  f <- function(i) if (i == 7) stop(cond("seven is bad")) else i
  x <- stats::setNames(1:20, paste0("n", 1:20))
  err <- tryCatch(pool_map(x, f, .pool = p), error = function(e) e)
  expect_s3_class(err, "myError")
  expect_match(conditionMessage(err), "element 7 \\(n7\\).*seven is bad")
  expect_identical(err$element, 7L)
  got <- pool_map(x, f, .pool = p, .errors = "collect")
  expect_s3_class(got$n7, "myError")
  expect_identical(got[-7], as.list(x)[-7])
  # the pool serves the next map
  expect_identical(pool_map(1:3, function(i) i, .pool = p), list(1L, 2L, 3L))
})

test_that("warnings and messages of the workers reach the master, in order", {
  p <- local_pool(2)
  seen <- character()
  res <- withCallingHandlers(
    pool_map(1:6, function(i) { warning("w", i); message("m", i); i }, .pool = p, .chunk_size = 1),
    warning = function(w) { seen <<- c(seen, conditionMessage(w)); invokeRestart("muffleWarning") },
    message = function(m) { seen <<- c(seen, trimws(conditionMessage(m))); invokeRestart("muffleMessage") })
  expect_identical(seen, as.vector(rbind(paste0("w", 1:6), paste0("m", 1:6))))
  expect_identical(res, as.list(1:6))
})

test_that("pool_map inside a worker runs sequentially; the progress bar does not disturb", {
  p <- local_pool(2)
  got <- pool_map(1:2, function(i) {
    c(norbIPC:::.pool_in_worker(), unlist(pool_map(1:2, function(j) j * i)))
  }, .pool = p)
  expect_equal(got, list(c(1, 1, 2), c(1, 2, 4)))
  expect_false(norbIPC:::.pool_in_worker())
  expect_identical(pool_map(1:5, sqrt, .pool = p, .progress = TRUE), lapply(1:5, sqrt))
})

test_that("workers collect the garbage their tasks leave once it passes the limit", {
  skip_without_test_routines()  # the watch's figures come from a test routine
  info <- function(i) .Call(norbIPC:::C_heap_watch_info)
  # Each element leaves 4 MB of dead copies; 40 of them are 160 MB.
  garbage <- function(i) { v <- runif(524288); v[1] <- 0; sum(v) >= 0 }
  old <- Sys.getenv("NORBIPC_WORKER_GC_MB", NA)
  on.exit(if (is.na(old)) Sys.unsetenv("NORBIPC_WORKER_GC_MB") else Sys.setenv(NORBIPC_WORKER_GC_MB = old))
  cases <- list(list(limit = "8", fork = FALSE, collects = TRUE),
                list(limit = "8", fork = TRUE, collects = TRUE),
                list(limit = "0", fork = FALSE, collects = FALSE),
                list(limit = "bogus", fork = FALSE, collects = NA))
  for (k in cases) {
    Sys.setenv(NORBIPC_WORKER_GC_MB = k$limit)
    p <- local_pool(1, fork = k$fork)
    before <- pool_map(1, info, .pool = p)[[1]]
    # Short chunks (looked at between elements) and one long task.
    expect_true(all(unlist(pool_map(1:40, garbage, .pool = p, .chunk_size = 4))))
    expect_true(all(unlist(pool_map(1:40, garbage, .pool = p, .chunk_size = 40))))
    after <- pool_map(1, info, .pool = p)[[1]]
    label <- paste(k$limit, k$fork)
    expect_equal(after[["limit_mb"]], switch(k$limit, "0" = 0, "8" = 8, 32), info = label)
    if (isTRUE(k$collects)) {
      expect_gt(after[["collections"]], before[["collections"]])
      # What the worker holds stays within a few limits of where it began
      # (not under AddressSanitizer, whose allocator keeps freed memory in a
      # quarantine instead of handing it back).
      if (!grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE))
        expect_lt(after[["anonymous_mb"]] - before[["anonymous_mb"]], 3 * max(8, after[["limit_mb"]]) + 8)
    } else if (isFALSE(k$collects)) {
      expect_equal(after[["collections"]], 0, info = label)
    }
    pool_stop(p)
  }
})
