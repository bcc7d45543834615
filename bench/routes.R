# The routes of the pool against their targets, side by side in one run, on
# 4 workers unless a case says otherwise. Only exported functions of
# norbIPC are used, so that the script measures any implementation under
# the same API. Each case is a block of its own: one that fails is reported
# (failures.tsv) and the others still run; a peer that is not installed
# leaves its rows out, and the report says so.
#
#   compiled  16 elements whose function calls a global helper (a byte-
#             compiled R loop of ~5 ms, a new one for each map): pool_map
#             vs lapply and vs parLapply after clusterExport; and the time
#             of one element as each worker sees it (compiled code stays
#             compiled?)
#   small     maps of 2, 4, 8, 16 and 64 tiny elements vs parLapply
#   call      pool_value(pool_submit(function(x) x + 1, i)) vs clusterCall
#             on one PSOCK node
#   seed      a 50,000-element tiny map with and without .seed
#   results   400 results of 1e5 doubles: pool_map, mirai_map, parLapply
#   arguments 100 arguments of 1e6 doubles: pool_map, mirai_map
#   foreach   2e5 and 4e5 tiny iterations: registerDoNorb, doParallel on
#             4 forked cores (on a PSOCK cluster it would take minutes)
#   future    value(future(x + 1)): shm_multisession, sequential,
#             multisession
#   cluster   clusterCall on 2 nodes: pool_cluster() vs PSOCK
#   memory    R cells the master keeps per call and per map (routes_memory.csv)
#
# --quick: 10,000 elements for seeds, 100 results, 20 arguments, 5e4 and
# 1e5 iterations, 10,000 calls and 2,000 maps for memory, fewer repetitions.
#
# The figures of "nothing slows down" (the million-element map, 10,000 tiny
# elements, the one-element map) come from bench/map.R; the report takes
# them from map.csv.
#
#   Rscript bench/routes.R [--quick] [--label=TEXT]
#
# --label writes TEXT to results/routes_label.txt, which the report shows
# with the section (what code was measured). bench/baseline/ keeps the CSVs
# of the run on the code before the redesign; the report shows them as the
# column "before".
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))
rec <- new_recorder("routes")
label <- sub("^--label=", "", grep("^--label=", commandArgs(trailingOnly = TRUE), value = TRUE))
unlink(file.path(results_dir, "routes_label.txt"))
if (length(label) && nzchar(label[1])) writeLines(label[1], file.path(results_dir, "routes_label.txt"))

`%dopar%` <- if (peer_available("foreach")) foreach::`%dopar%`
workers <- 4L
reps <- settings$reps
sizes <- if (quick) {
  list(seed_n = 10000L, results_n = 100L, results_len = 1e5, args_n = 20L, args_len = 1e6,
       foreach_n = c(5e4, 1e5), calls = 10000L, maps = 2000L, big_reps = 3L)
} else {
  list(seed_n = 50000L, results_n = 400L, results_len = 1e5, args_n = 100L, args_len = 1e6,
       foreach_n = c(2e5, 4e5), calls = 50000L, maps = 5000L, big_reps = 5L)
}
plus1 <- function(x) x + 1

# Times `run()` `k` times after one warm-up run (bench/common.R); only one
# repetition when the first takes more than `slow` seconds.
timed <- function(case, impl, ops, run, k = reps, slow = 10) time_reps(rec, case, impl, ops, run, k, slow = slow)
# The number of calls that fills one repetition, after a warm-up, as
# measure() in bench/common.R chooses it.
batch_size <- function(calls) {
  t_warm <- now(); i <- 0L
  while (i < settings$warmup || now() - t_warm < settings$warmup_time) { calls(1L); i <- i + 1L }
  k <- 1L
  repeat {
    t0 <- now(); calls(k); el <- now() - t0
    if (el >= settings$rep_time / 4 || k >= settings$max_ops) break
    k <- min(settings$max_ops, k * 2L)
  }
  as.integer(min(settings$max_ops, max(1L, ceiling(k * settings$rep_time / max(el, 1e-6)))))
}
# Implementations of one case measured side by side: each is warmed up and
# gets its own batch size, then their repetitions alternate, so that a change
# in the load of this shared machine falls on all of them alike. `impls`:
# name -> function(k) making k calls, or list(setup = , run = ) with a setup
# run before each of its batches, outside the timing. `per`: operations per
# call (elements per map), for the figures per element.
per_call <- function(case, impls, per = 1) {
  runs <- lapply(impls, function(im) if (is.function(im)) list(setup = function() NULL, run = im) else im)
  ks <- vapply(runs, function(r) { r$setup(); batch_size(r$run) }, 0L)
  secs <- cpu <- lapply(runs, function(r) numeric(reps))
  for (i in seq_len(reps)) for (nm in names(runs)) {
    runs[[nm]]$setup()
    c0 <- cpu_now(); t0 <- now()
    runs[[nm]]$run(ks[[nm]])
    secs[[nm]][i] <- now() - t0; cpu[[nm]][i] <- cpu_now() - c0
  }
  for (nm in names(runs)) rec$add(case, nm, secs[[nm]], ks[[nm]] * per, cpu[[nm]])
}

pool <- norbIPC::pool_start(workers)
invisible(norbIPC::pool_map(seq_len(100), plus1, .pool = pool))
psock <- function(n) {
  cl <- parallel::makePSOCKcluster(n)
  parallel::clusterCall(cl, function() NULL)
  cl
}
mirai_up <- function(n) {
  mirai::daemons(n)
  deadline <- now() + 60
  while (mirai::status()$connections < n && now() < deadline) Sys.sleep(0.01)
  if (mirai::status()$connections < n) stop("mirai daemons did not connect")
}

# --- compiled code ---------------------------------------------------------------
# The helper is a global of the mapped function, defined at the top level and
# byte-compiled here, its loop count calibrated to about 5 ms (scalar code,
# about 8 times slower when interpreted than byte-compiled here). Each
# repetition gets a helper of its own (the same loop, a constant of its own),
# made outside the timing: every map is then a first map of its function, as
# a user's map is, and no worker can reuse what it compiled for an earlier
# one. parLapply's repetitions include their clusterExport of the helper.
make_helper <- function(iters, r = 0L) {
  f <- eval(bquote(function() {
    s <- .(r) - .(r)
    for (i in seq_len(.(iters))) {
      x <- i * 2
      if (x > 3) s <- s + x / 2 else s <- s - 1
    }
    s
  }))
  environment(f) <- globalenv()
  compiler::cmpfun(f)
}
helper_iters <- 150000L
repeat {
  route_helper <- make_helper(helper_iters)
  route_helper()
  t0 <- now(); for (i in 1:5) route_helper(); per <- (now() - t0) / 5
  if (abs(per - 5e-3) / 5e-3 < 0.1) break
  helper_iters <- as.integer(round(helper_iters * 5e-3 / per))
}
say(sprintf("global helper: %d iterations, %.2f ms byte-compiled here", helper_iters, per * 1e3))
route_fn <- function(x) route_helper() + x
route_probe <- function(x) {
  t0 <- as.numeric(Sys.time())
  route_helper()
  as.numeric(Sys.time()) - t0
}
compiled_case <- "compiled: 16 x global helper (~5 ms)"
probe_case <- "compiled: one element of the helper, in the worker"
helper_serial <- 0L
fresh_helper <- function() {
  helper_serial <<- helper_serial + 1L
  assign("route_helper", make_helper(helper_iters, helper_serial), envir = globalenv())
}
attempt("compiled", {
  xs <- seq_len(16L)
  want <- lapply(xs, route_fn)
  cl <- psock(workers)
  on.exit(parallel::stopCluster(cl))
  runs <- list(
    "lapply (sequential)" = function(f) lapply(xs, f),
    "norbIPC pool_map" = function(f) norbIPC::pool_map(xs, f, .pool = pool),
    "PSOCK parLapply after clusterExport" = function(f) {
      parallel::clusterExport(cl, "route_helper")
      parallel::parLapply(cl, xs, f)
    })
  k <- max(reps, 5L)
  secs <- cpu <- probe <- lapply(runs, function(r) numeric())
  for (impl in names(runs)) { fresh_helper(); runs[[impl]](route_fn) }   # warm-up
  for (i in seq_len(k)) for (impl in names(runs)) {
    fresh_helper()
    c0 <- cpu_now(); t0 <- now()
    out <- runs[[impl]](route_fn)
    secs[[impl]][i] <- now() - t0; cpu[[impl]][i] <- cpu_now() - c0
    check(identical(out, want), impl)
    fresh_helper()
    probe[[impl]] <- c(probe[[impl]], unlist(runs[[impl]](route_probe)))
  }
  for (impl in names(runs)) {
    rec$add(compiled_case, impl, secs[[impl]], 16, cpu[[impl]])
    # One element as each worker sees it: about 5 ms when the helper kept
    # its byte code there.
    rec$add(probe_case, impl, probe[[impl]], 1)
  }
})

# --- small maps ------------------------------------------------------------------
small_case <- function(n) sprintf("small map: %d x (x + 1)", n)
attempt("small maps", {
  cl <- psock(workers)
  on.exit(parallel::stopCluster(cl))
  for (n in c(2L, 4L, 8L, 16L, 64L)) {
    xs <- seq_len(n)
    want <- lapply(xs, plus1)
    per_call(small_case(n), list(
      "norbIPC pool_map" = function(k) {
        for (i in seq_len(k)) y <- norbIPC::pool_map(xs, plus1, .pool = pool)
        check(identical(y, want), "pool_map")
      },
      "PSOCK parLapply" = function(k) {
        for (i in seq_len(k)) y <- parallel::parLapply(cl, xs, plus1)
        check(identical(y, want), "parLapply")
      }))
  }
})

# --- one call --------------------------------------------------------------------
call_case <- "one call: x + 1"
attempt("one call", {
  cl <- psock(1L)
  on.exit(parallel::stopCluster(cl))
  per_call(call_case, list(
    "norbIPC pool_value(pool_submit(function(x) x + 1, i))" = function(k) {
      for (i in seq_len(k)) y <- norbIPC::pool_value(norbIPC::pool_submit(function(x) x + 1, i, .pool = pool))
      check(identical(y, k + 1), "pool_submit")
    },
    "norbIPC pool_value(pool_submit(f, i)), the same f" = function(k) {
      for (i in seq_len(k)) y <- norbIPC::pool_value(norbIPC::pool_submit(plus1, i, .pool = pool))
      check(identical(y, k + 1), "pool_submit")
    },
    "PSOCK clusterCall, 1 node" = function(k) {
      for (i in seq_len(k)) y <- parallel::clusterCall(cl, function(x) x + 1, i)[[1]]
      check(identical(y, k + 1), "clusterCall")
    }))
})

# --- seeds -----------------------------------------------------------------------
seed_case <- sprintf("seeds: %d x (x + 1)", sizes$seed_n)
attempt("seeds", {
  xs <- seq_len(sizes$seed_n)
  maps <- function(seed) function(k) {
    for (i in seq_len(k)) y <- norbIPC::pool_map(xs, plus1, .pool = pool, .seed = seed)
    check(length(y) == length(xs) && y[[length(xs)]] == length(xs) + 1, "pool_map")
  }
  per_call(seed_case, list("norbIPC pool_map" = maps(NULL), "norbIPC pool_map(.seed = 42)" = maps(42L)),
           per = sizes$seed_n)
})

# --- large payloads --------------------------------------------------------------
results_case <- sprintf("results: %d x %g doubles", sizes$results_n, sizes$results_len)
args_case <- sprintf("arguments: %d x %g doubles", sizes$args_n, sizes$args_len)
big_result <- eval(bquote(function(i) rep(as.double(i), .(sizes$results_len))))
environment(big_result) <- globalenv()
big_arg <- function(v) v[1] + length(v)
ok_results <- function(out) {
  check(length(out) == sizes$results_n &&
          identical(vapply(out, function(v) v[length(v)], 0), as.double(seq_len(sizes$results_n))) &&
          all(lengths(out) == sizes$results_len), "large results")
}
big_args <- lapply(seq_len(sizes$args_n), function(i) rep(as.double(i), sizes$args_len))
want_args <- lapply(big_args, big_arg)
ok_args <- function(out) check(identical(out, want_args), "large arguments")
big_run <- function(case, impl, run, ok) {
  timed(case, impl, if (startsWith(case, "results")) sizes$results_n else sizes$args_n,
        function() { ok(run()); invisible(gc()) }, k = sizes$big_reps, slow = 20)
}
xs_results <- seq_len(sizes$results_n)
attempt("payloads norbIPC", {
  big_run(results_case, "norbIPC pool_map", function() norbIPC::pool_map(xs_results, big_result, .pool = pool), ok_results)
  big_run(args_case, "norbIPC pool_map", function() norbIPC::pool_map(big_args, big_arg, .pool = pool), ok_args)
})
if (peer_available("mirai")) attempt("payloads mirai", {
  mirai_up(workers)
  on.exit(mirai::daemons(0L))
  big_run(results_case, "mirai_map", function() mirai::mirai_map(xs_results, big_result)[], ok_results)
  big_run(args_case, "mirai_map", function() mirai::mirai_map(big_args, big_arg)[], ok_args)
})
attempt("payloads PSOCK", {
  cl <- psock(workers)
  on.exit(parallel::stopCluster(cl))
  big_run(results_case, "PSOCK parLapply", function() parallel::parLapply(cl, xs_results, big_result), ok_results)
})
attempt("payloads mclapply", {
  big_run(results_case, "mclapply (prescheduled)",
          function() parallel::mclapply(xs_results, big_result, mc.cores = workers), ok_results)
  big_run(args_case, "mclapply (prescheduled)",
          function() parallel::mclapply(big_args, big_arg, mc.cores = workers), ok_args)
})
rm(big_args)
invisible(gc())

# --- foreach ---------------------------------------------------------------------
foreach_case <- function(n) sprintf("foreach: %g x (i + 1)", n)
foreach_loop <- function(n) foreach::foreach(i = seq_len(n), .combine = c) %dopar% (i + 1)
foreach_backends <- list(
  "norbIPC registerDoNorb" = function() {
    norbIPC::registerDoNorb(pool)
    function() NULL
  },
  "doParallel (4 forked cores)" = if (peer_available("doParallel")) function() {
    doParallel::registerDoParallel(cores = workers)
    function() doParallel::stopImplicitCluster()
  })
if (peer_available("foreach")) for (impl in names(foreach_backends)) {
  if (is.null(foreach_backends[[impl]])) { say("skipped ", impl, ": not installed"); next }
  attempt(impl, {
    stop_it <- foreach_backends[[impl]]()
    on.exit({ foreach::registerDoSEQ(); stop_it() })
    check(identical(foreach_loop(1000), seq_len(1000) + 1), impl)
    for (n in sizes$foreach_n) {
      secs <- numeric()
      for (i in seq_len(3L)) {
        c0 <- cpu_now(); t0 <- now()
        v <- foreach_loop(n)
        secs <- c(secs, now() - t0)
        check(identical(v, seq_len(n) + 1), impl)
        rm(v); invisible(gc())
        if (secs[1] > 10) break
      }
      rec$add(foreach_case(n), impl, secs, n)
    }
  })
}

# --- futures ---------------------------------------------------------------------
future_case <- "future: value(future(x + 1))"
future_calls <- function(impl) function(k) {
  for (i in seq_len(k)) {
    x <- i
    y <- future::value(future::future(x + 1))
  }
  check(identical(y, k + 1), impl)
}
# shm_multisession on the pool and sequential alternate (switching between
# them costs no start-up); multisession's workers are started once.
if (peer_available("future")) attempt("futures", {
  on.exit(future::plan(future::sequential))
  per_call(future_case, list(
    "plan(shm_multisession)" = list(setup = function() future::plan(norbIPC::shm_multisession, pool = pool),
                                    run = future_calls("shm_multisession")),
    "plan(sequential)" = list(setup = function() future::plan(future::sequential), run = future_calls("sequential"))))
  future::plan(future::multisession, workers = workers)
  per_call(future_case, list("plan(multisession)" = future_calls("multisession")))
})

# --- the cluster API ---------------------------------------------------------------
cluster_case <- "cluster: clusterCall, 2 nodes"
cluster_calls <- function(cl) function(k) {
  for (i in seq_len(k)) y <- parallel::clusterCall(cl, plus1, i)
  check(identical(y, list(k + 1, k + 1)), "clusterCall")
}
attempt("cluster", {
  cl <- norbIPC::pool_cluster(pool, nodes = 2L)
  on.exit(parallel::stopCluster(cl))
  cl2 <- psock(2L)
  on.exit(parallel::stopCluster(cl2), add = TRUE)
  per_call(cluster_case, list("norbIPC pool_cluster" = cluster_calls(cl), "PSOCK" = cluster_calls(cl2)))
})

# --- memory ----------------------------------------------------------------------
# A symbol, once installed, is never freed: it stays in R's cells in use.
# The cells a loop leaves in use after a full collection, per iteration,
# minus those of the same loop without the pool, divided by the cells of
# one new symbol (measured here with as.name on fresh names), give the
# symbols (or other cells that are never freed) the pool keeps per call.
mem_rows <- list()
cells_in_use <- function() {
  for (i in 1:3) g <- gc()
  g[1, 1]
}
cells_left <- function(case, impl, n, loop) {
  loop(min(n, 1000L))   # first calls: compilation, caches, tables
  c0 <- cells_in_use()
  loop(n)
  c1 <- cells_in_use()
  mem_rows[[length(mem_rows) + 1L]] <<- data.frame(case = case, impl = impl, ops = n,
                                                   cells_before = c0, cells_after = c1,
                                                   cells_per_op = (c1 - c0) / n)
  say(sprintf("%-34s %-40s %.4f cells per op", case, impl, (c1 - c0) / n))
}
attempt("memory", {
  n <- sizes$calls
  calib <- bench_name("sym")
  cells_left("a new symbol", "as.name(<fresh name>)", n,
             function(k) { calib <<- paste0(calib, "_"); for (i in seq_len(k)) as.name(paste0(calib, i)) })
  cells_left(sprintf("%d calls", n), "norbIPC pool_value(pool_submit(f, i))", n,
             function(k) for (i in seq_len(k)) y <- norbIPC::pool_value(norbIPC::pool_submit(plus1, i, .pool = pool)))
  cells_left(sprintf("%d calls", n), "the same loop without the pool", n,
             function(k) for (i in seq_len(k)) y <- identity(plus1(i)))
  m <- sizes$maps
  xs <- seq_len(4L)
  cells_left(sprintf("%d maps of 4 elements", m), "norbIPC pool_map", m,
             function(k) for (i in seq_len(k)) y <- norbIPC::pool_map(xs, plus1, .pool = pool))
  cells_left(sprintf("%d maps of 4 elements", m), "the same loop without the pool", m,
             function(k) for (i in seq_len(k)) y <- lapply(xs, plus1))
})
if (length(mem_rows)) {
  utils::write.csv(do.call(rbind, mem_rows), file.path(results_dir, "routes_memory.csv"), row.names = FALSE)
}

norbIPC::pool_stop(pool)
rec$save()
