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
