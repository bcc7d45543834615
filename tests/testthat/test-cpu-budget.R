# The CPU budget: this user's limit of running elements over every pool
# under the budget, tokens of dead holders taken back, with_cpu_token().

test_that("cpu_budget() reads and sets the budget and refuses bad values", {
  old <- local_budget(3)
  expect_identical(cpu_budget(), 3L)
  expect_identical(cpu_budget(4), 3L)
  expect_identical(cpu_budget(), 4L)
  for (n in list(0, -1, 1.5, NA, "2", c(1, 2), Inf)) {
    expect_error(cpu_budget(n), "whole number of at least 1", info = format(n))
  }
  expect_identical(cpu_budget(), 4L)
  expect_error(pool_start(1, budget = NA), "'budget' must be TRUE or FALSE")
})

test_that("the pools of two sessions together run no more elements at once than the budget", {
  local_budget(2)
  ready_name <- local_name("ready")
  ready <- sem_create(ready_name, 0L)
  go_name <- local_name("go")
  go <- sem_create(go_name, 0L)
  element <- function(i) {
    t0 <- as.numeric(Sys.time())
    Sys.sleep(0.15)
    c(t0, as.numeric(Sys.time()))
  }
  peer <- start_peer(function(ready, go, element) {
    library(norbIPC)
    p <- pool_start(3, budget = TRUE)
    sem_post(sem_open(ready))
    s <- sem_open(go)
    for (i in 1:3000) if (sem_waitTry(s)) break else Sys.sleep(0.01)
    r <- pool_map(1:12, element, .pool = p, .chunk_size = 1)
    pool_stop(p)
    r
  }, list(ready = ready_name, go = go_name, element = element))
  p <- local_pool(3, budget = TRUE)
  expect_true(wait_until(function() sem_waitTry(ready), 60))
  sem_post(go)
  mine <- pool_map(1:12, element, .pool = p, .chunk_size = 1)
  theirs <- peer_result(peer, 60)
  times <- do.call(rbind, c(mine, theirs))
  expect_lte(max_overlap(times[, 1], times[, 2]), 2L)
  # Without the budget the six workers run more at once.
  q <- local_pool(3)
  free <- do.call(rbind, pool_map(1:6, element, .pool = q, .chunk_size = 1))
  expect_gt(max_overlap(free[, 1], free[, 2]), 2L)
})

test_that("a token of a process killed while it held it is taken back", {
  local_budget(1)
  held_name <- local_name("held")
  held <- sem_create(held_name, 0L)
  peer <- start_peer(function(held) {
    library(norbIPC)
    with_cpu_token({
      sem_post(sem_open(held))
      Sys.sleep(120)
    })
  }, list(held = held_name))
  expect_true(wait_until(function() sem_waitTry(held), 30))
  expect_false(rt("budget_take", 0))
  peer$kill()
  expect_true(rt("budget_take", 10))
  expect_true(rt("budget_give"))
})

test_that("with_cpu_token gives its token back on an error, and its wait is interruptible", {
  local_budget(1)
  expect_identical(with_cpu_token(21 * 2), 42)
  expect_error(with_cpu_token(stop("inside")), "inside")
  expect_identical(rt("budget_read")[3], 0)
  # The one token is held here; a peer waiting for it is interrupted.
  waiting_name <- local_name("wait")
  waiting <- sem_create(waiting_name, 0L)
  with_cpu_token({
    peer <- start_peer(function(waiting) {
      library(norbIPC)
      sem_post(sem_open(waiting))
      tryCatch(with_cpu_token("ran"), interrupt = function(e) "interrupted")
    }, list(waiting = waiting_name))
    expect_true(wait_until(function() sem_waitTry(waiting), 30))
    Sys.sleep(0.3)
    peer$interrupt()
    expect_identical(peer_result(peer, 20), "interrupted")
  })
  expect_true(with_cpu_token(TRUE))
})

test_that("the tests' budget is a record of their own; NORBIPC_BUDGET chooses it and is checked", {
  label <- Sys.getenv("NORBIPC_BUDGET")
  expect_match(label, "^tests_[0-9]+$")
  local_budget(5)
  expect_true(file.exists(budget_path()))
  # A process with another name sets its own budget, not this one.
  other <- local_budget_label()
  got <- run_with_budget(other, function() {
    library(norbIPC)
    cpu_budget(2)
    cpu_budget()
  })
  expect_identical(got$result, 2L, label = got$error)
  expect_true(file.exists(budget_path(other)))
  expect_identical(cpu_budget(), 5L)
  for (bad in c("a/b", "sp ace", strrep("x", 65), "..\\x")) {
    got <- run_with_budget(bad, function() {
      library(norbIPC)
      tryCatch(cpu_budget(), error = function(e) conditionMessage(e))
    })
    expect_match(got$result, "NORBIPC_BUDGET must be 1 to 64 letters", fixed = TRUE, label = bad)
  }
})

test_that("a budget record that is not valid is replaced by a new one", {
  label <- local_budget_label()
  path <- budget_path(label)
  # An empty file of this user's, and one of a wrong size, under the name.
  for (bytes in list(raw(0), as.raw(rep(7, 100)))) {
    writeBin(bytes, path)
    Sys.chmod(path, "0600")
    got <- run_with_budget(label, function() {
      library(norbIPC)
      c(cpu_budget(3), cpu_budget())
    })
    expect_null(got$error)
    expect_identical(got$result[2], 3L)
    expect_gt(file.size(path), 1000)
    unlink(path)
  }
})

test_that("a budget record cut short under running pools is an error, never a crash", {
  label <- local_budget_label()
  got <- run_with_budget(label, function(path) {
    library(norbIPC)
    cut <- function() {
      con <- file(path, "r+b")
      seek(con, 100, rw = "write")
      truncate(con)
      close(con)
    }
    cpu_budget(2)
    p <- pool_start(2, budget = TRUE)
    on.exit(pool_stop(p))
    first <- pool_map(1:4, function(i) i, .pool = p, .chunk_size = 1)
    cut()
    master <- tryCatch(cpu_budget(), error = function(e) conditionMessage(e))
    # The workers meet the changed record at their next token.
    cut()
    during <- pool_map(1:4, function(i) i, .pool = p, .chunk_size = 1, .errors = "collect")
    after <- pool_map(1:4, function(i) i, .pool = p, .chunk_size = 1)
    list(first = first, master = master, again = cpu_budget(),
         during = vapply(during, function(x) if (inherits(x, "error")) conditionMessage(x) else "ok", ""),
         after = after, size = file.size(path))
  }, list(path = budget_path(label)))
  expect_true(is.na(got$status) || got$status == 0L, label = got$error)
  r <- got$result
  expect_identical(r$first, as.list(1:4))
  expect_match(r$master, "changed under this process (it has 100 bytes", fixed = TRUE)
  expect_true(is.integer(r$again) && r$again >= 1L)
  expect_true(all(r$during == "ok" | grepl("changed under this process", r$during)), label = r$during)
  expect_identical(r$after, as.list(1:4))
  expect_gt(r$size, 1000)
})

test_that("another user's record under the budget's name fails pool_start, cpu_budget and with_cpu_token at once", {
  user <- local_other_user()
  label <- local_budget_label()
  path <- budget_path(label)
  # Planted first by the other user: an empty owner-only file of theirs.
  file.create(path)
  plant_as(path, user, "600")
  got <- run_with_budget(label, function() {
    library(norbIPC)
    err <- function(expr) tryCatch(if (is.character(v <- expr)) v else "no error", error = function(e) conditionMessage(e))
    c(named = err(pool_start(2, name = paste0("planted", Sys.getpid()))),
      budget = err(pool_start(2, budget = TRUE)),
      read = err(cpu_budget()),
      set = err(cpu_budget(2)),
      token = err(with_cpu_token(1)),
      # Without the budget a pool runs.
      free = err(local({
        p <- pool_start(2, budget = FALSE)
        on.exit(pool_stop(p))
        stopifnot(identical(pool_map(1:2, sqrt, .pool = p), as.list(sqrt(1:2))))
        "ran"
      })))
  })
  expect_null(got$error)
  owner <- sprintf("%s belongs to another user (%s, uid ", path, user)
  for (k in c("named", "budget", "read", "set", "token")) {
    expect_match(got$result[[k]], owner, fixed = TRUE, label = k)
    expect_match(got$result[[k]], "`budget = FALSE` runs without the budget", fixed = TRUE, label = k)
  }
  expect_match(got$result[["named"]], "^pool_start: ")
  expect_identical(got$result[["free"]], "ran")
  # Left as it was: never replaced, written or taken over.
  info <- file.info(path, extra_cols = TRUE)
  expect_identical(info$size, 0)
  expect_identical(info$uname, user)
})

test_that("a worker waiting for a token shows \"waiting\", for calls and chunks alike", {
  local_budget(1)
  p <- local_pool(3, budget = TRUE)
  go_name <- local_name("go")
  go <- sem_create(go_name, 0L)
  element <- function(i, go) {
    s <- norbIPC::sem_open(go)
    for (k in 1:3000) if (norbIPC::sem_waitTry(s)) break else Sys.sleep(0.01)
    i
  }
  states <- function() sort(pool_status(p)$state)
  for (kind in c("call", "chunk")) {
    # One element runs with the only token; the two others wait for it.
    hs <- if (kind == "call") lapply(1:3, function(i) pool_submit(element, i, go_name, .pool = p))
          else pool_map(1:3, element, go = go_name, .pool = p, .chunk_size = 1, .async = TRUE)
    expect_true(wait_until(function() identical(states(), c("busy", "waiting", "waiting")), 60),
                label = kind)
    for (i in 1:3) sem_post(go)
    got <- if (kind == "call") lapply(hs, pool_value, timeout = 60) else pool_value(hs, timeout = 60)
    expect_identical(unlist(got), 1:3, label = kind)
    expect_true(wait_until(function() identical(states(), rep("idle", 3)), 60), label = kind)
  }
})

test_that("a running count written over cannot lift the limit, nor hold it shut: it is repaired", {
  label <- local_budget_label()
  # The count, below zero (it would admit without limit) and above the
  # tokens anyone holds (it would admit nobody), with a budget of 1.
  for (count in c(-5L, 7L)) {
    got <- run_with_budget(label, function(path, count) {
      library(norbIPC)
      cpu_budget(1)
      con <- file(path, "r+b")
      seek(con, 68, rw = "write")  # the record's running count
      writeBin(count, con, size = 4L)
      close(con)
      take <- function() .Call(norbIPC:::C_budget_take, 1)
      c(first = take(), second = take(), running = .Call(norbIPC:::C_budget_read)[2])
    }, list(path = budget_path(label), count = count))
    expect_null(got$error)
    expect_identical(got$result, c(first = 1, second = 0, running = 1), label = count)
  }
})

test_that("a map's .timeout bounds its wait for a token that never comes", {
  local_budget(1)
  p <- local_pool(2, budget = TRUE)
  # This session holds the only token throughout.
  with_cpu_token({
    out <- within_seconds(pool_map(1:4, function(i) i, .pool = p, .chunk_size = 2, .timeout = 1,
                                   .errors = "collect"), 30)
    expect_true(all(vapply(out, inherits, NA, "norbIPC_timeout")))
    expect_match(conditionMessage(out[[1]]), "waited longer than its time-out of 1 s for a token")
    err <- within_seconds(tryCatch(pool_map(1:4, function(i) i, .pool = p, .timeout = 1),
                                   error = identity), 30)
    expect_s3_class(err, "norbIPC_timeout")
  })
  # With the token back the same map runs.
  expect_identical(pool_map(1:4, function(i) i, .pool = p, .chunk_size = 2, .timeout = 1),
                   as.list(1:4))
  expect_true(wait_until(function() identical(pool_status(p)$state, rep("idle", 2)), 30))
})
