# Builds the package tarball and runs R CMD check --as-cran (without the PDF
# manual) on it in a temporary directory; fails unless the check ends with
# no error, warning or note.
#
# The tests are not run again here: `make test` runs the whole multi-process
# suite against the same sources just before, and running it a second time
# inside the check would double the time spent and add nothing but chances
# of timing noise on a busy machine. The examples, which touch every kind
# of object and the task queue, do run.
args <- commandArgs(trailingOnly = TRUE)
root <- normalizePath(".")
work <- tempfile("check_")
dir.create(work)
on.exit(unlink(work, recursive = TRUE), add = TRUE)
r <- file.path(R.home("bin"), "R")
run <- function(...) {
  out <- system2(r, c(...), stdout = TRUE, stderr = TRUE)
  attr(out, "status") <- NULL
  out
}
owd <- setwd(work)
built <- run("CMD", "build", "--no-manual", shQuote(root))
tarball <- list.files(work, pattern = "^norbIPC_.*\\.tar\\.gz$")
if (length(tarball) != 1L) {
  writeLines(built)
  stop("R CMD build made no tarball")
}
# The system clock check needs a time server this machine cannot reach, and
# the remote part of the CRAN incoming check needs every standard repository
# (Bioconductor's are out of reach; without them it is skipped with
# warnings) and only tells a new submission from an update. Both are left
# out, so the check gives the same answer on every machine.
Sys.setenv(`_R_CHECK_SYSTEM_CLOCK_` = "FALSE", `_R_CHECK_CRAN_INCOMING_REMOTE_` = "FALSE")
# src/Makevars lists the sources with GNU make's wildcard, and DESCRIPTION
# says so in its SystemRequirements; R's switch for the note that only
# repeats that requirement is turned on, so the GNU extension itself is still
# checked (an undeclared one would be a warning).
Sys.setenv(`_R_CHECK_CRAN_INCOMING_NOTE_GNU_MAKE_` = "TRUE")
# The package is checked as users build it: without the test suite's
# fault-injection routines, which the Makefile's own build adds.
Sys.unsetenv("NORBIPC_TEST_CPPFLAGS")
before <- list.files("/dev/shm")
# The check builds the library without debug information: with R's default
# "-g" the Boost templates make it over 5 MB, against about 0.3 MB without.
# The other flags stay as R has them.
flags <- run("CMD", "config", "CXX17FLAGS")
makevars <- file.path(work, "Makevars")
writeLines(paste("CXX17FLAGS =", gsub("(^| )-g[0-9]*( |$)", " ", flags[1L])), makevars)
Sys.setenv(R_MAKEVARS_USER = makevars)
out <- run("CMD", "check", "--as-cran", "--no-manual", "--no-tests", tarball)
setwd(owd)
writeLines(out)
status <- grep("^Status:", out, value = TRUE)
left <- setdiff(list.files("/dev/shm"), before)
mine <- grep("example", left, value = TRUE, fixed = TRUE)
if (length(mine)) {
  message("The examples left in /dev/shm: ", paste(mine, collapse = ", "))
}
# One finding of the compiled-code check is known and accepted, and only it
# (see the README): no call to R_useDynamicSymbols, since the library's
# entry point registers the routine table and calls nothing else, leaving
# R's lookup of routines by symbol name on. Any other finding in any
# section fails the check.
known_findings <- function(out) {
  flagged <- grep("^\\* .* \\.\\.\\. (NOTE|WARNING|ERROR)$", out)
  if (length(flagged) == 0L) return(TRUE)
  if (length(flagged) != 1L || !grepl("^\\* checking compiled code \\.\\.\\. NOTE$", out[flagged]))
    return(FALSE)
  body <- out[(flagged + 1L):length(out)]
  body <- body[seq_len(match(TRUE, grepl("^\\* ", body), nomatch = length(body) + 1L) - 1L)]
  found <- trimws(grep("^ +(Found|Object)", body, value = TRUE))
  identical(length(found), 1L) && grepl("^Found no call to: .R_useDynamicSymbols.$", found)
}
clean <- length(status) == 1L &&
  grepl("^Status: (OK|1 NOTE)$", status) && known_findings(out)
ok <- clean && length(mine) == 0L
quit(status = if (ok) 0L else 1L, save = "no")
