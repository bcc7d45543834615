# The tests use a CPU budget of their own, never this user's: its record is
# /dev/shm/norbIPC_budget_<NORBIPC_BUDGET>, named after this process so that
# two runs of the suite side by side do not share one. Every worker and
# child process the tests start inherits the variable; the record goes when
# the last test file has run.
local({
  label <- sprintf("tests_%d", Sys.getpid())
  Sys.setenv(NORBIPC_BUDGET = label)
  withr::defer({
    unlink(file.path("/dev/shm", paste0("norbIPC_budget_", label)))
    Sys.unsetenv("NORBIPC_BUDGET")
  }, teardown_env())
})
