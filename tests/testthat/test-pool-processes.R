# The pool's processes among the session's others: children of parallel's,
# forked workers that end the way R sessions end, what workers leave on
# disk and in /dev/shm, and what the stale sweep takes.

# Runs an R script in a fresh Rscript process (at most `timeout` seconds)
# and gives its output and error lines.
run_script <- function(lines, timeout = 90) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(lines, script)
  out <- processx::run(file.path(R.home("bin"), "Rscript"), c("--no-init-file", script),
                       env = c("current", R_LIBS = paste(.libPaths(), collapse = ":")),
                       error_on_status = FALSE, timeout = timeout, stderr_to_stdout = TRUE)
  strsplit(out$stdout, "\n", fixed = TRUE)[[1]]
}

test_that("mclapply leaves no zombie once a pool has started, also after it replaced a worker", {
  for (fork in c(FALSE, TRUE)) {
    out <- run_script(c(
      "library(norbIPC)",
      "zombies <- function() {",
      "  kids <- unlist(lapply(Sys.glob(sprintf('/proc/%d/task/*/children', Sys.getpid())),",
      "                        function(f) scan(f, quiet = TRUE)))",
      "  state <- vapply(kids, function(k) tryCatch(suppressWarnings(",
      "    strsplit(sub('^.*\\\\) ', '', readLines(sprintf('/proc/%d/stat', k))), ' ')[[1]][1]),",
      "    error = function(e) 'gone'), '')",
      "  sum(state == 'Z')",
      "}",
      "wait_until <- function(cond, timeout) {",
      "  deadline <- Sys.time() + timeout",
      "  while (!cond() && Sys.time() < deadline) Sys.sleep(0.02)",
      "  cond()",
      "}",
      sprintf("p <- pool_start(2, fork = %s)", fork),
      "for (round in 1:2) {",
      # the second time after the pool replaced a worker (started a process anew)
      "  if (round == 2) {",
      "    old <- p$workers[[1]]$pid",
      "    tools::pskill(old, tools::SIGKILL)",
      "    stopifnot(wait_until(function() { pool_map(1:2, identity, .pool = p)",
      "      !old %in% vapply(p$workers, function(w) w$pid, 1) }, 20))",
      "  }",
      "  r <- parallel::mclapply(1:8, function(i) i * 2, mc.cores = 4)",
      "  cat('results', identical(r, as.list((1:8) * 2)), '\\n')",
      "  cat('reaped', wait_until(function() zombies() == 0, 5), '\\n')",
      "}",
      "cat('pool', identical(pool_map(1:3, function(i) -i, .pool = p), as.list(-(1:3))), '\\n')",
      "pool_stop(p)",
      "cat('end\\n')"))
    info <- paste(c(paste("fork:", fork), out), collapse = "\n")
    expect_identical(trimws(out), c(rep(c("results TRUE", "reaped TRUE"), 2), "pool TRUE", "end"),
                     info = info)
  }
})
