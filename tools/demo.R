# The demonstration run by `make demo`: first two R processes sharing a
# mutex, a semaphore and message queues by name, then the main job, a
# parallel bootstrap with pool_start() and pool_map().
cat("== Named objects shared between two R processes\n")
source("tools/demo_named.R")
cat("\n== Parallel bootstrap with pool_start() and pool_map()\n")
source("tools/demo_pool.R")
