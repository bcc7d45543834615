# What the workers' garbage watch costs: the same maps on pools whose
# workers watch at different limits (NORBIPC_WORKER_GC_MB; 0 = off), in one
# run, the pools taking turns. Workloads: tiny elements, ~10 us elements,
# and elements that each leave 1 MB or 4 MB of garbage (the worst case of
# the watch: every collection gives memory back that the next elements
# fault in again).
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))
rec <- new_recorder("worker_gc")
suppressPackageStartupMessages(library(norbIPC))

plus1 <- function(x) x + 1
work10 <- function(x) { s <- 0; for (i in 1:400) s <- s + i; x + 1 }
garbage1 <- function(x) { v <- runif(131072); x + 1 + 0 * v[1] }
garbage4 <- function(x) { v <- runif(524288); x + 1 + 0 * v[1] }
scale <- if (quick) 4L else 1L
workloads <- list(
  list(label = "10000 x (x + 1)", n = 10000L, f = plus1),
  list(label = "2000 x ~10us", n = 2000L, f = work10),
  list(label = sprintf("%d x 1 MB garbage", 2000L %/% scale), n = 2000L %/% scale, f = garbage1),
  list(label = sprintf("%d x 4 MB garbage", 500L %/% scale), n = 500L %/% scale, f = garbage4))
limits <- c("0", "8", "16", "32")
k <- if (quick) 5L else 15L

old <- Sys.getenv("NORBIPC_WORKER_GC_MB", NA)
for (w in c(2L, 4L)) {
  attempt(sprintf("%d workers", w), {
    pools <- lapply(limits, function(l) {
      Sys.setenv(NORBIPC_WORKER_GC_MB = l)
      norbIPC::pool_start(w)
    })
    on.exit(for (p in pools) norbIPC::pool_stop(p))
    for (wl in workloads) {
      xs <- as.list(as.double(seq_len(wl$n)))
      for (p in pools) for (i in 1:2) norbIPC::pool_map(xs, wl$f, .pool = p)
      secs <- matrix(NA_real_, k, length(pools))
      for (r in seq_len(k)) for (j in seq_along(pools)) {
        t0 <- now()
        norbIPC::pool_map(xs, wl$f, .pool = pools[[j]])
        secs[r, j] <- now() - t0
      }
      for (j in seq_along(pools))
        rec$add(sprintf("%s, %d workers", wl$label, w), sprintf("watch limit %s MB", limits[j]),
                secs[, j], wl$n)
    }
  })
}
if (is.na(old)) Sys.unsetenv("NORBIPC_WORKER_GC_MB") else Sys.setenv(NORBIPC_WORKER_GC_MB = old)
rec$save()
