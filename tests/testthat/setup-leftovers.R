# Once the last test file has run: this process has left no named object,
# task queue or shared segment of its tests in /dev/shm. The check runs
# outside any test, so it signals its outcome: a condition of class
# norbIPC_leftover_check, which is also an error (of class norbIPC_leftovers,
# failing testthat::test_dir() and R CMD check) when something was left.
# tools/run_tests.R counts it as one test, passed or failed.
withr::defer({
  gc()
  mine <- sprintf("^((sem\\.)?norbt_.*_%d_[0-9]+|norbshare_%d_)", Sys.getpid(), Sys.getpid())
  left <- grep(mine, list.files("/dev/shm"), value = TRUE)
  message <- if (length(left)) {
    paste("The tests left behind in /dev/shm:", paste(left, collapse = ", "))
  } else {
    "The tests left no named object behind."
  }
  found <- structure(
    class = c(if (length(left)) c("norbIPC_leftovers", "error"), "norbIPC_leftover_check", "condition"),
    list(message = message, call = NULL, left = left))
  if (length(left)) stop(found) else signalCondition(found)
}, teardown_env())
