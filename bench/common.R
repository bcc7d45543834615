# Shared pieces of the benchmarks: settings, timing, repetitions, recording,
# the norbIPC worker pool, and the second process of the ping-pongs.
#
# Every benchmark script sources this file, measures, and writes one CSV to
# bench/results/ with one row per repetition:
#   benchmark, case, impl, rep, ops, seconds, us_per_op
# plus master_cpu_seconds. `ops` is what one repetition did (round trips,
# tasks, operations), `us_per_op` is seconds / ops in microseconds, and
# master_cpu_seconds the CPU time the measuring process spent meanwhile.

bench_dir <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  normalizePath(if (length(a)) dirname(sub("^--file=", "", a[1])) else "bench")
})
results_dir <- file.path(bench_dir, "results")
dir.create(results_dir, showWarnings = FALSE, recursive = TRUE)

quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)

# Attached as a user would: `norbIPC::f` in a loop costs a lookup per call
# (about 0.6 µs here), which the peers' one call per batch does not pay.
suppressPackageStartupMessages(library(norbIPC))

# Repetitions, and the time one repetition should take at least (seconds);
# a case's operation count per repetition is chosen from its warm-up so that
# a repetition lasts about that long.
settings <- if (quick) {
  list(reps = 3L, rep_time = 0.05, max_ops = 20000L, warmup = 1L, warmup_time = 0.2)
} else {
  list(reps = 7L, rep_time = 0.25, max_ops = 200000L, warmup = 3L, warmup_time = 0.5)
}

now <- function() as.numeric(Sys.time())

have_pkg <- function(p) suppressWarnings(requireNamespace(p, quietly = TRUE))

# Peers reported by deps.R: name -> installed (TRUE/FALSE).
peer_available <- function(p) {
  status <- file.path(results_dir, "peers.tsv")
  if (file.exists(status)) {
    rows <- strsplit(readLines(status), "\t")
    ok <- vapply(rows, function(r) r[2] != "NA", logical(1))
    names(ok) <- vapply(rows, `[`, "", 1)
    if (p %in% names(ok)) return(ok[[p]] && have_pkg(p))
  }
  have_pkg(p)
}

say <- function(...) {
  message(sprintf("[%s] %s", format(Sys.time(), "%H:%M:%S"), paste0(...)))
}

# ---------------------------------------------------------------------------
# Timing

# `batch(k)` performs k operations. The warm-up runs it with growing k until
# one call takes a tenth of the repetition time; the repetitions then run it
# `reps` times with the k that fills one repetition. Returns seconds per
# repetition and the k used.
measure <- function(batch, min_ops = 1L, max_ops = settings$max_ops,
                    reps = settings$reps, rep_time = settings$rep_time) {
  # Warm-up: first calls (connections, lazy loading, byte compilation in
  # this process and in the other one) for at least `warmup_time` seconds,
  # then growing batches until one takes a quarter of a repetition.
  t_warm <- now()
  i <- 0L
  while (i < settings$warmup || now() - t_warm < settings$warmup_time) {
    batch(1L)
    i <- i + 1L
  }
  k <- max(1L, min_ops)
  repeat {
    t0 <- now(); batch(k); el <- now() - t0
    if (el >= rep_time / 4 || k >= max_ops) break
    k <- min(max_ops, k * 2L)
  }
  k <- as.integer(min(max_ops, max(min_ops, ceiling(k * rep_time / max(el, 1e-6)))))
  cpu <- numeric(reps)
  secs <- vapply(seq_len(reps), function(i) {
    c0 <- cpu_now(); t0 <- now()
    batch(k)
    el <- now() - t0; cpu[i] <<- cpu_now() - c0
    el
  }, numeric(1))
  list(seconds = secs, ops = k, cpu = cpu)
}

# CPU time of this process (user + system), seconds.
cpu_now <- function() {
  p <- proc.time()
  p[["user.self"]] + p[["sys.self"]]
}

# Accumulated rows of one benchmark.
new_recorder <- function(benchmark) {
  rows <- list()
  add <- function(case, impl, seconds, ops, cpu = NA_real_) {
    rows[[length(rows) + 1L]] <<- data.frame(
      benchmark = benchmark, case = case, impl = impl,
      rep = seq_along(seconds), ops = ops, seconds = seconds,
      us_per_op = seconds / ops * 1e6, master_cpu_seconds = cpu,
      stringsAsFactors = FALSE)
    say(sprintf("%-28s %-34s median %10.2f us/op (%d ops x %d)",
                case, impl, median(seconds / ops * 1e6), as.integer(ops),
                length(seconds)))
  }
  save <- function() {
    df <- if (length(rows)) do.call(rbind, rows) else
      data.frame(benchmark = character(), case = character(),
                 impl = character(), rep = integer(), ops = integer(),
                 seconds = numeric(), us_per_op = numeric(),
                 master_cpu_seconds = numeric())
    path <- file.path(results_dir, paste0(benchmark, ".csv"))
    utils::write.csv(df, path, row.names = FALSE)
    say("wrote ", path)
    invisible(df)
  }
  list(add = add, save = save)
}

# Runs `expr` for one implementation; a failure is reported and the
# benchmark goes on with the next implementation (nothing is recorded for
# the failed one). `expr` runs as the body of a function of its own, so that
# its on.exit() clean-up runs also when it fails.
attempt <- function(label, expr) {
  run <- function() NULL
  body(run) <- substitute(expr)
  environment(run) <- parent.frame()
  tryCatch(run(), error = function(e) {
    say("FAILED ", label, ": ", conditionMessage(e))
    cat(sprintf("%s\t%s\n", label, gsub("[\t\n]", " ", conditionMessage(e))),
        file = file.path(results_dir, "failures.tsv"), append = TRUE)
    NULL
  })
}

# Fails loudly when a benchmark's answers are wrong: a fast wrong answer is
# not a result.
check <- function(ok, what) {
  if (!isTRUE(ok)) stop("wrong result: ", what)
}

# ---------------------------------------------------------------------------
# The norbIPC worker pool: a queue created by this process and `n` Rscript
# workers (bench/worker.R) that open it by name. The pool is ready when
# every worker has printed "ready".

bench_name <- local({
  n <- 0L
  function(prefix) {
    n <<- n + 1L
    sprintf("norbbench_%s_%d_%d", prefix, Sys.getpid(), n)
  }
})

rscript <- file.path(R.home("bin"), "Rscript")

start_pool <- function(n, shm_size = NULL, queue_length = NULL,
                       file_threshold = NULL, tmp_dir = NULL) {
  name <- bench_name("q")
  if (is.null(tmp_dir)) tmp_dir <- file.path(tempdir(), name)
  t0 <- now()
  q <- norbIPC::queue_create(name, tmp_dir, shm_size = shm_size,
                             queue_length = queue_length,
                             file_threshold = file_threshold)
  if (is.null(q)) stop("queue_create gave NULL for ", name)
  procs <- list()
  ok <- FALSE
  # A pool that does not come up leaves neither queue nor worker behind.
  on.exit(if (!ok) {
    for (p in procs) p$kill()
    norbIPC::queue_destroy(q)
    unlink(tmp_dir, recursive = TRUE)
  })
  procs <- lapply(seq_len(n), function(i) {
    processx::process$new(rscript,
                          c("--no-init-file", file.path(bench_dir, "worker.R"), name),
                          stdout = "|", stderr = "|",
                          env = c("current", R_LIBS = paste(.libPaths(), collapse = ":")),
                          cleanup = TRUE)
  })
  wait_ready(procs, "worker")
  ok <- TRUE
  list(q = q, procs = procs, name = name, tmp_dir = tmp_dir,
       startup = now() - t0)
}

# Reads each process's standard output until it has printed "ready"; a
# process that dies or takes more than `timeout` seconds fails the run.
wait_ready <- function(procs, what, timeout = 60) {
  deadline <- now() + timeout
  ready <- logical(length(procs))
  while (!all(ready)) {
    if (now() > deadline) stop(what, " processes not ready within ", timeout, " s")
    processx::poll(procs[!ready], 100L)
    for (i in which(!ready)) {
      lines <- procs[[i]]$read_output_lines()
      if ("ready" %in% lines) ready[i] <- TRUE
      else if (!procs[[i]]$is_alive()) {
        stop(what, " process exited: ",
             paste(procs[[i]]$read_all_error_lines(), collapse = "\n"))
      }
    }
  }
  invisible(TRUE)
}

# Tells every worker what to do with the following tasks: `f` is applied to
# each task's decoded data, and `codec` says how data travel:
#   "serial" - serialize() of an R object, both ways
#   "bytes"  - a RAW vector handed to `f` and returned as it is
set_work <- function(pool, f, codec) {
  norbIPC::queue_setEnvironment(pool$q, serialize(list(f = f, codec = codec), NULL))
}

stop_pool <- function(pool) {
  norbIPC::queue_shutdown(pool$q)
  for (p in pool$procs) {
    p$wait(5000)
    if (p$is_alive()) p$kill()
  }
  norbIPC::queue_destroy(pool$q)
  unlink(pool$tmp_dir, recursive = TRUE)
  invisible(TRUE)
}

# Encoders of the master side, matching the worker's codecs.
enc_serial <- function(x) serialize(x, NULL, xdr = FALSE)

# Enqueues every element of `xs` at once and collects all results, in the
# order of the inputs.
pool_map <- function(pool, xs, enc, dec) {
  q <- pool$q
  n <- length(xs)
  ids <- integer(n)
  for (i in seq_len(n)) ids[i] <- queue_enqueue(q, enc(xs[[i]]))
  base <- ids[1] - 1L
  out <- vector("list", n)
  for (i in seq_len(n)) {
    r <- queue_waitResult(q)
    out[[queue_getId(q, r) - base]] <- dec(queue_getResultData(q, r))
    queue_discardResult(q, r)
  }
  out
}

# One task through the queue and back.
pool_call <- function(pool, data) {
  q <- pool$q
  queue_enqueue(q, data)
  r <- queue_waitResult(q)
  out <- queue_getResultData(q, r)
  queue_discardResult(q, r)
  out
}

# ---------------------------------------------------------------------------
# mirai with one daemon, with and without its dispatcher: `body(label)` runs
# while the daemon is up; the daemon is stopped after each variant.

with_mirai_daemon <- function(body) {
  if (!peer_available("mirai")) return(invisible(NULL))
  one <- function(disp, label) {
    mirai::daemons(1L, dispatcher = disp)
    on.exit(mirai::daemons(0L))
    body(label)
  }
  for (disp in c(TRUE, FALSE)) {
    label <- if (disp) "mirai" else "mirai (no dispatcher)"
    attempt(label, one(disp, label))
  }
  invisible(NULL)
}

# ---------------------------------------------------------------------------
# Second process of a ping-pong (bench/partner.R): started with its
# arguments, ready when it has printed "ready", killed at the end (it loops
# until then).

start_partner <- function(args) {
  p <- processx::process$new(rscript,
                             c("--no-init-file", file.path(bench_dir, "partner.R"), args),
                             stdout = "|", stderr = "|", wd = tempdir(),
                             env = c("current", R_LIBS = paste(.libPaths(), collapse = ":")),
                             cleanup = TRUE)
  wait_ready(list(p), "partner")
  p
}

stop_partner <- function(p) {
  if (p$is_alive()) p$kill()
  invisible(TRUE)
}

# ---------------------------------------------------------------------------
# Calibrated work

# A task of a given length: a counted loop whose length is fixed here, inlined into
# the function body so that the function carries no environment of its own.
make_work <- function(iters) {
  f <- eval(bquote(function(x) {
    s <- 0
    for (i in seq_len(.(iters))) s <- s + i
    x + 1
  }))
  environment(f) <- globalenv()
  f
}
calibrate_work <- function(target = 10e-6) {
  iters <- 200L
  repeat {
    f <- compiler::cmpfun(make_work(iters))
    for (i in 1:100) f(i)
    t0 <- now(); for (i in 1:2000) f(i); per <- (now() - t0) / 2000
    if (abs(per - target) / target < 0.1) break
    iters <- max(1L, as.integer(round(iters * target / per)))
  }
  list(iters = iters, per_call = per)
}

# Runs `run()` once to warm up, then `k` timed repetitions (only one when
# the first took more than `slow` seconds: a slow peer); records their wall
# and CPU seconds in the recorder `rec`.
time_reps <- function(rec, case, impl, ops, run, k, slow = Inf) {
  run()
  secs <- cpu <- numeric()
  for (i in seq_len(k)) {
    c0 <- cpu_now(); t0 <- now()
    run()
    secs <- c(secs, now() - t0); cpu <- c(cpu, cpu_now() - c0)
    if (i == 1 && secs[1] > slow) break
  }
  rec$add(case, impl, secs, ops, cpu)
}
