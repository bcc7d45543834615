# Named pools and the CPU budget.
#
#   attached   10,000 x (x + 1) on 4 workers, from the owner of a named pool
#              and from a session attached to it (the same workers)
#   budget     tiny maps on a pool under the CPU budget and on one without:
#              10,000 x (x + 1) in the default chunks, and 1,000 elements in
#              chunks of one (a token per chunk)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))
rec <- new_recorder("named")
pmap <- norbIPC::pool_map
n_tiny <- if (quick) 2000L else 10000L
n_chunks <- if (quick) 300L else 1000L
reps <- settings$reps
plus1 <- function(x) x + 1

# Warm-up, then timed repetitions (bench/common.R).
timed <- function(case, impl, ops, run, k = reps) time_reps(rec, case, impl, ops, run, k)

case_tiny <- sprintf("%d x (x + 1), 4 workers", n_tiny)

attempt("attached", {
  label <- sprintf("bench_%d", Sys.getpid())
  p <- norbIPC::pool_start(4, name = label, budget = FALSE)
  on.exit(norbIPC::pool_stop(p))
  xs <- seq_len(n_tiny)
  timed(case_tiny, "owner of a named pool", n_tiny, function() pmap(xs, plus1, .pool = p))
  out <- tempfile(fileext = ".rds")
  code <- sprintf(
    "q <- norbIPC::pool_attach('%s'); xs <- seq_len(%d); f <- function(x) x + 1
     norbIPC::pool_map(xs, f, .pool = q); s <- numeric()
     for (i in seq_len(%d)) { t0 <- Sys.time(); norbIPC::pool_map(xs, f, .pool = q)
       s <- c(s, as.numeric(Sys.time() - t0, units = 'secs')) }
     saveRDS(s, '%s'); norbIPC::pool_stop(q)", label, n_tiny, reps, out)
  res <- processx::run(file.path(R.home("bin"), "Rscript"), c("--no-init-file", "-e", code),
                       env = c("current", R_LIBS = paste(.libPaths(), collapse = ":")),
                       timeout = 120, error_on_status = FALSE)
  check(res$status == 0 && file.exists(out), "the attached session's maps")
  rec$add(case_tiny, "session attached to it", readRDS(out), n_tiny)
})

attempt("budget", {
  for (b in c(FALSE, TRUE)) {
    p <- norbIPC::pool_start(4, budget = b)
    impl <- if (b) "budget = TRUE" else "budget = FALSE"
    xs <- seq_len(n_tiny)
    timed(case_tiny, impl, n_tiny, function() pmap(xs, plus1, .pool = p))
    ys <- seq_len(n_chunks)
    timed(sprintf("%d x (x + 1), chunks of 1, 4 workers", n_chunks), impl, n_chunks,
          function() pmap(ys, plus1, .pool = p, .chunk_size = 1))
    norbIPC::pool_stop(p)
  }
})

rec$save()
