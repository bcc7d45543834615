# Installs the peer packages that the benchmarks compare norbIPC with, into
# the project-local library (the first entry of .libPaths(), set by the
# Makefile through R_LIBS). A peer that cannot be installed is reported and
# left out of the run; nothing stands in for it.
#
# Usage: Rscript bench/deps.R [status-file]
# Writes one line per peer, "name<TAB>version" or "name<TAB>NA<TAB>reason",
# to the status file when one is given.
args <- commandArgs(trailingOnly = TRUE)
status_file <- if (length(args)) args[1] else NA_character_

peers <- c("processx", "callr", "mirai", "future", "future.apply",
           "interprocess", "synchronicity", "filelock",
           "future.mirai", "foreach", "doParallel", "doFuture")
lib <- .libPaths()[1]
dir.create(lib, showWarnings = FALSE, recursive = TRUE)

have <- function(p) suppressWarnings(requireNamespace(p, quietly = TRUE))
missing <- peers[!vapply(peers, have, logical(1))]
logs <- list()
if (length(missing)) {
  message("Installing peers into ", lib, ": ", paste(missing, collapse = ", "))
  # One package at a time, so that a failing build is pinned to its package
  # and the others still install.
  for (p in missing) {
    log <- tempfile(fileext = ".log")
    out <- tryCatch(
      utils::capture.output(
        suppressWarnings(utils::install.packages(
          p, lib = lib, quiet = TRUE, keep_outputs = FALSE,
          Ncpus = max(1L, parallel::detectCores() %/% 2L))),
        type = "message"),
      error = function(e) conditionMessage(e))
    writeLines(out, log)
    logs[[p]] <- out
  }
}

rows <- vapply(peers, function(p) {
  if (have(p)) {
    sprintf("%s\t%s", p, as.character(utils::packageVersion(p)))
  } else {
    why <- logs[[p]]
    why <- grep("ERROR|error|not available|non-zero", why, value = TRUE)
    why <- if (length(why)) gsub("[\t\n]", " ", why[1]) else "did not install"
    sprintf("%s\tNA\t%s", p, why)
  }
}, character(1))
for (r in rows) {
  f <- strsplit(r, "\t")[[1]]
  message(sprintf("  %-14s %s", f[1],
                  if (f[2] == "NA") paste("NOT INSTALLED:", f[3]) else f[2]))
}
if (!is.na(status_file)) writeLines(rows, status_file)
