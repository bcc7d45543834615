# What users' code pays on the pool beyond the trip itself, 4 workers, side
# by side in one run:
#   compiled   16 elements whose function calls a byte-compiled helper of
#              the global environment (an R loop of about 5 ms): pool_map
#              against lapply and against parLapply after clusterExport
#   foreach    2e5 and 4e5 tiny iterations on registerDoNorb(), with
#              .combine = c and with the default list: the time must grow
#              linearly with the iterations
#   seeds      50,000 tiny elements with and without .seed
# Writes code_paths.csv and code_paths.md (the ratios against their targets).
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))
rec <- new_recorder("code_paths")
workers <- 4L
reps <- if (quick) 3L else 7L
timed <- function(case, impl, ops, run, k = reps) time_reps(rec, case, impl, ops, run, k, slow = 60)
pool <- norbIPC::pool_start(workers)
on.exit(norbIPC::pool_stop(pool), add = TRUE)

# --- compiled helper -----------------------------------------------------------
# The helper's loop length is set so that one call takes about 5 ms here.
make_fit <- function(iters) {
  f <- eval(bquote(function(x) {
    s <- 0
    for (i in seq_len(.(iters))) s <- s + sqrt(i * x)
    s
  }), globalenv())
  compiler::cmpfun(f)
}
iters <- 20000L
repeat {
  fit <- make_fit(iters)
  per <- system.time(for (k in 1:20) fit(k))[["elapsed"]] / 20
  if (abs(per - 5e-3) < 5e-4 || iters > 1e8) break
  iters <- as.integer(iters * 5e-3 / max(per, 1e-5))
}
assign("fit", fit, envir = globalenv())
say(sprintf("helper: %d iterations, %.2f ms a call", iters, per * 1000))
case_c <- "16 x compiled global helper (~5 ms)"
want <- lapply(1:16, fit)
attempt("lapply", timed(case_c, "lapply (sequential)", 16, function() {
  check(identical(lapply(1:16, function(x) fit(x)), want), "lapply")
}))
attempt("pool_map", timed(case_c, "norbIPC pool_map", 16, function() {
  check(identical(norbIPC::pool_map(1:16, function(x) fit(x), .pool = pool), want), "pool_map")
}))
attempt("parLapply", {
  cl <- parallel::makePSOCKcluster(workers)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterExport(cl, "fit")
  timed(case_c, "PSOCK parLapply (clusterExport)", 16, function() {
    check(identical(parallel::parLapply(cl, 1:16, function(x) fit(x)), want), "parLapply")
  })
})

# --- foreach ---------------------------------------------------------------------
if (peer_available("foreach")) {
  `%dopar%` <- foreach::`%dopar%`
  norbIPC::registerDoNorb(pool)
  for (n in c(200000L, 400000L)) {
    attempt("foreach c", timed(sprintf("foreach %d x (i + 1), .combine = c", n), "norbIPC registerDoNorb", n,
      function() check(identical(foreach::foreach(i = seq_len(n), .combine = c) %dopar% (i + 1),
                                 seq_len(n) + 1), "foreach c"), k = 3L))
    attempt("foreach list", timed(sprintf("foreach %d x (i + 1), list", n), "norbIPC registerDoNorb", n,
      function() check(length(foreach::foreach(i = seq_len(n)) %dopar% (i + 1)) == n, "foreach list"),
      k = 3L))
  }
  foreach::registerDoSEQ()
}

# --- seeds -----------------------------------------------------------------------
xs <- as.list(seq_len(50000))
plus1 <- function(x) x + 1
case_s <- "50,000 tiny elements"
attempt("unseeded", timed(case_s, "pool_map", 50000, function() {
  check(length(norbIPC::pool_map(xs, plus1, .pool = pool)) == 50000, "unseeded")
}, k = 15L))
attempt("seeded", timed(case_s, "pool_map .seed = 1", 50000, function() {
  check(length(norbIPC::pool_map(xs, plus1, .pool = pool, .seed = 1)) == 50000, "seeded")
}, k = 15L))

df <- rec$save()
m <- function(case, impl) median(df$seconds[df$case == case & df$impl == impl])
ratio <- function(a, b) sprintf("%.2f", a / b)
lines <- c("# Users' code on the pool (4 workers)", "",
  "| measure | ratio | target |", "|---|---|---|",
  sprintf("| compiled helper: lapply / pool_map | %s | >= 3.5 |",
          ratio(m(case_c, "lapply (sequential)"), m(case_c, "norbIPC pool_map"))),
  sprintf("| compiled helper: parLapply / pool_map | %s | >= 1 |",
          ratio(m(case_c, "PSOCK parLapply (clusterExport)"), m(case_c, "norbIPC pool_map"))),
  sprintf("| foreach .combine = c: 4e5 / 2e5 | %s | <= 2.5 |",
          ratio(m("foreach 400000 x (i + 1), .combine = c", "norbIPC registerDoNorb"),
                m("foreach 200000 x (i + 1), .combine = c", "norbIPC registerDoNorb"))),
  sprintf("| foreach list: 4e5 / 2e5 | %s | <= 2.5 |",
          ratio(m("foreach 400000 x (i + 1), list", "norbIPC registerDoNorb"),
                m("foreach 200000 x (i + 1), list", "norbIPC registerDoNorb"))),
  sprintf("| seeded / unseeded 50,000-element map | %s | <= 1.5 |",
          ratio(m(case_s, "pool_map .seed = 1"), m(case_s, "pool_map"))))
writeLines(lines, file.path(results_dir, "code_paths.md"))
say(paste(lines, collapse = "\n"))
