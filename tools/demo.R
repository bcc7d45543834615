source("tools/demo_named.R")
