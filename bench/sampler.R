# Samples the Pss of a process family (bench/pss.R) every 50 ms and records its peak.
#   Rscript bench/sampler.R ROOT_PID DIR
# Prints "ready", samples until DIR/stop exists, then writes the peak (MB)
# to DIR/peak. Its own process is left out of the sums.
args <- commandArgs(trailingOnly = TRUE)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "pss.R"))
root <- as.integer(args[1])
dir <- args[2]
me <- Sys.getpid()
peak <- 0
cat("ready\n")
flush(stdout())
# The family is looked up again every 20 samples (a second); the Pss of
# its members at every sample.
i <- 0L
repeat {
  if (i %% 20L == 0L) pids <- setdiff(family_pids(root), me)
  i <- i + 1L
  peak <- max(peak, sum(vapply(pids, pss_mb, 0)))
  if (file.exists(file.path(dir, "stop")) || !dir.exists(file.path("/proc", root))) break
  Sys.sleep(0.05)
}
writeLines(format(peak, digits = 10), file.path(dir, "peak"))
