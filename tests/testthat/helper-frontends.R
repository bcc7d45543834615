# Fixtures of the future and foreach backend tests.

# A pool of `workers` workers, stopped when the caller ends.
local_pool <- function(workers = 2L, env = parent.frame()) {
  pool <- pool_start(workers)
  on_exit_of(env, function() pool_stop(pool))
  pool
}

# A future plan on `pool`, set back to sequential when the caller ends.
local_norb_plan <- function(pool, env = parent.frame()) {
  future::plan(shm_multisession, pool = pool)
  on_exit_of(env, function() future::plan(future::sequential), after = FALSE)
  invisible(pool)
}

# Evaluates `expr`, ended with an error after `seconds` of elapsed time:
# the bound on the test side of a wait that must not hang.
within_seconds <- function(expr, seconds = 20) {
  setTimeLimit(elapsed = seconds, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  force(expr)
}
