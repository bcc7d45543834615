library(testthat)
library(norbIPC)
test_check("norbIPC")
