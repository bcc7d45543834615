# The future and foreach front ends on the same number of workers (4):
#   future_lapply over 10,000 tiny elements (x + 1) and over 200 elements of
#   5 ms (Sys.sleep, so that the figure is the scheduling and not the load of
#   the machine), with plan(norbIPC::shm_multisession) against
#   plan(multisession) and future.mirai's mirai_multisession;
#   foreach over 10,000 tiny iterations with registerDoNorb() against
#   doParallel on a PSOCK cluster and doFuture with multisession.
# plan(sequential) and registerDoSEQ() give the cost of future.apply and
# foreach themselves in the master, the floor of every backend. Workers are
# started outside the timing; each call is warmed up first.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))
rec <- new_recorder("frontends")
workers <- 4L
n_tiny <- if (quick) 2000L else 10000L
n_slow <- if (quick) 40L else 200L
reps <- if (quick) 3L else 7L

tiny <- function(x) x + 1
slow <- function(x) { Sys.sleep(0.005); x }
environment(tiny) <- environment(slow) <- globalenv()

# Times `call()` `reps` times after three warm-up calls; `ok(value)` checks
# the answer of each.
time_calls <- function(case, impl, n, call, ok) {
  for (i in 1:3) check(ok(call()), paste(case, impl))
  secs <- numeric(reps); cpu <- numeric(reps)
  for (i in seq_len(reps)) {
    c0 <- cpu_now(); t0 <- now()
    v <- call()
    secs[i] <- now() - t0; cpu[i] <- cpu_now() - c0
    check(ok(v), paste(case, impl))
  }
  rec$add(case, impl, secs, n, cpu)
}

# --- future ------------------------------------------------------------------
if (peer_available("future") && peer_available("future.apply")) {
  cases <- list(
    list(case = sprintf("future_lapply %d x (x + 1)", n_tiny), n = n_tiny, f = tiny,
         want = as.list(seq_len(n_tiny) + 1)),
    list(case = sprintf("future_lapply %d x 5 ms", n_slow), n = n_slow, f = slow,
         want = as.list(seq_len(n_slow))))
  plans <- list(
    "norbIPC shm_multisession" = function() future::plan(norbIPC::shm_multisession, workers = workers),
    "multisession" = function() future::plan(future::multisession, workers = workers),
    "mirai_multisession" = if (peer_available("future.mirai"))
      function() future::plan(future.mirai::mirai_multisession, workers = workers),
    "sequential (floor)" = function() future::plan(future::sequential))
  for (impl in names(plans)) {
    if (is.null(plans[[impl]])) { say("skipped ", impl, ": future.mirai not installed"); next }
    attempt(impl, {
      plans[[impl]]()
      on.exit(future::plan(future::sequential))
      for (cs in cases) {
        xs <- seq_len(cs$n)
        time_calls(cs$case, impl, cs$n, function() future.apply::future_lapply(xs, cs$f),
                   function(v) identical(v, cs$want))
      }
    })
  }
}

# --- foreach -----------------------------------------------------------------
if (peer_available("foreach")) {
  `%dopar%` <- foreach::`%dopar%`
  case <- sprintf("foreach %d x (i + 1)", n_tiny)
  loop <- function() foreach::foreach(i = seq_len(n_tiny), .combine = c) %dopar% (i + 1)
  ok <- function(v) identical(v, seq_len(n_tiny) + 1)
  backends <- list(
    "norbIPC registerDoNorb" = function() {
      pool <- norbIPC::pool_start(workers)
      norbIPC::registerDoNorb(pool)
      function() norbIPC::pool_stop(pool)
    },
    "doParallel PSOCK" = if (peer_available("doParallel")) function() {
      cl <- parallel::makePSOCKcluster(workers)
      doParallel::registerDoParallel(cl)
      function() parallel::stopCluster(cl)
    },
    "doFuture multisession" = if (peer_available("doFuture")) function() {
      future::plan(future::multisession, workers = workers)
      doFuture::registerDoFuture()
      function() future::plan(future::sequential)
    },
    "doSEQ (floor)" = function() {
      foreach::registerDoSEQ()
      function() NULL
    })
  for (impl in names(backends)) {
    if (is.null(backends[[impl]])) { say("skipped ", impl, ": not installed"); next }
    attempt(impl, {
      stop_it <- backends[[impl]]()
      on.exit({ foreach::registerDoSEQ(); stop_it() })
      time_calls(case, impl, n_tiny, loop, ok)
    })
  }
}
rec$save()
