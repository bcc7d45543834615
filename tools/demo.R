source("tools/demo_queue.R")
