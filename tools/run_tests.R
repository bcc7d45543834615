# Runs the whole test suite against the installed package and ends with the
# line "N passed, N failed[, N skipped]"; exits non-zero on any failure.
suppressPackageStartupMessages(library(testthat))
# The results are taken from a reporter of this script's, since the check
# for leftovers (tests/testthat/setup-leftovers.R), which runs after the
# last test file, ends test_dir() with an error when it finds any.
results <- testthat::ListReporter$new()
leftovers <- NULL
invisible(tryCatch(
  withCallingHandlers(
    testthat::test_dir("tests/testthat", package = "norbIPC",
                       load_package = "installed",
                       reporter = testthat::MultiReporter$new(list(
                         testthat::ProgressReporter$new(show_praise = FALSE), results)),
                       stop_on_failure = FALSE, stop_on_warning = FALSE),
    norbIPC_leftover_check = function(cnd) leftovers <<- cnd),
  norbIPC_leftovers = function(e) NULL))
df <- as.data.frame(results$get_results())
failed <- sum(df$failed > 0 | df$error)
skipped <- sum(!(df$failed > 0 | df$error) & df$skipped)
passed <- nrow(df) - failed - skipped
# The check for leftovers counts as one test; one that did not run fails.
if (is.null(leftovers) || inherits(leftovers, "error")) {
  cat("\n", if (is.null(leftovers)) "The check for leftovers in /dev/shm did not run."
             else conditionMessage(leftovers), "\n", sep = "")
  failed <- failed + 1L
} else {
  passed <- passed + 1L
}

# future's conformance suite for the future backend, with a fixed worker
# count and without one, each in an R process of its own. Its closing line
# "Results: N ok | N skips | N errors | N timeouts" is added to the counts;
# a run that ends without that line counts as one failure.
conformance <- function(plan) {
  cat("\nfuture.tests::check with --test-plan=", plan, "\n", sep = "")
  # Its tests draw plots: run it in a directory of its own, so that no
  # Rplots.pdf is left in the working tree.
  wd <- tempfile("future_tests_")
  dir.create(wd)
  old <- setwd(wd)
  on.exit({ setwd(old); unlink(wd, recursive = TRUE) })
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
    c("--no-init-file", "-e", "future.tests::check",
      "--args", paste0("--test-plan=", plan)), stdout = TRUE, stderr = TRUE))
  line <- grep("^Results: ", out, value = TRUE)
  count <- function(word) {
    m <- regmatches(line, regexpr(paste0("[0-9]+ ", word), line))
    if (length(m)) as.integer(sub(" .*", "", m)) else 0L
  }
  if (length(line) != 1L) {
    writeLines(tail(out, 40))
    return(c(passed = 0L, failed = 1L, skipped = 0L))
  }
  cat(line, "\n")
  bad <- count("errors") + count("timeouts")
  if (bad > 0L) writeLines(grep("\u2716|timeout", out, value = TRUE))
  c(passed = count("ok"), failed = bad, skipped = count("skips"))
}
for (plan in c("norbIPC::shm_multisession,workers=2", "norbIPC::shm_multisession")) {
  n <- conformance(plan)
  passed <- passed + n[["passed"]]
  failed <- failed + n[["failed"]]
  skipped <- skipped + n[["skipped"]]
}
# foreach's own test suite with registerDoNorb() as its backend, in an R
# process of its own (tools/foreach_suite.R); its closing line
# "foreach suite: N passed, N failed, N skipped" is added to the counts.
foreach_suite <- function() {
  cat("\nforeach's tests on registerDoNorb()\n")
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
    c("--no-init-file", "tools/foreach_suite.R"), stdout = TRUE, stderr = TRUE))
  line <- grep("^foreach suite: [0-9]+ passed", out, value = TRUE)
  if (length(line) != 1L) {
    writeLines(tail(out, 40))
    return(c(passed = 0L, failed = 1L, skipped = 0L))
  }
  cat(line, "\n")
  n <- as.integer(regmatches(line, gregexpr("[0-9]+", line))[[1]])
  if (n[2] > 0L) writeLines(grep("^(Error|Failure) \\(", out, value = TRUE))
  c(passed = n[1], failed = n[2], skipped = n[3])
}
n <- foreach_suite()
passed <- passed + n[["passed"]]
failed <- failed + n[["failed"]]
skipped <- skipped + n[["skipped"]]

line <- sprintf("%d passed, %d failed", passed, failed)
if (skipped > 0) line <- sprintf("%s, %d skipped", line, skipped)
cat("\n", line, "\n", sep = "")
quit(status = if (failed > 0) 1L else 0L, save = "no")
