# Named pools: sessions attached with pool_attach() share the owner's
# workers, each with its own maps; the pool's names and its ending.

test_that("bad names, unknown names and a second pool of a name are refused", {
  bad <- list("", "a b", "../x", "x/y", strrep("a", 65), NA_character_, 1, c("a", "b"), "l\u00e4b")
  for (n in bad) {
    expect_error(pool_attach(n), "1 to 64 letters", info = format(n))
    expect_error(pool_start(1, name = n), "1 to 64 letters", info = format(n))
  }
  expect_error(pool_attach(test_name("none")), "no pool named")
  p <- local_named_pool(1)
  expect_error(pool_start(1, name = p$label), "runs already")
  # A named pool prints the name sessions attach by.
  expect_output(print(p), sprintf("<norbIPC pool '%s'>", p$label), fixed = TRUE)
  # The attached handle shows the owner's workers; detached, the owner's
  # pool runs on.
  q <- pool_attach(p$label)
  expect_equal(pool_status(q)$pid, sort(as.integer(worker_pids(p))))
  expect_true(pool_stop(q))
  expect_equal(unlist(pool_map(1:3, function(i) i * 2, .pool = p)), c(2, 4, 6))
  q <- pool_attach(p$label)
  expect_error(pool_eval(1, .pool = q), "refused on a pool attached")
  # Stopped here, not by its finalizer at some later collection: the tests
  # below look for what this process left in /dev/shm.
  pool_stop(q)
})

test_that("attached sessions map at once, each with its own function, globals and packages", {
  p <- local_named_pool(3)
  mapper <- function(k) function(q) {
    k <- k
    f <- function(i) c(i + k, Sys.getpid())
    r <- pool_map(1:60, f, .pool = q, .chunk_size = 2)
    call <- pool_value(pool_submit(function(i) i * k, 3, .pool = q), timeout = 30)
    list(values = vapply(r, `[`, 0, 1), pids = unique(vapply(r, `[`, 0, 2)), call = call)
  }
  a <- attach_peer(p$label, mapper(1000))
  b <- attach_peer(p$label, mapper(2000))
  k <- 5
  mine <- pool_map(1:60, function(i) i + k, .pool = p)
  ra <- peer_result(a, 60)
  rb <- peer_result(b, 60)
  expect_equal(unlist(mine), 1:60 + 5)
  expect_equal(ra$values, 1:60 + 1000)
  expect_equal(rb$values, 1:60 + 2000)
  expect_equal(c(ra$call, rb$call), c(3000, 6000))
  # The owner's workers ran them.
  expect_true(all(c(ra$pids, rb$pids) %in% worker_pids(p)))
})

test_that("a short map of one session is not held up behind a long one of another", {
  p <- local_named_pool(2)
  long <- attach_peer(p$label, function(q) {
    pool_map(1:300, function(i) Sys.sleep(0.02), .pool = q, .chunk_size = 1)
    as.numeric(Sys.time())
  })
  expect_true(wait_busy(p, 2))
  short <- attach_peer(p$label, function(q) {
    pool_map(1:10, function(i) Sys.sleep(0.02), .pool = q, .chunk_size = 1)
    as.numeric(Sys.time())
  })
  short_end <- peer_result(short, 60)
  long_end <- peer_result(long, 60)
  expect_lt(short_end, long_end)
})

test_that("a session killed mid-map loses only its own work, and leaves nothing", {
  p <- local_named_pool(2)
  doomed <- attach_peer(p$label, function(q) {
    pool_map(1:400, function(i) Sys.sleep(0.02), .pool = q, .chunk_size = 1)
  })
  expect_true(wait_busy(p, 2))
  pid <- doomed$get_pid()
  other <- attach_peer(p$label, function(q) unlist(pool_map(1:40, function(i) i^2, .pool = q)))
  Sys.sleep(0.3)
  doomed$kill()
  expect_equal(peer_result(other, 60), (1:40)^2)
  expect_equal(unlist(pool_map(1:5, function(i) -i, .pool = p)), -(1:5))
  pool_stop(p)
  expect_equal(shm_of_process(pid), character())
})

test_that("the owner stopping the pool fails an attached session's maps with norbIPC_pool_stopped", {
  p <- local_named_pool(2)
  peer <- attach_peer(p$label, function(q) {
    cls <- function(expr) tryCatch({ expr; "no error" }, error = function(e) class(e))
    in_flight <- cls(pool_map(1:200, function(i) Sys.sleep(0.05), .pool = q, .chunk_size = 1))
    after <- cls(pool_map(1:2, identity, .pool = q))
    list(in_flight = in_flight, after = after, pid = Sys.getpid())
  })
  expect_true(wait_busy(p, 2))
  pool_stop(p)
  r <- peer_result(peer, 30)
  expect_true("norbIPC_pool_stopped" %in% r$in_flight)
  expect_true("norbIPC_pool_stopped" %in% r$after)
  # The attached session's ending took its queue with it.
  expect_equal(shm_of_process(r$pid), character())
  expect_equal(grep(p$name, list.files("/dev/shm"), fixed = TRUE, value = TRUE), character())
})

test_that("the future and foreach back ends run on an attached pool", {
  p <- local_named_pool(2)
  peer <- attach_peer(p$label, function(q) {
    k <- 7
    future::plan(norbIPC::shm_multisession, pool = q)
    f <- future::future(c(k * 2, Sys.getpid()))
    fv <- future::value(f)
    registerDoNorb(q)
    `%dopar%` <- foreach::`%dopar%`
    fe <- foreach::foreach(i = 1:4, .combine = c) %dopar% (i + k)
    future::plan(future::sequential)
    list(future = fv, foreach = fe)
  })
  r <- peer_result(peer, 60)
  expect_equal(r$future[1], 14)
  expect_true(r$future[2] %in% worker_pids(p))
  expect_equal(r$foreach, 8:11)
})

test_that("an owner killed under an attached session's map fails it with norbIPC_pool_stopped", {
  ready_name <- local_name("ready")
  ready <- sem_create(ready_name, 0L)
  label <- test_name("np")
  owner <- start_peer(function(label, ready) {
    library(norbIPC)
    p <- pool_start(2, name = label)
    sem_post(sem_open(ready))
    Sys.sleep(120)
  }, list(label = label, ready = ready_name))
  on.exit(owner$kill(), add = TRUE)
  expect_true(wait_until(function() sem_waitTry(ready), 60))
  q <- pool_attach(label)
  on.exit(pool_stop(q), add = TRUE)
  owner_pid <- owner$get_pid()
  kill_owner <- function(i) {
    if (i == 1) tools::pskill(owner_pid, tools::SIGKILL)
    Sys.sleep(0.05)
  }
  err <- within_seconds(tryCatch(pool_map(1:100, kill_owner, .pool = q, .chunk_size = 1),
                                 error = function(e) e), 30)
  expect_s3_class(err, "norbIPC_pool_stopped")
  # Told apart from a pool its owner stopped.
  ended <- sprintf("the pool '%s' has ended: its owner (process %d) ended without stopping it",
                   label, owner_pid)
  expect_match(conditionMessage(err), ended, fixed = TRUE)
  out <- capture.output(print(q))
  expect_identical(out[1], sprintf("<norbIPC pool '%s' attached: ended>", label))
  expect_match(out[2], ended, fixed = TRUE)
  pool_stop(q)
  expect_output(print(q), sprintf("<norbIPC pool '%s' attached: detached>", label), fixed = TRUE)
  norbIPC:::.pool_remove_stale()
  expect_equal(shm_of_process(owner_pid), character())
  expect_equal(shm_of_process(Sys.getpid()), character())
})

test_that("a sessions record under a pool's name that another user owns is not used", {
  user <- local_other_user()
  # Something else of another user's under the name keeps no one from
  # starting the pool and attaching to it.
  label <- test_name("np")
  path <- file.path("/dev/shm", paste0("norbpool_1_1_1_ab", norbIPC:::.named_suffix(label)))
  file.create(path)
  on.exit(unlink(path), add = TRUE)
  plant_as(path, user)
  p <- pool_start(1, name = label)
  on.exit(pool_stop(p), add = TRUE)
  q <- pool_attach(label)
  expect_equal(pool_map(1:2, function(i) -i, .pool = q), list(-1L, -2L))
  pool_stop(q)
  # A true record given to another user is refused.
  record <- file.path("/dev/shm", p$sessions_name)
  on.exit(unlink(record), add = TRUE)
  plant_as(record, user)
  expect_error(pool_attach(label), "is not this user's")
})

test_that("a session that attaches again and again finds its new queue served while the owner is busy", {
  ready_name <- local_name("ready")
  ready <- sem_create(ready_name, 0L)
  done_name <- local_name("done")
  done <- sem_create(done_name, 0L)
  label <- test_name("np")
  # The owner keeps its workers busy with maps of its own until told to stop.
  owner <- local_peer(function(label, ready, done) {
    library(norbIPC)
    p <- pool_start(2, name = label)
    sem_post(sem_open(ready))
    d <- sem_open(done)
    n <- 0
    while (!sem_waitTry(d)) {
      pool_map(1:8, function(i) Sys.sleep(0.05), .pool = p, .chunk_size = 1)
      n <- n + 1
    }
    pool_stop(p)
    n
  }, list(label = label, ready = ready_name, done = done_name))
  expect_true(wait_until(function() sem_waitTry(ready), 60))
  # Each map in the session runs on a handle attached anew; the session's
  # process id and start time are the same every time.
  session <- local_peer(function(label) {
    library(norbIPC)
    out <- integer()
    for (k in 1:6) {
      q <- pool_attach(label)
      out <- c(out, sum(unlist(pool_map(1:4, function(i) i * k, .pool = q, .chunk_size = 1))))
      pool_stop(q)
    }
    out
  }, list(label = label))
  expect_equal(peer_result(session, 90), 10L * (1:6))
  sem_post(done)
  expect_gt(peer_result(owner, 60), 0)
  expect_equal(shm_of_process(session$get_pid()), character())
})

test_that("an attached handle prints the pool stopped once its owner stopped it or quit", {
  for (how in c("pool_stop", "quit")) {
    ready_name <- local_name("ready")
    ready <- sem_create(ready_name, 0L)
    go_name <- local_name("go")
    go <- sem_create(go_name, 0L)
    label <- test_name("np")
    owner <- local_peer(function(label, ready, go, how) {
      library(norbIPC)
      p <- pool_start(2, name = label)
      sem_post(sem_open(ready))
      s <- sem_open(go)
      for (i in 1:3000) if (sem_waitTry(s)) break else Sys.sleep(0.01)
      # Quitting stops the pool too (its finalizer runs at R's exit).
      if (how == "pool_stop") pool_stop(p)
      Sys.getpid()
    }, list(label = label, ready = ready_name, go = go_name, how = how))
    expect_true(wait_until(function() sem_waitTry(ready), 60))
    q <- pool_attach(label)
    owner_pid <- owner$get_pid()
    expect_output(print(q), sprintf("owner:   process %d, 2 workers", owner_pid), fixed = TRUE)
    sem_post(go)
    expect_identical(peer_result(owner, 60), owner_pid)
    out <- capture.output(print(q))
    stopped <- sprintf("the pool '%s' has been stopped by its owner (process %d)", label, owner_pid)
    expect_identical(out[1], sprintf("<norbIPC pool '%s' attached: stopped>", label), label = how)
    expect_match(out[2], stopped, fixed = TRUE, label = how)
    err <- tryCatch(pool_map(1:2, identity, .pool = q), error = function(e) e)
    expect_s3_class(err, "norbIPC_pool_stopped")
    expect_match(conditionMessage(err), stopped, fixed = TRUE, label = how)
    pool_stop(q)
  }
  norbIPC:::.pool_remove_stale()
  expect_equal(shm_of_process(Sys.getpid()), character())
})
