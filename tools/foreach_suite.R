# Runs foreach's own test suite with registerDoNorb() as the %dopar%
# backend, on a pool of two Rscript workers.
#
# The tests come from the source package of the installed foreach version,
# downloaded from CRAN into a temporary directory that is removed at the
# end. Its setup file (which registers a backend of its own choice) is
# replaced by one that registers ours, and FOREACH_BACKEND=PAR makes its
# tests expect what a parallel backend gives. Ends with the line
# "foreach suite: N passed, N failed, N skipped"; exits non-zero on any
# failure, or when the tests could not be had.
suppressPackageStartupMessages({
  library(testthat)
  library(foreach)
  library(norbIPC)
})

finish <- function(passed, failed, skipped) {
  cat(sprintf("foreach suite: %d passed, %d failed, %d skipped\n", passed, failed, skipped))
  quit(status = if (failed > 0L) 1L else 0L, save = "no")
}

# The source tarball of foreach's installed version: the current one is in
# src/contrib, older ones in its Archive.
fetch_tests <- function(dir) {
  version <- as.character(utils::packageVersion("foreach"))
  repo <- getOption("repos")[["CRAN"]]
  if (is.null(repo) || !nzchar(repo) || identical(repo, "@CRAN@")) repo <- "https://cloud.r-project.org"
  file <- sprintf("foreach_%s.tar.gz", version)
  tarball <- file.path(dir, file)
  urls <- c(sprintf("%s/src/contrib/%s", repo, file),
            sprintf("%s/src/contrib/Archive/foreach/%s", repo, file))
  for (url in urls) {
    ok <- tryCatch(suppressWarnings(utils::download.file(url, tarball, mode = "wb", quiet = TRUE)) == 0L,
                   error = function(e) FALSE)
    if (ok) break
  }
  if (!ok) return(NULL)
  utils::untar(tarball, files = "foreach/tests/testthat", exdir = dir)
  tests <- file.path(dir, "foreach", "tests", "testthat")
  if (!dir.exists(tests)) return(NULL)
  setup <- list.files(tests, pattern = "^setup", full.names = TRUE)
  unlink(setup)
  writeLines(c("norbIPC::registerDoNorb()",
               'stopifnot(identical(foreach::getDoParName(), "doNorb"))'),
             file.path(tests, "setup_norbipc.R"))
  tests
}

dir <- tempfile("foreach_suite_")
dir.create(dir)
tests <- fetch_tests(dir)
if (is.null(tests)) {
  cat("foreach suite: could not download foreach's source package from CRAN\n")
  unlink(dir, recursive = TRUE)
  finish(0L, 1L, 0L)
}

Sys.setenv(FOREACH_BACKEND = "PAR")
pool <- pool_start(2)
res <- testthat::test_dir(tests, package = "foreach", load_package = "installed",
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE, stop_on_warning = FALSE)
pool_stop(pool)
foreach::registerDoSEQ()
unlink(dir, recursive = TRUE)

df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
skipped <- sum(!bad & df$skipped)
finish(nrow(df) - sum(bad) - skipped, sum(bad), skipped)
