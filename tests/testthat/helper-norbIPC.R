# Shared fixtures of the test suite.

# A name unique to this process and this call: process id plus a counter.
name_counter <- new.env()
name_counter$n <- 0L
test_name <- function(prefix = "t") {
  name_counter$n <- name_counter$n + 1L
  sprintf("norbt_%s_%d_%d", prefix, Sys.getpid(), name_counter$n)
}

# Runs `fun()` when the test (or function) whose frame is `env` ends: before
# the clean-ups registered there so far, or after them with `after = TRUE`.
on_exit_of <- function(env, fun, after = FALSE) {
  do.call(on.exit, list(as.call(list(fun)), add = TRUE, after = after), envir = env)
}

# Calls a routine by its registered R name, as R code of any package would.
rt <- function(name, ...) .Call(name, ..., PACKAGE = "norbIPC")

# Error text of a call, or NA when it succeeds.
error_text <- function(expr) {
  tryCatch({ force(expr); NA_character_ }, error = function(e) conditionMessage(e))
}

# Starts `fun` in a separate R process with the package loaded.
start_peer <- function(fun, args = list()) {
  callr::r_bg(fun, args = args, libpath = .libPaths(), package = FALSE,
              supervise = TRUE)
}

# Waits at most `timeout` seconds for a peer and returns its result; a peer
# that has not finished by then is killed and the test fails.
peer_result <- function(proc, timeout = 20) {
  proc$wait(timeout * 1000)
  if (proc$is_alive()) {
    proc$kill()
    stop("peer process did not finish within ", timeout, " s")
  }
  proc$get_result()
}

# Polls `cond` until it is TRUE, at most `timeout` seconds.
wait_until <- function(cond, timeout = 10) {
  deadline <- Sys.time() + timeout
  while (!isTRUE(cond())) {
    if (Sys.time() > deadline) return(FALSE)
    Sys.sleep(0.02)
  }
  TRUE
}

# Builds the test-only library of tests/testthat/probe/<name>.c in a
# temporary directory and gives its path; skips the test when it cannot be
# built.
build_probe <- function(name) {
  dir <- tempfile("probe_")
  dir.create(dir)
  file.copy(testthat::test_path("probe", paste0(name, ".c")), dir)
  owd <- setwd(dir)
  on.exit(setwd(owd))
  system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", paste0(name, ".c")),
          stdout = FALSE, stderr = FALSE)
  dll <- file.path(dir, paste0(name, .Platform$dynlib.ext))
  if (!file.exists(dll)) testthat::skip(paste("the probe", name, "could not be built"))
  dll
}

# Skips a test that needs the test routines of the project's own build
# (fault injection, the argument probes, the heap watch's figures; make test
# installs that build, a package built from the tarball has none).
skip_without_test_routines <- function() {
  found <- tryCatch(is.list(getNativeSymbolInfo("armFault", "norbIPC")), error = function(e) FALSE)
  if (!found) testthat::skip("the package was built without its test routines")
}
