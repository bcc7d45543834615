# Runs the whole test suite against the installed package and ends with the
# line "N passed, N failed[, N skipped]"; exits non-zero on any failure.
suppressPackageStartupMessages(library(testthat))
res <- testthat::test_dir("tests/testthat", package = "norbIPC",
                          load_package = "installed",
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE, stop_on_warning = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed > 0 | df$error)
skipped <- sum(!(df$failed > 0 | df$error) & df$skipped)
passed <- nrow(df) - failed - skipped
line <- sprintf("%d passed, %d failed", passed, failed)
if (skipped > 0) line <- sprintf("%s, %d skipped", line, skipped)
cat("\n", line, "\n", sep = "")
quit(status = if (failed > 0) 1L else 0L, save = "no")
