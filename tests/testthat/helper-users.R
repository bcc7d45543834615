# Fixtures for the tests of objects that another user of the machine put
# under our names.

user_counter <- new.env()
user_counter$n <- 0L

# A throwaway user, made with useradd (which needs root) and removed when
# the calling test ends, after the test's other clean-ups. Where no user can
# be made the test is skipped, or with `required = FALSE` NULL comes back.
local_other_user <- function(required = TRUE, env = parent.frame()) {
  none <- function(why) if (required) testthat::skip(why) else NULL
  if (Sys.info()[["effective_user"]] != "root") return(none("needs root to make a second user"))
  if (!nzchar(Sys.which("useradd")) || !nzchar(Sys.which("userdel"))) return(none("no useradd"))
  user_counter$n <- user_counter$n + 1L
  user <- sprintf("norbu%d_%d", Sys.getpid(), user_counter$n)
  # Other processes may hold the lock of the user database for a moment.
  made <- FALSE
  for (attempt in 1:20) {
    made <- system2("useradd", c("-M", "-N", "-s", "/usr/sbin/nologin", user),
                    stdout = FALSE, stderr = FALSE) == 0L
    if (made) break
    Sys.sleep(0.1)
  }
  if (!made) return(none("useradd could not make a user"))
  on_exit_of(env, function() {
    for (attempt in 1:20) {
      if (system2("userdel", user, stdout = FALSE, stderr = FALSE) == 0L) break
      Sys.sleep(0.1)
    }
  }, after = TRUE)
  user
}

# Gives the files at `paths` to `user` (when there is one) with `mode`, as
# if that user had made them.
plant_as <- function(paths, user, mode = "600") {
  if (!is.null(user)) stopifnot(system2("chown", c(user, shQuote(paths))) == 0L)
  Sys.chmod(paths, mode, use_umask = FALSE)
}

# Runs R code as `user` (runuser) with this session's library paths; gives
# the exit status. The process is bounded in time.
run_as <- function(user, code, timeout = 60) {
  if (!nzchar(Sys.which("runuser"))) testthat::skip("no runuser")
  res <- processx::run("runuser", c("-u", user, "--", file.path(R.home("bin"), "Rscript"),
                                    "--no-init-file", "-e", code),
                       env = c("current", R_LIBS = paste(.libPaths(), collapse = ":"),
                               TMPDIR = "/tmp"),
                       error_on_status = FALSE, timeout = timeout)
  if (res$status != 0L) message(res$stderr)
  res$status
}

# Replaces the internal function `name` of the package for the calling test.
local_internal <- function(name, value, env = parent.frame()) {
  ns <- asNamespace("norbIPC")
  old <- get(name, envir = ns)
  unlockBinding(name, ns)
  assign(name, value, envir = ns)
  on_exit_of(env, function() {
    assign(name, old, envir = ns)
    lockBinding(name, ns)
  })
}
