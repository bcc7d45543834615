# pool_cluster(): parallel's cluster functions on pool workers.

library(parallel)

# A cluster on `pool`, stopped when the caller ends.
local_cluster <- function(pool, ..., env = parent.frame()) {
  cl <- pool_cluster(pool, ...)
  on_exit_of(env, function() stopCluster(cl))
  cl
}

cluster_queues <- function(pool) grep(paste0(pool$name, "_cl"), list.files("/dev/shm"), value = TRUE, fixed = TRUE)

for (fork in c(FALSE, TRUE)) {
  kind <- if (fork) "forked" else "Rscript"

  test_that(sprintf("the apply functions give what lapply and sapply give (%s workers)", kind), {
    pool <- local_pool(2, fork = fork)
    cl <- local_cluster(pool)
    expect_s3_class(cl, "cluster")
    expect_length(cl, 2L)
    pids <- unlist(clusterEvalQ(cl, Sys.getpid()))
    expect_setequal(pids, worker_pids(pool))
    within_seconds({
      x <- setNames(as.list(1:23), letters[1:23])
      f <- function(v, k) v * k
      expect_identical(parLapply(cl, x, f, k = 3), lapply(x, f, k = 3))
      expect_identical(parSapply(cl, 1:23, f, k = 2), sapply(1:23, f, k = 2))
      expect_identical(parLapplyLB(cl, x, f, k = 3), lapply(x, f, k = 3))
      expect_identical(clusterApply(cl, 1:5, f, k = -1), lapply(1:5, f, k = -1))
      expect_identical(clusterApplyLB(cl, 1:9, f, k = 2), lapply(1:9, f, k = 2))
      expect_identical(clusterMap(cl, f, 1:6, 6:1), mapply(f, 1:6, 6:1, SIMPLIFY = FALSE))
      expect_identical(parApply(cl, matrix(1:12, 3), 1, sum), apply(matrix(1:12, 3), 1, sum))
      expect_identical(parLapply(cl, list(), f, k = 1), list())
    })
  })

  test_that(sprintf("state left on a node is seen by later calls on that node (%s workers)", kind), {
    pool <- local_pool(2, fork = fork)
    cl <- local_cluster(pool)
    segments <- function() grep(sprintf("^norbshare_%d_", Sys.getpid()), list.files("/dev/shm"), value = TRUE)
    before <- segments()
    within_seconds({
      base <- 100
      big <- as.numeric(seq_len(3e5))          # longer than one message
      clusterExport(cl, c("base", "big"), envir = environment())
      # A long request leaves no shared copy behind.
      expect_identical(setdiff(segments(), before), character())
      clusterEvalQ(cl, { me <- Sys.getpid(); total <- 0 })
      for (round in 1:3) clusterApply(cl, 1:2, function(i) total <<- total + i)
      got <- clusterEvalQ(cl, c(me, total + base, sum(big)))
      expect_identical(vapply(got, `[[`, 1, 1), as.numeric(clusterEvalQ(cl, Sys.getpid())))
      expect_identical(vapply(got, `[[`, 1, 2), c(103, 106))
      expect_identical(vapply(got, `[[`, 1, 3), rep(sum(big), 2))
      # A large result comes back whole.
      expect_identical(clusterCall(cl[1], function() big)[[1]], big)
    })
  })
}

test_that("seeds, errors and values are those of a socket cluster", {
  # clusterSetRNGStream() leaves this session's generator L'Ecuyer-CMRG.
  kinds <- RNGkind()
  on.exit(RNGkind(kinds[1], kinds[2], kinds[3]), add = TRUE)
  pool <- local_pool(2)
  cl <- local_cluster(pool)
  forked <- local_pool(2, fork = TRUE)
  fcl <- local_cluster(forked)
  sock <- makePSOCKcluster(2)
  on.exit(stopCluster(sock), add = TRUE)
  outcome <- function(c, expr) tryCatch(expr(c), error = function(e) paste("error:", conditionMessage(e)))
  cases <- list(
    streams = function(c) { clusterSetRNGStream(c, 2024); clusterEvalQ(c, runif(3)) },
    "parLapply of random numbers" = function(c) { clusterSetRNGStream(c, 7); parLapply(c, 1:6, function(i) rnorm(i)) },
    "error on one node" = function(c) clusterApply(c, 1:2, function(i) if (i == 2) stop("two is bad") else i),
    "errors on every node" = function(c) clusterEvalQ(c, stop("no such luck")),
    "error in parSapply" = function(c) parSapply(c, 1:8, function(i) if (i > 6) log(-1, base = "x") else i),
    "warning is no error" = function(c) clusterEvalQ(c, { warning("w"); 1 })
  )
  within_seconds({
    for (name in names(cases)) {
      want <- outcome(sock, cases[[name]])
      expect_identical(outcome(cl, cases[[name]]), want, label = name)
      expect_identical(outcome(fcl, cases[[name]]), want, label = paste(name, "(forked)"))
    }
  }, 60)
  # After errors, the nodes answer as before.
  expect_identical(parSapply(cl, 1:4, function(i) i), 1:4)
})

test_that("a node runs the function each call sends, by name too, and its byte code arguments as values", {
  pool <- local_pool(2)
  cl <- local_cluster(pool, nodes = 1)
  within_seconds({
    # The node keeps the function of its last call; a new function (or the
    # same one redefined) is the one that runs.
    f <- function(x) x + 1
    expect_identical(clusterCall(cl, f, 1), list(2))
    expect_identical(clusterCall(cl, f, 2), list(3))
    f <- function(x) x * 10
    expect_identical(clusterCall(cl, f, 2), list(20))
    g <- function(x) x - 1
    expect_identical(clusterCall(cl, g, 2), list(1))
    expect_identical(clusterCall(cl, f, 3), list(30))
    # A closure of a local environment goes with its environment each time.
    k <- 1
    h <- function() k
    expect_identical(clusterCall(cl, h), list(1))
    k <- 2
    expect_identical(clusterCall(cl, h), list(2))
    pid <- clusterCall(cl, Sys.getpid)[[1]]
    expect_identical(clusterCall(cl, "Sys.getpid"), list(pid))
    code <- compiler::compile(quote(1 + 2))
    expect_identical(clusterCall(cl, function(x) typeof(x), code), list("bytecode"))
  })
})

test_that("clusterApplyLB takes the first reply of any node", {
  pool <- local_pool(2)
  cl <- local_cluster(pool)
  name <- test_name("lb")
  s <- sem_create(name, 0)
  on.exit({ sem_release(s); sem_destroy(name) }, add = TRUE)
  # Job 1 (node 1) waits for job 4, which runs only when the replies of
  # node 2 are taken while node 1 has not answered.
  job <- function(k, name) {
    s <- norbIPC::sem_open(name)
    on.exit(norbIPC::sem_release(s))
    if (k == 1) return(norbIPC::sem_wait(s, timeout = 20))
    if (k == 4) norbIPC::sem_post(s)
    k
  }
  got <- within_seconds(clusterApplyLB(cl, 1:4, job, name = name), 30)
  expect_identical(got, list(TRUE, 2L, 3L, 4L))
})

test_that("doParallel runs foreach loops on a pool cluster", {
  skip_if_not_installed("doParallel")
  pool <- local_pool(2)
  cl <- local_cluster(pool)
  doParallel::registerDoParallel(cl)
  on.exit(foreach::registerDoSEQ(), add = TRUE)
  `%dopar%` <- foreach::`%dopar%`
  expect_identical(foreach::getDoParWorkers(), 2L)
  k <- 3
  got <- within_seconds(foreach::foreach(i = 1:10, .combine = c) %dopar% (i * k))
  expect_identical(got, (1:10) * 3)
  bad <- tryCatch(foreach::foreach(i = 1:3) %dopar% if (i == 2) stop("iteration two") else i,
                  error = conditionMessage)
  expect_match(bad, "iteration two")
  pass <- foreach::foreach(i = 1:3, .errorhandling = "pass") %dopar% if (i == 2) stop("x") else i
  expect_s3_class(pass[[2]], "error")
})

test_that("a cluster lends workers; stopCluster gives them back and the pool goes on", {
  pool <- local_pool(2)
  cl <- pool_cluster(pool)
  expect_output(print(cl), "2 nodes on pool .*: 2 open")
  expect_output(print(pool), "2 alive of 2 \\(Rscript\\), 2 serving a cluster")
  expect_output(print(cl[[1]]), "node 1, process [0-9]+")
  # Every worker is lent: the pool's other users are refused, not left waiting.
  expect_error(pool_map(1:2, sqrt, .pool = pool), "every worker of the pool serves a node")
  expect_error(pool_cluster(pool), "0 worker\\(s\\) of the pool serve no other cluster")
  expect_error(pool_cluster(pool, nodes = 0), "'nodes' must be a positive whole number")
  expect_length(cluster_queues(pool), 2L)
  stopCluster(cl)
  expect_length(cluster_queues(pool), 0L)
  expect_error(clusterEvalQ(cl, 1), "node 1 of the cluster has been stopped")
  expect_silent(stopCluster(cl))
  expect_output(print(cl), "0 open")
  expect_identical(within_seconds(pool_map(1:6, function(i) i^2, .pool = pool)), as.list((1:6)^2))
  # Both workers serve the pool again: two tasks that wait for each other
  # end.
  name <- test_name("back")
  s <- sem_create(name, 0)
  on.exit({ sem_release(s); sem_destroy(name) }, add = TRUE)
  meet <- function(i, name) {
    s <- norbIPC::sem_open(name)
    on.exit(norbIPC::sem_release(s))
    norbIPC::sem_post(s)
    norbIPC::sem_wait(s, timeout = 20)
  }
  expect_identical(within_seconds(pool_map(1:2, meet, name = name, .pool = pool, .chunk_size = 1), 30),
                   list(TRUE, TRUE))
  # A cluster of one node leaves the other worker to the pool.
  one <- local_cluster(pool, nodes = 1)
  expect_identical(pool_map(1:3, function(i) -i, .pool = pool), list(-1L, -2L, -3L))
  expect_error(pool_cluster(pool, nodes = 2), "2 node\\(s\\) asked for, but 1 worker")
  expect_identical(clusterEvalQ(one, 1 + 1), list(2))
})

test_that("a cluster whose nodes do not all start in time lets the started ones go", {
  pool <- local_pool(2)
  busy <- .pool_submit(pool, function() { Sys.sleep(2); "done" })
  expect_error(pool_cluster(pool, timeout = 0.5), "1 of 2 nodes started within 0.5 s")
  expect_length(cluster_queues(pool), 0L)
  expect_identical(.pool_lent(pool), 0L)
  got <- within_seconds(repeat {
    done <- .pool_poll(pool, busy, timeout = 0.1)
    if (length(done)) break
  })
  expect_identical(done[[1]]$value, "done")
  expect_identical(within_seconds(pool_map(1:4, function(i) i, .pool = pool)), as.list(1:4))
  cl <- local_cluster(pool, timeout = 10)
  expect_length(cl, 2L)
})

test_that("a cluster dropped without stopCluster gives its workers back when collected", {
  pool <- local_pool(2)
  local({ cl <- pool_cluster(pool); clusterEvalQ(cl, 1) })
  invisible(gc())
  expect_length(cluster_queues(pool), 0L)
  expect_identical(within_seconds(pool_map(1:4, function(i) i + 1, .pool = pool)), as.list(c(2, 3, 4, 5)))
  cl <- local_cluster(pool)
  expect_length(cl, 2L)
})

test_that("copies of a cluster in other processes leave the cluster alone", {
  pool <- local_pool(2)
  # Forks made now hold a copy of the cluster, with its finalizer; there it
  # is held by that one variable only.
  assign("norbt_cluster_copy", pool_cluster(pool, nodes = 1), envir = globalenv())
  on.exit({
    stopCluster(get("norbt_cluster_copy", envir = globalenv()))
    rm("norbt_cluster_copy", envir = globalenv())
  }, add = TRUE)
  other <- local_pool(1, fork = TRUE)
  got <- within_seconds(pool_map(1, function(i) {
    copy <- get("norbt_cluster_copy", envir = globalenv())
    out <- tryCatch(parallel::stopCluster(copy), error = conditionMessage)
    rm(copy)
    rm("norbt_cluster_copy", envir = globalenv())
    invisible(gc())
    out
  }, .pool = other))
  expect_match(got[[1]], "works only in the session that made it")
  expect_length(cluster_queues(pool), 1L)
  expect_identical(clusterEvalQ(get("norbt_cluster_copy", envir = globalenv()), 2 * 21), list(42))
})

test_that("stopping the pool ends its cluster and leaves nothing behind", {
  for (fork in c(FALSE, TRUE)) {
    pool <- pool_start(2, fork = fork)
    cl <- pool_cluster(pool)
    clusterExport(cl, "fork", envir = environment())
    expect_true(pool_stop(pool))
    expect_error(clusterEvalQ(cl, 1), "the pool of the cluster has been stopped")
    expect_silent(stopCluster(cl))
    expect_identical(pool_traces(pool), character())
  }
})

test_that("a node whose worker dies fails its call; the other node and the pool go on", {
  pool <- local_pool(2)
  cl <- local_cluster(pool)
  pids <- unlist(clusterEvalQ(cl, Sys.getpid()))
  tools::pskill(pids[1], tools::SIGKILL)
  err <- within_seconds(tryCatch(clusterEvalQ(cl, Sys.getpid()), error = conditionMessage))
  expect_match(err, sprintf("node 1 of the cluster \\(process %.0f\\) is gone: .*died", pids[1]))
  expect_identical(clusterEvalQ(cl[2], Sys.getpid())[[1]], pids[2])
  expect_error(parLapply(cl, 1:4, identity), "node 1 of the cluster .* is gone")
  stopCluster(cl)
  expect_true(wait_until(function() all(.pool_alive(pool)) && !(pids[1] %in% worker_pids(pool))))
  expect_identical(within_seconds(pool_map(1:4, function(i) i * 2, .pool = pool)), as.list((1:4) * 2))
})

test_that("an interrupted call leaves no stale replies for the next one", {
  skip_if_not_installed("callr")
  peer <- start_peer(function() {
    library(norbIPC)
    pool <- pool_start(2)
    cl <- pool_cluster(pool)
    me <- Sys.getpid()
    # The interrupt comes while both nodes run a call of 1.5 s.
    pinger <- processx::process$new("sh", c("-c", sprintf("sleep 0.5; kill -INT %d", me)))
    first <- tryCatch(parallel::clusterCall(cl, function() { Sys.sleep(1.5); "old" }),
                      interrupt = function(e) "interrupted")
    pinger$wait(5000)
    Sys.sleep(2)            # the old replies come in meanwhile
    second <- parallel::clusterCall(cl, function() "new")
    third <- parallel::clusterApplyLB(cl, 1:4, function(i) i)
    parallel::stopCluster(cl)
    pool_stop(pool)
    list(first = first, second = second, third = third)
  })
  got <- peer_result(peer, 60)
  expect_identical(got$first, "interrupted")
  expect_identical(got$second, list("new", "new"))
  expect_identical(got$third, as.list(1:4))
})
