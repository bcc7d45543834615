# Parallel bootstrap with pool_start() and pool_map(): the example that opens
# the README.
#
#   Rscript tools/demo_pool.R [workers]

local({
  lib <- file.path(getwd(), ".lib")
  if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
})
args <- suppressWarnings(as.integer(commandArgs(trailingOnly = TRUE)))
workers <- if (length(args) && !is.na(args[1])) max(1L, args[1]) else NULL

# --- the part a user copies ---------------------------------------------------
library(norbIPC)
set.seed(2024)
n <- 4000
x <- rnorm(n); z <- runif(n)
y <- 1.5 + 0.8 * x - 0.3 * z + rt(n, df = 3) * (1 + abs(x))
d <- data.frame(y, x, z)

pool <- pool_start(workers)          # one worker per usable core by default
slopes <- pool_map(1:2000, function(i, data) {
  b <- data[sample.int(nrow(data), replace = TRUE), ]
  coef(lm(y ~ x + z, data = b))[["x"]]
}, data = d, .seed = 42, .progress = TRUE)
pool_stop(pool)

quantile(unlist(slopes), c(0.025, 0.975))
# -----------------------------------------------------------------------------

ci <- quantile(unlist(slopes), c(0.025, 0.975))
cat(sprintf("slope 95%% bootstrap interval: [%.4f, %.4f] from %d replicates on %d workers\n",
            ci[[1]], ci[[2]], length(slopes), pool$size))
