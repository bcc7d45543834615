# Where the master's time of one call and of a 2-element map goes, at the
# level of R functions: Rprof over many calls on a pool of 4 workers, the
# functions with the largest share of the samples (total: the function and
# what it calls; self: its own code, native routines included), and the
# master's CPU time beside the wall time (the rest is waiting for the
# workers). Only exported functions are called; the profile names whatever
# functions this version runs under them. Writes results/routes_trace.md,
# which the report adds to the routes' section.
#
#   Rscript bench/routes_trace.R [--quick]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))
n <- if (quick) 5000L else 30000L
top <- 15L
plus1 <- function(x) x + 1
pool <- norbIPC::pool_start(4L)
cases <- list(
  "one call: pool_value(pool_submit(f, i))" = function(i) norbIPC::pool_value(norbIPC::pool_submit(plus1, i, .pool = pool)),
  "2-element map: pool_map(c(i, i), f)" = function(i) norbIPC::pool_map(c(i, i), plus1, .pool = pool))

out <- c("### Where the master's time goes: one call and a 2-element map", "",
         sprintf(paste("`bench/routes_trace.R`: Rprof (an interval of 0.2 ms asked; the timer may sample less often) over %d calls on a pool of 4 workers. *total*: the share",
                       "of the samples in which the function was on the stack; *self*: at its top (its own code and native routines)."), n),
         "The worker's side is not seen here.")
prof_file <- tempfile(fileext = ".out")
for (nm in names(cases)) {
  f <- cases[[nm]]
  for (i in 1:2000) f(i)
  c0 <- cpu_now(); t0 <- now()
  for (i in seq_len(n)) f(i)
  wall <- (now() - t0) / n; cpu <- (cpu_now() - c0) / n
  utils::Rprof(prof_file, interval = 2e-4)
  for (i in seq_len(n)) f(i)
  utils::Rprof(NULL)
  s <- utils::summaryRprof(prof_file)
  tot <- s$by.total
  tot <- tot[!rownames(tot) %in% c("\"f\"", "\"for\""), , drop = FALSE]
  self <- s$by.self
  fns <- head(rownames(tot), top)
  rows <- vapply(fns, function(fn) sprintf("| `%s` | %.1f%% | %.1f%% |", gsub("\"", "", fn), tot[fn, "total.pct"],
                                           if (fn %in% rownames(self)) self[fn, "self.pct"] else 0), "")
  out <- c(out, "", sprintf("**%s**: %.1f µs per call, of which %.1f µs of the master's CPU (%d samples).",
                            nm, wall * 1e6, cpu * 1e6, round(s$sampling.time / 2e-4)), "",
           "| function | total | self |", "|---|---|---|", rows)
}
unlink(prof_file)
norbIPC::pool_stop(pool)
writeLines(out, file.path(results_dir, "routes_trace.md"))
say("wrote ", file.path(results_dir, "routes_trace.md"))
