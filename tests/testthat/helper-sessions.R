# Fixtures of the tests of named pools and of the CPU budget.

# A named pool of this process (its name unique to the test), stopped when
# the caller ends.
local_named_pool <- function(workers = 2, ..., env = parent.frame()) {
  label <- test_name("np")
  p <- pool_start(workers, name = label, ...)
  on_exit_of(env, function() pool_stop(p))
  p
}

# What a process left in /dev/shm under the names of its pools and queues.
shm_of_process <- function(pid) {
  grep(sprintf("^(sem\\.)?norbpool_%.0f_", pid), list.files("/dev/shm"), value = TRUE)
}

# Waits (bounded) until `n` workers of the pool `p` are busy.
wait_busy <- function(p, n = 1, timeout = 30) {
  wait_until(function() sum(pool_status(p)$state == "busy") >= n, timeout)
}

# A peer that attaches to the pool `label` and runs `fun(pool)`; gives the
# callr process.
attach_peer <- function(label, fun) {
  start_peer(function(label, fun) {
    library(norbIPC)
    q <- pool_attach(label)
    fun(q)
  }, list(label = label, fun = fun))
}

# The budget as it was, set back when the caller ends.
local_budget <- function(n, env = parent.frame()) {
  old <- cpu_budget()
  cpu_budget(n)
  on_exit_of(env, function() cpu_budget(old))
  invisible(old)
}

# The most intervals (rows of start, end) that overlap at one moment.
max_overlap <- function(starts, ends) {
  at <- c(starts, ends)
  step <- c(rep(1L, length(starts)), rep(-1L, length(ends)))
  # An end before a start at the same moment.
  o <- order(at, step)
  max(cumsum(step[o]))
}

# The path of the CPU budget's record for the NORBIPC_BUDGET value `label`.
budget_path <- function(label = Sys.getenv("NORBIPC_BUDGET")) {
  file.path("/dev/shm", paste0("norbIPC_budget_", label))
}

# A budget name of the calling test's own (its record removed when the test
# ends), for the child processes given it as their NORBIPC_BUDGET.
local_budget_label <- function(env = parent.frame()) {
  label <- test_name("budget")
  on_exit_of(env, function() unlink(budget_path(label)))
  label
}

# Runs `fun(...)` in a new R process whose NORBIPC_BUDGET is `label`; gives
# list(status, result, error): status NA when the process ended normally.
run_with_budget <- function(label, fun, args = list(), timeout = 60) {
  p <- callr::r_bg(fun, args = args, libpath = .libPaths(), package = FALSE,
                   env = c(callr::rcmd_safe_env(), NORBIPC_BUDGET = label), supervise = TRUE)
  p$wait(timeout * 1000)
  if (p$is_alive()) {
    p$kill()
    stop("the process did not finish within ", timeout, " s")
  }
  status <- p$get_exit_status()
  res <- tryCatch(list(result = p$get_result(), error = NULL),
                  error = function(e) list(result = NULL, error = conditionMessage(e)))
  c(list(status = status), res)
}
