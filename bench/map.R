# The pool and pool_map against the peers, side by side in one run, on 2 and
# 4 workers. Every pool is started outside the timing and warmed up first.
#
#   roundtrip  one tiny object: a one-element pool_map, the internal
#              submit/poll pair, the pool's batch routines; PSOCK, mirai
#   map        10,000 x (x + 1), 2,000 x ~10 us, 200 x ~5 ms
#   million    1,000,000 tiny elements (as.list(1:1e6), v + 1) on 4 workers,
#              beside mclapply(mc.cores = 4) and lapply
#   small      maps of 2, 4, 8, 16 and 64 tiny elements on 4 workers, beside
#              parLapply on 4 PSOCK nodes
#   bigdata    a 100 MB data frame passed in `...` and read by every element
#   startup    from nothing to every worker waiting for tasks
#   chunks     the default chunking policy against other chunk counts
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))
rec <- new_recorder("map")
pmap <- norbIPC::pool_map

worker_counts <- c(2L, 4L)
n_tiny <- if (quick) 2000L else 10000L
n_work <- if (quick) 500L else 2000L
n_slow <- if (quick) 40L else 200L
reps <- settings$reps

cal <- calibrate_work()
work10 <- make_work(cal$iters)
work5ms <- make_work(as.integer(cal$iters * 500))
plus1 <- function(x) x + 1
say(sprintf("10 us task: %d iterations (%.2f us here); 5 ms task: %d iterations",
            cal$iters, cal$per_call * 1e6, as.integer(cal$iters * 500)))

# Warm-up, then timed repetitions (bench/common.R).
timed <- function(case, impl, ops, run, k = reps) time_reps(rec, case, impl, ops, run, k, slow = 5)

ok_sum <- function(out, xs, what) {
  check(length(out) == length(xs) && sum(unlist(out)) == sum(unlist(xs)) + length(xs), what)
}

# --- round trip ----------------------------------------------------------------
attempt("roundtrip", {
  case <- "one tiny object, 1 worker"
  p <- norbIPC::pool_start(1)
  on.exit(norbIPC::pool_stop(p))
  m <- measure(function(k) {
    for (i in seq_len(k)) y <- pmap(list(i), plus1, .pool = p)
    check(identical(y, list(k + 1)), "pool_map 1 element")
  })
  rec$add(case, "norbIPC pool_map (1 element)", m$seconds, m$ops, m$cpu)
  m <- measure(function(k) {
    for (i in seq_len(k)) y <- norbIPC::pool_value(norbIPC::pool_submit(plus1, i, .pool = p))
    check(identical(y, k + 1), "pool_submit + pool_value")
  })
  rec$add(case, "norbIPC pool_submit + pool_value", m$seconds, m$ops, m$cpu)
  # The internal layers under them, where this version of the package has
  # them (each measured on its own, so that a changed internal loses only
  # its row).
  ns <- asNamespace("norbIPC")
  if (all(vapply(c(".pool_submit", ".pool_poll"), exists, NA, envir = ns, inherits = FALSE))) attempt(".pool_submit", {
    m <- measure(function(k) {
      for (i in seq_len(k)) {
        id <- ns$.pool_submit(p, plus1, list(i))
        y <- ns$.pool_poll(p, id, timeout = 10)[[1]]$value
      }
      check(identical(y, k + 1), "pool submit/poll")
    })
    rec$add(case, "norbIPC .pool_submit + .pool_poll", m$seconds, m$ops, m$cpu)
  }) else say("skipped .pool_submit + .pool_poll: not in this version")
  if (all(vapply(c("C_pool_submit", "C_pool_collect"), exists, NA, envir = ns, inherits = FALSE)) &&
      is.environment(p) && !is.null(p$q)) attempt("pool routines", {
    q <- p$q
    m <- measure(function(k) {
      for (i in seq_len(k)) {
        .Call(ns$C_pool_submit, q, list(list(kind = "call", fun = plus1, args = list(i))))
        y <- .Call(ns$C_pool_collect, q, 10)[[2]][[1]]$value
      }
      check(identical(y, k + 1), "pool routines")
    })
    rec$add(case, "norbIPC pool routines (submit + collect)", m$seconds, m$ops, m$cpu)
  }) else say("skipped the pool routines: not in this version")
})
attempt("roundtrip PSOCK", {
  cl <- parallel::makePSOCKcluster(1L)
  on.exit(parallel::stopCluster(cl))
  m <- measure(function(k) for (i in seq_len(k)) y <- parallel::clusterCall(cl, plus1, i)[[1]])
  rec$add("one tiny object, 1 worker", "PSOCK clusterCall", m$seconds, m$ops, m$cpu)
})
if (peer_available("mirai")) attempt("roundtrip mirai", {
  mirai::daemons(1L, dispatcher = FALSE)
  on.exit(mirai::daemons(0L))
  m <- measure(function(k) for (i in seq_len(k)) y <- mirai::mirai(x + 1, x = i)[])
  rec$add("one tiny object, 1 worker", "mirai", m$seconds, m$ops, m$cpu)
})
# The mirai objects of that case are garbage now: collected here, before
# mclapply forks, whose children would run their finalizers, which abort a
# forked process (nanonext's own check).
invisible(gc())

# --- maps ----------------------------------------------------------------------
workloads <- list(
  list(label = sprintf("%d x (x + 1)", n_tiny), n = n_tiny, f = plus1),
  list(label = sprintf("%d x ~10us", n_work), n = n_work, f = work10),
  list(label = sprintf("%d x ~5ms", n_slow), n = n_slow, f = work5ms))

impls <- list(
  "norbIPC pool_map" = list(
    setup = function(w) norbIPC::pool_start(w),
    run = function(s, f, xs) pmap(xs, f, .pool = s),
    down = function(s) norbIPC::pool_stop(s)),
  "norbIPC pool_map (fork)" = list(
    setup = function(w) norbIPC::pool_start(w, fork = TRUE),
    run = function(s, f, xs) pmap(xs, f, .pool = s),
    down = function(s) norbIPC::pool_stop(s)),
  "mclapply (prescheduled)" = list(
    setup = function(w) w,
    run = function(w, f, xs) parallel::mclapply(xs, f, mc.cores = w),
    down = function(s) NULL),
  "PSOCK parLapply" = list(
    setup = function(w) parallel::makePSOCKcluster(w),
    run = function(cl, f, xs) parallel::parLapply(cl, xs, f),
    down = parallel::stopCluster))
if (peer_available("mirai")) impls[["mirai_map"]] <- list(
  setup = function(w) {
    mirai::daemons(w)
    deadline <- now() + 60
    while (mirai::status()$connections < w && now() < deadline) Sys.sleep(0.01)
    w
  },
  run = function(s, f, xs) mirai::mirai_map(xs, f)[],
  down = function(s) mirai::daemons(0L))
if (peer_available("future.apply")) impls[["future_lapply"]] <- list(
  setup = function(w) {
    future::plan(future::multisession, workers = w)
    future.apply::future_lapply(seq_len(w), identity)
    w
  },
  run = function(s, f, xs) future.apply::future_lapply(xs, f),
  down = function(s) future::plan(future::sequential))

for (wl in workloads) {
  xs <- as.list(as.double(seq_len(wl$n)))
  attempt(paste("sequential", wl$label), {
    timed(wl$label, "lapply (sequential)", wl$n,
          function() ok_sum(lapply(xs, wl$f), xs, "lapply"), k = min(reps, 3L))
  })
}
for (label in names(impls)) {
  for (w in worker_counts) {
    im <- impls[[label]]
    attempt(sprintf("%s, %d workers", label, w), {
      s <- im$setup(w)
      on.exit(im$down(s))
      for (wl in workloads) {
        xs <- as.list(as.double(seq_len(wl$n)))
        timed(sprintf("%s, %d workers", wl$label, w), label, wl$n,
              function() ok_sum(im$run(s, wl$f, xs), xs, label))
      }
    })
  }
}

# --- a million tiny elements ------------------------------------------------------
# The master's own work per element (cutting chunks, putting the results in
# place) and the worker's loop are what this case measures: the function
# costs less than a microsecond. mclapply prescheduled (its default) and
# sequential lapply beside it.
n_million <- if (quick) 100000L else 1000000L
million_case <- sprintf("%d x tiny (v + 1), 4 workers", n_million)
attempt("million", {
  xs <- as.list(seq_len(n_million))
  k <- min(reps, 5L)
  timed(million_case, "lapply (sequential)", n_million,
        function() ok_sum(lapply(xs, plus1), xs, "lapply"), k = k)
  timed(million_case, "mclapply (prescheduled)", n_million,
        function() ok_sum(parallel::mclapply(xs, plus1, mc.cores = 4L), xs, "mclapply"), k = k)
  for (label in c("norbIPC pool_map", "norbIPC pool_map (fork)")) {
    s <- impls[[label]]$setup(4L)
    timed(million_case, label, n_million, function() ok_sum(pmap(xs, plus1, .pool = s), xs, label), k = k)
    impls[[label]]$down(s)
  }
})
# The million elements and their results, garbage now, would stay in the
# master's heap until a collection, and every fork of the start-up case
# below would copy its page tables.
invisible(gc())

# --- small maps ------------------------------------------------------------------
# Maps of a few tiny elements on 4 workers: what they cost is a map's fixed
# cost (a call's, plus a few microseconds per chunk), beside parLapply on a
# 4-node PSOCK cluster. A repetition runs the map 200 times.
attempt("small maps", {
  p <- norbIPC::pool_start(4L)
  cl <- parallel::makePSOCKcluster(4L)
  on.exit({
    norbIPC::pool_stop(p)
    parallel::stopCluster(cl)
  })
  for (n in c(2L, 4L, 8L, 16L, 64L)) {
    xs <- as.list(as.double(seq_len(n)))
    case <- sprintf("small map, %d tiny elements, 4 workers", n)
    timed(case, "norbIPC pool_map", 200L,
          function() for (i in 1:200) ok_sum(pmap(xs, plus1, .pool = p), xs, "pool_map"))
    timed(case, "PSOCK parLapply", 200L,
          function() for (i in 1:200) ok_sum(parallel::parLapply(cl, xs, plus1), xs, "parLapply"))
  }
})

# --- start-up ------------------------------------------------------------------
# Before the big-data case: forking costs grow with the master's memory (its
# page tables are copied), and that case leaves a large heap behind.
startup_reps <- if (quick) 3L else 7L
for (w in worker_counts) {
  for (label in c("norbIPC pool_start", "norbIPC pool_start (fork)")) {
    attempt(paste(label, w), {
      up <- numeric()
      for (i in seq_len(startup_reps + 1L)) {
        t0 <- now(); p <- norbIPC::pool_start(w, fork = grepl("fork", label)); el <- now() - t0
        norbIPC::pool_stop(p)
        if (i > 1) up <- c(up, el)
      }
      rec$add(sprintf("startup, %d workers", w), label, up, w)
    })
  }
  attempt(paste("psock startup", w), {
    up <- numeric()
    for (i in seq_len(startup_reps)) {
      t0 <- now(); cl <- parallel::makePSOCKcluster(w); up <- c(up, now() - t0)
      parallel::stopCluster(cl)
    }
    rec$add(sprintf("startup, %d workers", w), "PSOCK makePSOCKcluster", up, w)
  })
  if (peer_available("mirai")) attempt(paste("mirai startup", w), {
    up <- numeric()
    for (i in seq_len(startup_reps)) {
      t0 <- now(); impls[["mirai_map"]]$setup(w); up <- c(up, now() - t0)
      mirai::daemons(0L)
    }
    rec$add(sprintf("startup, %d workers", w), "mirai daemons", up, w)
  })
}

# --- big data ------------------------------------------------------------------
# 100 MB: two double columns of 6.25 million rows. Every element reads the
# data frame. Each repetition gets a data frame of its own (one value
# changed outside the timing), so no implementation can reuse a copy sent
# before; "again" maps the very same data a second time.
n_rows <- if (quick) 1250000L else 6250000L
df0 <- data.frame(a = stats::runif(n_rows), b = stats::runif(n_rows))
big_f <- function(i, df) df$a[i] + nrow(df)
big_n <- 16L
big_case <- function(w) sprintf("%.0f MB data frame in ..., %d elements, %d workers",
                                as.numeric(utils::object.size(df0)) / 1e6, big_n, w)
big_impls <- impls[intersect(names(impls), c("norbIPC pool_map", "norbIPC pool_map (fork)",
                                             "PSOCK parLapply", "future_lapply"))]
big_impls[["PSOCK parLapply"]]$run <- function(cl, f, xs, df) parallel::parLapply(cl, xs, f, df = df)
if (!is.null(big_impls[["future_lapply"]]))
  big_impls[["future_lapply"]]$run <- function(s, f, xs, df) future.apply::future_lapply(xs, f, df = df)
big_impls[["norbIPC pool_map"]]$run <- function(s, f, xs, df) pmap(xs, f, df = df, .pool = s)
big_impls[["norbIPC pool_map (fork)"]]$run <- big_impls[["norbIPC pool_map"]]$run
for (label in names(big_impls)) {
  for (w in worker_counts) {
    im <- big_impls[[label]]
    attempt(sprintf("bigdata %s, %d workers", label, w), {
      s <- im$setup(w)
      on.exit(im$down(s))
      xs <- as.list(seq_len(big_n))
      expect <- vapply(xs, function(i) df0$a[i] + n_rows, 1)
      secs <- numeric()
      k <- min(reps, 5L)
      for (i in 0:k) {
        df <- df0
        df$b[1] <- i   # a data frame of its own, made outside the timing
        t0 <- now()
        out <- im$run(s, big_f, xs, df)
        el <- now() - t0
        check(isTRUE(all.equal(unlist(out), expect)), label)
        if (i > 0) secs <- c(secs, el)   # i = 0 warms up
      }
      rec$add(big_case(w), label, secs, big_n)
      if (startsWith(label, "norbIPC")) {
        again <- numeric()
        for (i in seq_len(k)) {
          t0 <- now(); im$run(s, big_f, xs, df); again <- c(again, now() - t0)
        }
        rec$add(big_case(w), paste(label, "again"), again, big_n)
      }
      rm(df)
      gc()
    })
  }
}
rm(df0)
gc()

# --- chunking ------------------------------------------------------------------
attempt("chunks", {
  p <- norbIPC::pool_start(4)
  on.exit(norbIPC::pool_stop(p))
  for (wl in workloads) {
    xs <- as.list(as.double(seq_len(wl$n)))
    timed(sprintf("chunking: %s, 4 workers", wl$label), "default (decreasing sizes)", wl$n,
          function() ok_sum(pmap(xs, wl$f, .pool = p), xs, "default chunks"))
    for (per in c(1, 2, 4, 8, 16, 64)) {
      size <- ceiling(wl$n / (per * 4))
      label <- sprintf("%g equal chunks per worker", per)
      timed(sprintf("chunking: %s, 4 workers", wl$label), label, wl$n,
            function() ok_sum(pmap(xs, wl$f, .pool = p, .chunk_size = size), xs, label))
    }
  }
})

rec$save()
