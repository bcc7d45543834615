# The native library reaches R only through R's API: every symbol it
# imports is declared in R's public headers (less the entry points those
# headers keep for R's own front ends and a few packages), or comes from
# the C and C++ runtimes; and it builds no call of R's internals.

# Every identifier R's public headers declare as API.
r_api_names <- function() {
  files <- list.files(R.home("include"), pattern = "\\.h$", recursive = TRUE, full.names = TRUE)
  text <- unlist(lapply(files, function(f) {
    lines <- readLines(f, warn = FALSE)
    # Rinternals.h ends with what it keeps for a few packages, not as API.
    cut <- grep("shouldn't be in the API", lines, fixed = TRUE)
    if (basename(f) == "Rinternals.h" && length(cut)) lines <- lines[seq_len(cut[1L] - 1L)]
    # The graphics engine's headers declare R's interrupt flags for devices.
    if (basename(dirname(f)) == "R_ext" && grepl("^Graphics", basename(f))) return(character())
    lines
  }))
  names <- unique(unlist(regmatches(text, gregexpr("[A-Za-z_][A-Za-z0-9_]*", text))))
  # ALTREP's method setters are declared through a macro.
  setters <- regmatches(text, regexec("DECLARE_METHOD_SETTER\\(([A-Za-z_]+), *([A-Za-z_]+)\\)", text))
  setters <- Filter(function(m) length(m) == 3L, setters)
  names <- c(names, vapply(setters, function(m) paste0("R_set_", m[2L], "_", m[3L], "_method"), ""))
  setdiff(names, c("R_interrupts_pending", "R_interrupts_suspended", "Rf_findVarInFrame3",
                   "SET_TYPEOF", "R_curErrorBuf"))
}

test_that("the library imports R's API and the C and C++ runtimes only, and builds no .Internal call", {
  nm <- Sys.which("nm")
  strings <- Sys.which("strings")
  skip_if(!nzchar(nm) || !nzchar(strings), "nm or strings is not installed")
  so <- system.file("libs", paste0("norbIPC", .Platform$dynlib.ext), package = "norbIPC")
  skip_if(!file.exists(so), "the installed library is not found")
  lines <- system2(nm, c("-D", "--undefined-only", shQuote(so)), stdout = TRUE)
  fields <- strsplit(trimws(lines), "[[:space:]]+")
  syms <- vapply(fields, function(f) f[length(f)], "")
  types <- vapply(fields, function(f) if (length(f) >= 2L) f[length(f) - 1L] else "U", "")
  expect_gt(length(syms), 50L)
  # Versioned symbols are the C library's, libstdc++'s, libm's, libgcc's...
  runtime <- grepl("@(GLIBC|GLIBCXX|CXXABI|GCC)_", syms)
  # ...and weak ones the tool chain's (profiling, transactional memory).
  toolchain <- types %in% c("w", "v") & grepl("^_", syms)
  # A sanitizer build takes the C library's functions from its runtime,
  # unversioned: the symbols not R's cannot be told apart there.
  if (!any(grepl("^__(asan|ubsan)_", syms))) {
    foreign <- setdiff(syms[!runtime & !toolchain], r_api_names())
    expect_identical(foreign, character())
  }
  for (hidden in c("R_interrupts_pending", "R_interrupts_suspended", "SET_TYPEOF", "Rf_findVarInFrame3"))
    expect_false(hidden %in% syms, info = hidden)
  text <- system2(strings, shQuote(so), stdout = TRUE)
  expect_false(any(grepl(".Internal", text, fixed = TRUE)))
})
