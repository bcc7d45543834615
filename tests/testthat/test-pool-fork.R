# Pools and handles belong to the process that made them: a forked child
# (parallel::mcparallel, mclapply) that uses its parent's fails with an
# error of class norbIPC_foreign_process and takes nothing of the parent's;
# it may start pools of its own.

# Evaluates `expr` in a forked child of this process and gives its value; a
# child that has not ended within `timeout` seconds is killed and the test
# fails.
in_fork <- function(expr, timeout = 60) {
  job <- parallel::mcparallel(expr, silent = TRUE)
  deadline <- Sys.time() + timeout
  repeat {
    got <- parallel::mccollect(job, wait = FALSE, timeout = 0.2)
    if (!is.null(got)) break
    if (Sys.time() > deadline) {
      tools::pskill(job$pid, tools::SIGKILL)
      parallel::mccollect(job, wait = FALSE)
      stop("the forked child did not end within ", timeout, " s")
    }
  }
  value <- got[[1L]]
  if (inherits(value, "try-error")) stop("the forked child failed: ", value)
  value
}

# The class of the error that each expression of `exprs` gives when
# evaluated here, "no error" when it gives none.
error_classes <- function(exprs, env = parent.frame()) {
  lapply(exprs, function(e) tryCatch({
    eval(e, env)
    "no error"
  }, error = function(err) class(err)[1L]))
}

test_that("a fork's verbs on its parent's pool and handles fail with norbIPC_foreign_process; the parent keeps its values", {
  p <- local_pool(2)
  pending <- pool_submit(function() { Sys.sleep(1); 42 }, .pool = p)
  done <- pool_submit(function() 7, .pool = p)
  expect_equal(pool_value(done, timeout = 30), 7)
  amap <- pool_map(1:4, function(i) { Sys.sleep(0.3); i }, .pool = p, .async = TRUE, .chunk_size = 1)
  `%dopar%` <- foreach::`%dopar%`
  verbs <- alist(
    value_pending = pool_value(pending), ready = pool_ready(pending), cancel = pool_cancel(pending),
    value_timeout = pool_value(pending, timeout = 5),
    value_done = pool_value(done), value_amap = pool_value(amap), cancel_amap = pool_cancel(amap),
    map = pool_map(1:3, sqrt, .pool = p), map_one = pool_map(list(4), sqrt, .pool = p),
    map_default = pool_map(1:3, sqrt), map_async = pool_map(1:3, sqrt, .pool = p, .async = TRUE),
    submit = pool_submit(sqrt, 4, .pool = p), submit_seed = pool_submit(sqrt, 4, .pool = p, .seed = 1),
    status = pool_status(p), eval = pool_eval(1, .pool = p),
    future = {
      future::plan(norbIPC::shm_multisession, pool = p)
      future::value(future::future(1))
    },
    foreach = {
      registerDoNorb(p)
      foreach::foreach(i = 1:2) %dopar% i
    },
    cluster = pool_cluster(p, nodes = 1))
  got <- in_fork(error_classes(verbs))
  expect_equal(got, lapply(verbs, function(v) "norbIPC_foreign_process"))
  # The message says whose the pool is and what to do instead.
  msg <- in_fork(tryCatch(pool_value(pending), error = conditionMessage))
  expect_match(msg, sprintf("^pool_value: this pool belongs to process %d, .*pool_start\\(\\)", Sys.getpid()))
  # pool_stop() in a fork only drops the fork's view of the pool.
  expect_equal(in_fork(list(pool_stop(p), pool_default(), length(pool_list()))), list(FALSE, NULL, 0L))
  # Nothing of the parent's was taken or cancelled.
  expect_equal(pool_value(pending, timeout = 30), 42)
  expect_equal(pool_value(amap, timeout = 30), as.list(1:4))
  expect_equal(pool_value(done), 7)
  expect_equal(unlist(pool_map(1:3, function(i) -i, .pool = p)), -(1:3))
  expect_identical(pool_default(), p)
})

test_that("a cluster of the parent's pool is refused in a fork, and goes on in the parent", {
  p <- local_pool(2)
  cl <- pool_cluster(p, nodes = 1)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  got <- in_fork(tryCatch(parallel::clusterCall(cl, function() Sys.getpid()),
                          error = function(e) class(e)[1L]))
  expect_equal(got, "norbIPC_foreign_process")
  expect_true(parallel::clusterCall(cl, function() Sys.getpid())[[1L]] %in% worker_pids(p))
})

test_that("forks use pools of their own: in mcparallel, in mclapply, and forked workers inside them", {
  p <- local_pool(1)
  r <- in_fork({
    q <- pool_start(1)
    h <- pool_submit(function(x) x * 2, 21, .pool = q)
    out <- list(map = unlist(pool_map(1:3, function(i) i + 1)), call = pool_value(h),
                default = identical(pool_default(), q))
    pool_stop(q)
    out
  })
  expect_equal(r, list(map = 2:4, call = 42, default = TRUE))
  # Each child of mclapply with a forked pool of its own.
  r <- in_fork(unlist(parallel::mclapply(1:2, function(k) {
    q <- pool_start(1, fork = TRUE)
    on.exit(pool_stop(q))
    sum(unlist(pool_map(1:4, function(i) i * k, .pool = q)))
  }, mc.cores = 2)))
  expect_equal(r, c(10, 20))
  expect_equal(unlist(pool_map(1:2, function(i) i, .pool = p)), 1:2)
})

test_that("a pool of mirai's daemons is refused in a fork too", {
  skip_if_not_installed("mirai")
  mirai::daemons(1)
  on.exit(mirai::daemons(0), add = TRUE)
  p <- pool_start(engine = "mirai")
  on.exit(pool_stop(p), add = TRUE, after = FALSE)
  done <- pool_submit(function() 5, .pool = p)
  expect_equal(pool_value(done, timeout = 30), 5)
  verbs <- alist(map = pool_map(1:2, sqrt, .pool = p), submit = pool_submit(sqrt, 4, .pool = p),
                 value = pool_value(done), status = pool_status(p), eval = pool_eval(1, .pool = p))
  expect_equal(in_fork(error_classes(verbs)), lapply(verbs, function(v) "norbIPC_foreign_process"))
  expect_equal(pool_value(pool_submit(function() 6, .pool = p), timeout = 30), 6)
})

test_that("a session's attached handle is refused in a fork of the session, which stays attached", {
  p <- local_named_pool(1)
  q <- pool_attach(p$label)
  on.exit(pool_stop(q), add = TRUE)
  got <- in_fork(list(error_classes(alist(map = pool_map(1:2, sqrt, .pool = q),
                                          status = pool_status(q))), pool_stop(q)))
  expect_equal(got, list(list(map = "norbIPC_foreign_process", status = "norbIPC_foreign_process"), FALSE))
  expect_equal(unlist(pool_map(1:2, function(i) -i, .pool = q)), c(-1, -2))
})
