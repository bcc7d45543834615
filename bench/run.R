# Runs every benchmark and writes bench/results/: one CSV per benchmark with
# every repetition, summary.md with medians and ratios, one PNG per
# benchmark.
#
#   Rscript bench/run.R [--quick]     (make bench / make bench-quick)
#
# Peers missing from the project-local library are installed first
# (bench/deps.R); a peer that does not install is reported and left out.
# Each benchmark runs in its own R process with a time limit, so that one
# that fails or hangs is reported and the others still run.
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
bench_dir <- normalizePath(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])))
results_dir <- file.path(bench_dir, "results")
dir.create(results_dir, showWarnings = FALSE, recursive = TRUE)
rscript <- file.path(R.home("bin"), "Rscript")
started <- Sys.time()

step <- function(...) message(sprintf("\n== %s", paste0(...)))

# Old results would mix with new ones.
unlink(list.files(results_dir, pattern = "\\.(csv|png|md|tsv|txt)$", full.names = TRUE))

step("peers")
status <- system2(rscript, c("--no-init-file", file.path(bench_dir, "deps.R"),
                             file.path(results_dir, "peers.tsv")))
if (status != 0) message("peer installation reported a failure; going on with what is installed")

if (!requireNamespace("processx", quietly = TRUE))
  stop("processx is needed to run the benchmarks")

limits <- if (quick) {
  c(roundtrip = 60, throughput = 120, payload = 90, primitives = 60, map = 240, share = 180, frontends = 120,
    named = 120, engine = 120, code_paths = 120)
} else {
  c(roundtrip = 180, throughput = 600, payload = 300, primitives = 180, map = 900, share = 1200, frontends = 300,
    named = 240, engine = 300, code_paths = 300)
}
outcome <- character()
for (b in names(limits)) {
  step(b, if (quick) " (quick)" else "")
  t0 <- Sys.time()
  p <- processx::process$new(
    rscript, c("--no-init-file", file.path(bench_dir, paste0(b, ".R")), if (quick) "--quick"),
    stdout = "", stderr = "2>&1", cleanup = TRUE, cleanup_tree = TRUE)
  p$wait(limits[[b]] * 1000)
  if (p$is_alive()) {
    p$kill_tree()
    outcome[b] <- sprintf("stopped after its limit of %d s", limits[[b]])
  } else if (p$get_exit_status() != 0) {
    outcome[b] <- sprintf("failed (exit status %d)", p$get_exit_status())
  } else {
    outcome[b] <- sprintf("done in %.0f s", as.numeric(Sys.time() - t0, units = "secs"))
  }
  message(b, ": ", outcome[b])
}
writeLines(sprintf("%s\t%s", names(outcome), outcome), file.path(results_dir, "outcome.tsv"))

if (!quick && file.exists(file.path(bench_dir, "profile.R"))) {
  step("profiles")
  system2(rscript, c("--no-init-file", file.path(bench_dir, "profile.R")))
}

step("report")
status <- system2(rscript, c("--no-init-file", file.path(bench_dir, "report.R"),
                             if (quick) "--quick",
                             sprintf("--elapsed=%.0f", as.numeric(Sys.time() - started, units = "secs"))))
message(sprintf("\nbench: %.0f s in all; results in %s",
                as.numeric(Sys.time() - started, units = "secs"), results_dir))
if (status != 0 || any(!startsWith(outcome, "done"))) quit(status = 1)
