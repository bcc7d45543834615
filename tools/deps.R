# Installs what the build, the tests or the demonstration need and the
# machine lacks, into the project-local library (the first entry of
# .libPaths(), set by the Makefile through R_LIBS).
args <- commandArgs(trailingOnly = TRUE)
needed <- c("BH", "testthat", "callr", "processx", "globals", "cli", "future.apply",
            # the future and foreach backends and their peers in the tests
            "future", "future.tests", "foreach", "iterators", "doParallel",
            "doFuture", "doRNG", "progressr", "future.mirai", "mirai",
            args)
lib <- .libPaths()[1]
dir.create(lib, showWarnings = FALSE, recursive = TRUE)
# Looked up without loading them: a loaded namespace (rlang, say, loaded by
# testthat) would keep a newer version installed here from loading.
installed <- function(pkgs) vapply(pkgs, function(p) nzchar(system.file(package = p)), logical(1))
missing <- needed[!installed(needed)]
if (length(missing)) {
  message("Installing into ", lib, ": ", paste(missing, collapse = ", "))
  install.packages(missing, lib = lib, quiet = TRUE,
                   Ncpus = max(1L, parallel::detectCores() %/% 2L))
  still <- missing[!installed(missing)]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
}
