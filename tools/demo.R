# The demonstration run by `make demo`: first two R processes sharing a
# mutex, a semaphore and message queues by name, then the main job, a
# parallel computation through the shared-memory task queue.
cat("== Named objects shared between two R processes\n")
source("tools/demo_named.R")
cat("\n== Parallel computation through the task queue\n")
source("tools/demo_queue.R")
