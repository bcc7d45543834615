# A small /dev/shm (and spill disk) in a private mount namespace, for the
# tests of full space.

# Runs the R code `code` in a private mount namespace where /dev/shm and
# the directory `spill` are fresh tmpfs mounts of `size`; returns list(status,
# output). With `spill_tmp` the R process's temporary directory is in
# `spill` too.
run_in_small_mounts <- function(code, spill, size = "4m", spill_tmp = FALSE) {
  script <- tempfile("space", fileext = ".R")
  writeLines(code, script)
  on.exit(unlink(script))
  sh <- sprintf(
    "mount -t tmpfs -o size=%s tmpfs /dev/shm && mount -t tmpfs -o size=%s tmpfs %s && exec env %s %s --vanilla %s",
    size, size, shQuote(spill), if (spill_tmp) paste0("TMPDIR=", shQuote(spill)) else "",
    shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  p <- processx::process$new("unshare", c("-m", "--propagation", "private", "sh", "-c", sh),
                             stdout = "|", stderr = "2>&1",
                             env = c("current", R_LIBS = paste(.libPaths(), collapse = ":")))
  p$wait(60000)
  if (p$is_alive()) p$kill()
  list(status = p$get_exit_status(), output = p$read_all_output())
}

can_mount <- function() {
  if (Sys.which("unshare") == "" || Sys.which("dd") == "") return(FALSE)
  ok <- tryCatch(processx::run("unshare", c("-m", "--propagation", "private", "sh", "-c",
                                            "mount -t tmpfs -o size=1m tmpfs /dev/shm"),
                               error_on_status = FALSE, timeout = 10)$status == 0,
                 error = function(e) FALSE)
  isTRUE(ok)
}
