# Fixtures of the pool tests.

# A pool stopped when the caller ends.
local_pool <- function(workers = 2, fork = FALSE, ..., env = parent.frame()) {
  p <- pool_start(workers, fork = fork, ...)
  on_exit_of(env, function() pool_stop(p))
  p
}

# What a pool keeps under /dev/shm and in the process table.
pool_traces <- function(p) {
  c(grep(p$name, list.files("/dev/shm"), value = TRUE, fixed = TRUE),
    if (dir.exists(p$dir)) p$dir)
}

pid_alive <- function(pid) {
  stat <- suppressWarnings(tryCatch(readLines(sprintf("/proc/%d/stat", pid), warn = FALSE),
                                    error = function(e) character()))
  length(stat) > 0 && !grepl("^[0-9]+ \\(.*\\) [ZX] ", stat[1])
}

worker_pids <- function(p) vapply(p$workers, function(w) as.numeric(w$pid), 1)

# Waits at most `timeout` seconds for `cond()` to hold.
wait_until <- function(cond, timeout = 10) {
  deadline <- Sys.time() + timeout
  while (!cond()) {
    if (Sys.time() > deadline) return(FALSE)
    Sys.sleep(0.02)
  }
  TRUE
}

`%||%` <- function(a, b) if (is.null(a)) b else a
