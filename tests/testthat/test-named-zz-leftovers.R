test_that("the tests so far left no named object behind", {
  gc()
  mine <- sprintf("^((sem\\.)?norbt_.*_%d_[0-9]+|norbshare_%d_)", Sys.getpid(), Sys.getpid())
  expect_identical(grep(mine, list.files("/dev/shm"), value = TRUE), character(0))
})
