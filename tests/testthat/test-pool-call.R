# One asynchronous call (pool_submit and its verbs) and asynchronous maps
# (pool_map(.async = TRUE)).

# The state a handle prints.
printed_state <- function(h) sub("^<norbIPC (call|map): (.*)>$", "\\2", capture.output(print(h)))

test_that("a call gives its value, or its error with its class, as the map of its one element does", {
  p <- local_pool(2)
  k <- 10
  helper <- function(i) i * k
  cases <- list(
    list(what = "a value", f = function(x) x + 1, args = list(41), value = 42),
    list(what = "NULL", f = function() NULL, args = list(), value = NULL),
    list(what = "named arguments", f = function(a, b) a - b, args = list(b = 1, a = 5), value = 4),
    list(what = "a language object as it is", f = function(e) class(e), args = list(quote(x + y)),
         value = "call"),
    list(what = "globals found as in pool_map", f = function(i) helper(i) + k, args = list(2),
         value = 30),
    list(what = "a primitive", f = sum, args = list(1, 2, 3), value = 6),
    list(what = "a package of the master", f = function(x) tools::file_ext(x),
         args = list("a.txt"), value = "txt"),
    list(what = "an error's class", f = function() stop(structure(
           class = c("my_error", "error", "condition"), list(message = "boom", call = NULL))),
         args = list(), error = "my_error", message = "boom"),
    list(what = "an error of the C level", f = function() sqrt("a"), args = list(),
         error = "simpleError", message = "non-numeric argument to mathematical function"))
  for (cs in cases) {
    h <- do.call(pool_submit, c(list(cs$f), cs$args, list(.pool = p)), quote = TRUE)
    expect_s3_class(h, "norbIPC_call")
    if (is.null(cs$error)) {
      expect_identical(pool_value(h, timeout = 10), cs$value, info = cs$what)
      expect_identical(pool_value(h), cs$value, info = cs$what)
      expect_identical(printed_state(h), "done", info = cs$what)
    } else {
      err <- tryCatch(pool_value(h, timeout = 10), error = function(e) e)
      expect_s3_class(err, cs$error)
      expect_identical(conditionMessage(err), cs$message, info = cs$what)
      # The map of one element fails with the same class.
      map_err <- tryCatch(pool_map(list(1), function(i) cs$f(), .pool = p), error = function(e) e)
      expect_s3_class(map_err, cs$error)
      expect_match(conditionMessage(map_err), cs$message, fixed = TRUE)
      expect_identical(printed_state(h), "error", info = cs$what)
    }
  }
  # The same function again: a global changed since the last call is read
  # again, and so is a helper function that changed.
  g <- function(i) helper(i) + k
  expect_identical(pool_value(pool_submit(g, 2, .pool = p), timeout = 10), 30)
  k <- 100
  expect_identical(pool_value(pool_submit(g, 2, .pool = p), timeout = 10), 300)
  helper <- function(i) -i
  expect_identical(pool_value(pool_submit(g, 2, .pool = p), timeout = 10), 98)
  expect_identical(pool_map(list(2), g, .pool = p), list(98))
  rm(k)
  expect_error(pool_value(pool_submit(g, 2, .pool = p), timeout = 10), "'k' not found")
})

test_that("values of every kind go to a call and come back as they were", {
  # Plain values travel without R's serializer, the others through it: both
  # ways must give back what was sent, in the arguments and in the value.
  p <- local_pool(1)
  latin <- "caf\xe9"
  Encoding(latin) <- "latin1"
  bytes <- "\xff\xfe"
  Encoding(bytes) <- "bytes"
  deep <- 1
  for (i in 1:80) deep <- list(deep)
  values <- list(
    NULL, TRUE, NA, c(a = 1L, b = NA), c(1.5, NA, NaN, Inf, -0), 3+2i, as.raw(0:255),
    integer(0), character(0), list(), c("x", NA, ""), c(u = "\u00e9t\u00e9"), latin, bytes,
    list(1, NULL, list(a = "b", list())), list(a = 1, 2), stats::setNames(list(1), ""),
    1:10, factor(c("a", "b")), matrix(1:4, 2), data.frame(x = 1:2, y = c("a", "b")),
    structure(list(1), class = "thing"), quote(x + 1), stats::median, deep)
  echo <- function(v) v
  for (v in values) {
    back <- pool_value(pool_submit(echo, v, .pool = p), timeout = 10)
    expect_identical(back, v)
    if (is.character(v)) expect_identical(Encoding(back), Encoding(v))
    expect_identical(pool_map(list(k = v), echo, .pool = p), list(k = v))
  }
})

test_that("a call's seed gives the numbers of the one-element map with that seed", {
  p <- local_pool(2)
  draw <- function(x) c(x, stats::runif(2), stats::rnorm(1))
  for (seed in list(42, 7L)) {
    expect_identical(pool_value(pool_submit(draw, 1, .seed = seed, .pool = p), timeout = 10),
                     pool_map(list(1), draw, .seed = seed, .pool = p)[[1]])
  }
  # Through the element of a longer map too (its first element's stream).
  expect_identical(pool_value(pool_submit(draw, 1, .seed = 42, .pool = p), timeout = 10),
                   pool_map(list(1, 2), draw, .seed = 42, .pool = p)[[1]])
})

test_that("a call's warnings, messages and output come when its value is taken, in order", {
  p <- local_pool(1)
  f <- function() {
    cat("one\n")
    warning("w1")
    message("m1")
    cat("two\n")
    7
  }
  h <- pool_submit(f, .pool = p)
  expect_true(wait_until(function() pool_ready(h)))
  seen <- character()
  out <- capture.output(v <- withCallingHandlers(pool_value(h), warning = function(w) {
    seen <<- c(seen, paste("warning", conditionMessage(w)))
    invokeRestart("muffleWarning")
  }, message = function(m) {
    seen <<- c(seen, paste("message", trimws(conditionMessage(m))))
    invokeRestart("muffleMessage")
  }))
  expect_identical(v, 7)
  expect_identical(seen, c("warning w1", "message m1"))
  expect_identical(out, c("one", "two"))
  # Taken again: the value, the conditions not again.
  expect_silent(expect_identical(pool_value(h), 7))
  # The call's own handlers see its conditions first: what they muffle or
  # catch does not come; what they only look at does, and so does what
  # comes after an error they caught.
  own <- function() {
    looked <- 0
    withCallingHandlers({
      warning("muffled")
      warning("looked at")
    }, warning = function(w) {
      looked <<- looked + 1
      if (conditionMessage(w) == "muffled") invokeRestart("muffleWarning")
    })
    suppressMessages(message("hidden"))
    caught <- tryCatch(stop("caught"), error = conditionMessage)
    message("after")
    c(looked = looked, caught = caught)
  }
  seen <- character()
  v <- withCallingHandlers(pool_value(pool_submit(own, .pool = p), timeout = 10),
    warning = function(w) {
      seen <<- c(seen, conditionMessage(w))
      invokeRestart("muffleWarning")
    }, message = function(m) {
      seen <<- c(seen, trimws(conditionMessage(m)))
      invokeRestart("muffleMessage")
    })
  expect_identical(v, c(looked = "2", caught = "caught"))
  expect_identical(seen, c("looked at", "after"))
  # A failing call shows what came before its error.
  g <- function() {
    cat("before\n")
    stop("late")
  }
  expect_output(expect_error(pool_value(pool_submit(g, .pool = p), timeout = 10), "late"), "before")
})

test_that("calls are cancelled queued or running, and the worker serves on", {
  p <- local_pool(1)
  pid <- worker_pids(p)
  dir <- tempfile("call_")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  running <- pool_submit(function(d) {
    file.create(file.path(d, "started"))
    Sys.sleep(30)
  }, dir, .pool = p)
  queued <- pool_submit(function(d) file.create(file.path(d, "queued ran")), dir, .pool = p)
  expect_true(wait_until(function() file.exists(file.path(dir, "started"))))
  expect_identical(printed_state(running), "running")
  expect_identical(printed_state(queued), "pending")
  expect_false(pool_ready(queued))
  expect_true(pool_cancel(queued))
  expect_true(pool_cancel(running))
  for (h in list(queued, running)) {
    expect_identical(printed_state(h), "cancelled")
    expect_true(pool_ready(h))
    expect_error(pool_value(h), class = "norbIPC_cancelled")
    expect_false(pool_cancel(h))
  }
  expect_identical(as.numeric(pool_value(pool_submit(function() Sys.getpid(), .pool = p), timeout = 10)), pid)
  expect_false(file.exists(file.path(dir, "queued ran")))
  # A call that has come is not cancelled.
  done <- pool_submit(function() 1, .pool = p)
  expect_true(wait_until(function() pool_ready(done)))
  expect_false(pool_cancel(done))
  expect_identical(pool_value(done), 1)
})

test_that("a time-out leaves the call pending; many calls are collected in any order", {
  p <- local_pool(2)
  h <- pool_submit(function() {
    Sys.sleep(0.5)
    "late"
  }, .pool = p)
  err <- tryCatch(pool_value(h, timeout = 0.05), error = function(e) e)
  expect_s3_class(err, "norbIPC_timeout")
  expect_identical(pool_value(h, timeout = 10), "late")
  hs <- lapply(1:40, function(i) pool_submit(function(i) i^2, i, .pool = p))
  got <- vapply(rev(hs), pool_value, 1, timeout = 10)
  expect_identical(got, rev((1:40)^2))
  expect_identical(pool_value(pool_submit(function() "next", .pool = p), timeout = 10), "next")
  # What was taken leaves nothing in the pool's tables, however many calls
  # there were (calls taken at once never pass their compaction).
  sq <- function(i) i^2
  for (i in 1:300) pool_value(pool_submit(sq, i, .pool = p))
  for (i in 1:300) pool_map(list(i), sq, .pool = p)
  expect_identical(norbIPC:::.store_count(p$store), 0L)
})

test_that("calls leave nothing behind in the master: no symbol, no entry per call", {
  p <- local_pool(1)
  sq <- function(i) i^2
  run <- function(n) for (i in seq_len(n)) pool_value(pool_submit(sq, i, .pool = p))
  cells <- function() {
    gc()
    gc()[1L, 1L]
  }
  run(500)
  before <- cells()
  run(3000)
  # A symbol is a cons cell R never frees: one per call would show here.
  expect_lt(cells() - before, 300)
  expect_identical(norbIPC:::.store_count(p$store), 0L)
})

test_that("calls made for the workers' environment survive a map that replaces it", {
  p <- local_pool(1)
  f <- function(x) x + 1
  # Its environment is the workers' one: the next call of f carries only x.
  expect_identical(pool_value(pool_submit(f, 1, .pool = p), timeout = 10), 2)
  blocker <- pool_submit(function() Sys.sleep(0.3), .pool = p)
  later <- pool_submit(f, 10, .pool = p)
  again <- pool_submit(f, 20, .pool = p)
  # A map with another function sets the workers' environment meanwhile.
  expect_identical(pool_map(1:3, function(i) i * 2, .pool = p), list(2, 4, 6))
  expect_identical(pool_value(later, timeout = 10), 11)
  # Taken without a time-out too (the quick way).
  expect_identical(pool_value(again), 21)
  expect_null(pool_value(blocker, timeout = 10))
})

test_that("closures made by one expression are the same call only in the same environment", {
  p <- local_pool(1)
  # One expression in a loop makes a new closure each time: the workers
  # keep the first, and read its globals anew.
  k <- 1
  for (i in 1:3) {
    expect_identical(pool_value(pool_submit(function(x) x + k, i, .pool = p)), i + k)
    k <- k * 10
  }
  for (i in 1:3) expect_identical(pool_value(pool_submit(function(x) x * 2, i, .pool = p)), i * 2)
  # Closures of one factory differ by their environments.
  make <- function(a) function(x) x + a
  expect_identical(lapply(1:3, function(a) pool_value(pool_submit(make(a), 1, .pool = p))), list(2, 3, 4))
})

test_that("a one-element map of the function mapped last gives what the first one gave", {
  # The second map of each case goes the quick way (the function is the
  # one submitted last); what it gives must be the first one's.
  p <- local_pool(1)
  cases <- list(
    list(what = "a value", x = list(1), f = function(x) x + 1),
    list(what = "a name", x = list(a = 1), f = function(x) x * 2),
    list(what = "NULL", x = list(b = 1), f = function(x) NULL),
    list(what = "output", x = list(1), f = function(x) {
      cat("printed", x, "\n")
      x
    }),
    list(what = "a warning", x = list(1), f = function(x) {
      warning("careful")
      x
    }),
    list(what = "an error", x = list(e = 1), f = function(x) stop("boom ", x)))
  run <- function(cs) {
    out <- character()
    warned <- character()
    value <- withCallingHandlers(
      tryCatch(pool_map(cs$x, cs$f, .pool = p), error = function(e) conditionMessage(e)),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    list(value = value, warned = warned)
  }
  for (cs in cases) {
    printed <- capture.output(first <- run(cs))
    expect_identical(capture.output(second <- run(cs)), printed, info = cs$what)
    expect_identical(second, first, info = cs$what)
  }
  # A handle whose value is taken with pool_value later, by either way.
  f <- function(x) x - 1
  expect_identical(pool_value(pool_submit(f, 1, .pool = p)), 0)
  hs <- lapply(1:5, function(i) pool_submit(f, i, .pool = p))
  expect_identical(vapply(hs, pool_value, numeric(1)), 0:4 + 0)
  expect_identical(vapply(hs, pool_value, numeric(1), timeout = 10), 0:4 + 0)
})

test_that("a handle of a stopped pool, and bad handles, give clear errors", {
  p <- pool_start(1)
  h <- pool_submit(function() Sys.sleep(30), .pool = p)
  m <- pool_map(1:4, function(i) Sys.sleep(30), .pool = p, .async = TRUE)
  pool_stop(p)
  for (x in list(h, m)) {
    expect_error(pool_value(x), class = "norbIPC_pool_stopped")
    expect_error(pool_ready(x), class = "norbIPC_pool_stopped")
    expect_identical(printed_state(x), "stopped")
  }
  expect_error(pool_submit(function() 1, .pool = p), class = "norbIPC_pool_stopped")
  for (bad in list(5, "p", list(1)))
    expect_error(pool_submit(function() 1, .pool = bad), "must be a pool from pool_start")
  expect_error(pool_value(list(1)), "handle from pool_submit")
  expect_error(pool_value(h, timeout = -1), "'timeout'")
})

test_that("an asynchronous map gives what the synchronous one gives", {
  p <- local_pool(2)
  f <- function(i) if (i %% 3 == 0) NULL else if (i == 5) stop("five") else i * 2
  cases <- list(
    list(what = "names", x = c(a = 1, b = 2, c = 4), f = function(i) i + 1, errors = "stop"),
    list(what = "NULL elements", x = 1:7, f = function(i) if (i %% 3 == 0) NULL else i, errors = "stop"),
    list(what = "collected errors", x = 1:9, f = f, errors = "collect"),
    list(what = "one element", x = list(z = 3), f = function(i) i, errors = "stop"),
    list(what = "no element", x = list(), f = function(i) i, errors = "stop"),
    list(what = "many chunks", x = 1:300, f = function(i) i %% 7, errors = "stop"))
  for (cs in cases) {
    sync <- pool_map(cs$x, cs$f, .pool = p, .errors = cs$errors)
    h <- pool_map(cs$x, cs$f, .pool = p, .errors = cs$errors, .async = TRUE)
    expect_s3_class(h, c("norbIPC_map", "norbIPC_async"))
    expect_identical(pool_value(h, timeout = 10), sync, info = cs$what)
    expect_true(pool_ready(h))
    expect_identical(printed_state(h), "done", info = cs$what)
  }
  # .errors = "stop": the synchronous error, again on the next look.
  sync <- tryCatch(pool_map(1:9, f, .pool = p), error = function(e) e)
  h <- pool_map(1:9, f, .pool = p, .async = TRUE)
  for (i in 1:2) {
    err <- tryCatch(pool_value(h, timeout = 10), error = function(e) e)
    expect_identical(conditionMessage(err), conditionMessage(sync))
    expect_identical(class(err), class(sync))
  }
  expect_identical(printed_state(h), "error")
  expect_identical(pool_map(1:3, function(i) -i, .pool = p), list(-1L, -2L, -3L))
})

test_that("calls and one-element maps run beside a pending asynchronous map; other maps are refused", {
  p <- local_pool(2)
  h <- pool_map(1:6, function(i) {
    Sys.sleep(0.05)
    i * 10
  }, .pool = p, .async = TRUE, .chunk_size = 1)
  expect_identical(pool_value(pool_submit(function(x) -x, 3, .pool = p), timeout = 10), -3)
  expect_identical(pool_map(list(4), function(x) x / 2, .pool = p), list(2))
  expect_error(pool_map(1:3, function(i) i, .pool = p), "already running")
  expect_identical(pool_value(h, timeout = 10), as.list((1:6) * 10))
  expect_identical(pool_map(1:3, function(i) i, .pool = p), list(1L, 2L, 3L))
  # A cancelled map lets other maps run at once.
  slow <- pool_map(1:4, function(i) Sys.sleep(30), .pool = p, .async = TRUE)
  expect_true(pool_cancel(slow))
  expect_identical(printed_state(slow), "cancelled")
  expect_error(pool_value(slow), class = "norbIPC_cancelled")
  expect_identical(pool_map(1:3, function(i) i + 1, .pool = p), list(2, 3, 4))
  # So does one whose handle was dropped.
  local(pool_map(1:4, function(i) Sys.sleep(30), .pool = p, .async = TRUE))
  gc()
  expect_identical(pool_map(1:3, function(i) i - 1, .pool = p), list(0, 1, 2))
  expect_identical(.Call(norbIPC:::C_pool_held, p$q), 0L)
})

test_that("a Ctrl-C while pool_value waits gets back; the call stays pending and the pool serves on", {
  session <- callr::r_session$new(callr::r_session_options(libpath = .libPaths()))
  on.exit(session$close(), add = TRUE)
  session$run(function() {
    library(norbIPC)
    assign("p", pool_start(2), envir = globalenv())
    NULL
  })
  dir <- tempfile("call_int_")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  session$call(function(dir) {
    h <- pool_submit(function(d) {
      file.create(file.path(d, "started"))
      repeat {}
    }, dir, .pool = p)
    assign("h", h, envir = globalenv())
    tryCatch(pool_value(h), interrupt = function(c) "interrupted")
  }, list(dir = dir))
  expect_true(wait_until(function() file.exists(file.path(dir, "started"))))
  system2("kill", c("-INT", paste0("-", session$get_pid())))
  expect_identical(session$poll_process(10000), "ready")
  expect_identical(session$read()$result, "interrupted")
  # A map of one element (which goes as a call) is interrupted in its worker.
  session$call(function(dir) {
    tryCatch(pool_map(list(dir), function(d) {
      file.create(file.path(d, "map started"))
      repeat {}
    }, .pool = p), interrupt = function(c) "map interrupted")
  }, list(dir = dir))
  expect_true(wait_until(function() file.exists(file.path(dir, "map started"))))
  system2("kill", c("-INT", paste0("-", session$get_pid())))
  expect_identical(session$poll_process(10000), "ready")
  expect_identical(session$read()$result, "map interrupted")
  session$call(function() {
    state <- capture.output(print(h))
    cancelled <- pool_cancel(h)
    list(state = state, cancelled = cancelled,
         next_call = pool_value(pool_submit(function(x) x + 1, 1, .pool = p), timeout = 10),
         map = pool_map(1:4, function(i) i * 10, .pool = p),
         held = .Call(norbIPC:::C_pool_held, p$q))
  })
  expect_identical(session$poll_process(20000), "ready")
  out <- session$read()$result
  expect_identical(out$state, "<norbIPC call: running>")
  expect_true(out$cancelled)
  expect_identical(out$next_call, 2)
  expect_identical(out$map, as.list((1:4) * 10))
  # Nothing runs any more: both endless tasks were interrupted.
  expect_identical(out$held, 0L)
})

test_that("the store's tables: one key space for numbers and strings, entries leave as taken", {
  s <- asNamespace("norbIPC")
  tab <- s$.store_new()
  s$.store_put(tab, 12L, "a")
  s$.store_put_all(tab, c("3", "x y"), list("b", list(1, 2)))
  s$.store_put(tab, 7, "c")
  expect_identical(s$.store_get(tab, "12"), "a")
  expect_identical(s$.store_get(tab, 3L), "b")
  expect_null(s$.store_get(tab, 4L))
  # Whole numbers first, in order, then the other keys.
  expect_identical(s$.store_keys(tab), c("3", "7", "12", "x y"))
  expect_identical(s$.store_present(tab, c(4L, 7L, 12L)), c(7L, 12L))
  expect_identical(s$.store_present(tab, c("x y", "z")), "x y")
  expect_identical(s$.store_take(tab, c(12, 5)), list("12" = "a", "5" = NULL))
  expect_identical(s$.store_count(tab), 3L)
  s$.store_drop(tab, c("7", "x y", "never"))
  expect_identical(s$.store_keys(tab), "3")
  # Bad keys and NULL entries are refused and change nothing.
  for (bad in list(NA_integer_, 1.5, NA_character_, list(1), TRUE))
    expect_error(s$.store_put(tab, bad, 1), "Keys must be", info = deparse(bad))
  expect_error(s$.store_put(tab, 9L, NULL), "must not be NULL")
  expect_error(s$.store_keys(new.env()), "not a store")
  expect_identical(s$.store_keys(tab), "3")
})
