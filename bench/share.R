# Large read-only data for every worker: a 1 GB double matrix made
# available to 8 workers, then colSums over blocks of its columns, one task
# per block. norbIPC shares it once (share() + pool_map); the peers copy it
# into every worker (clusterExport + parLapply, mirai::everywhere +
# mirai_map, future_lapply with the matrix as a global) or fork
# (mclapply, copy-on-write: the floor).
#
# Timed: the whole job, from the matrix in the master to the last block's
# sums there (workers are started, and counted in the baseline, before).
# Memory added: the sum of the proportional set sizes (Pss in
# /proc/PID/smaps_rollup) of the master and all its descendants, sampled
# every 50 ms while the job runs by a separate process; the figure is the
# peak minus the sum just before the job. Peers run one after another, each
# one's workers stopped before the next starts.
#
# Also measured: what common operations on a shared matrix cost in a worker
# (share_ops.csv; the table of ?share).
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

n_workers <- 8L
rows <- 16384L
cols <- if (quick) 512L else 8192L          # 1 GiB full, 64 MiB quick
n_blocks <- cols %/% 32L                 # blocks of 32 columns (4 MB)
reps <- if (quick) 1L else 2L

say(sprintf("matrix %d x %d (%.0f MB), %d workers, %d blocks", rows, cols, rows * cols * 8 / 2^20,
            n_workers, n_blocks))
set.seed(1)
m <- matrix(runif(rows * cols), rows)
expected <- colSums(m)
blocks <- split(seq_len(cols), cut(seq_len(cols), n_blocks, labels = FALSE))
names(blocks) <- NULL
block_sums <- function(j, x) colSums(x[, j, drop = FALSE])
environment(block_sums) <- globalenv()
# For the peers that place the matrix as `x` in each worker's global
# environment.
on_global_x <- function(j) block_sums(j, x)
environment(on_global_x) <- globalenv()

# ---------------------------------------------------------------------------
# Memory of the process tree (bench/pss.R) and its sampler (bench/sampler.R)

source(file.path(bench_dir, "pss.R"))

# The sampler: a separate R process (a child, left out of its own sums)
# that records the peak of this tree's Pss until its stop file appears.
start_sampler <- function() {
  dir <- tempfile("sampler_")
  dir.create(dir)
  p <- processx::process$new(rscript, c("--no-init-file", file.path(bench_dir, "sampler.R"),
                                        Sys.getpid(), dir),
                             stdout = "|", stderr = "|", cleanup = TRUE)
  wait_ready(list(p), "sampler")
  list(p = p, dir = dir)
}

stop_sampler <- function(s) {
  file.create(file.path(s$dir, "stop"))
  s$p$wait(60000)
  if (s$p$is_alive()) s$p$kill()
  out <- file.path(s$dir, "peak")
  if (!file.exists(out)) stop("the memory sampler ended without a figure: ",
                              paste(s$p$read_all_error_lines(), collapse = " "))
  peak <- as.numeric(readLines(out))
  unlink(s$dir, recursive = TRUE)
  peak
}

# ---------------------------------------------------------------------------
# One implementation: `setup()` starts its workers (not timed), `job(e,
# data, blocks)` does the whole job and returns the column sums,
# `teardown()` stops the workers.

results <- list()
record <- function(impl, seconds, added, after_added, cpu, shmem, anon) {
  results[[length(results) + 1L]] <<- data.frame(
    benchmark = "share", case = sprintf("colSums over %d blocks, %d workers", n_blocks, n_workers),
    impl = impl, rep = seq_along(seconds), ops = 1L, seconds = seconds, us_per_op = seconds * 1e6,
    master_cpu_seconds = cpu, mem_added_mb = added, mem_after_mb = after_added,
    mem_after_shmem_mb = shmem, mem_after_anon_mb = anon,
    matrix_mb = rows * cols * 8 / 2^20, stringsAsFactors = FALSE)
  say(sprintf("%-34s median %7.2f s   peak memory added %8.0f MB (after %8.0f MB: shared %0.f, anonymous %0.f)",
              impl, median(seconds), median(added), median(after_added), median(shmem), median(anon)))
}

# Each repetition starts fresh workers and warms them up with the same job
# on a smaller matrix of the same block shape (first calls: loading, byte
# compilation, connections; and the R heap each worker grows to for the
# block copies that x[, j] makes, which every implementation pays alike),
# then measures the job on the large matrix. The warm-up matrix is 64 MB
# (16 MB in quick mode, a quarter of the measured one).
warm_cols <- if (quick) 128L else 512L
small <- matrix(runif(rows * warm_cols), rows)
small_blocks <- split(seq_len(warm_cols), rep(seq_len(warm_cols %/% 32L), each = 32L))
names(small_blocks) <- NULL
small_expected <- colSums(small)

# `--only=TEXT` runs only the implementations whose label contains TEXT.
only <- sub("^--only=", "", grep("^--only=", commandArgs(trailingOnly = TRUE), value = TRUE))

run_impl <- function(impl, setup, job, teardown) {
  if (length(only) && !grepl(only[1], impl, fixed = TRUE)) return(invisible(NULL))
  attempt(impl, {
    secs <- added <- after <- cpu <- shmem <- anon <- numeric(reps)
    for (r in seq_len(reps)) {
      env <- setup()
      on.exit(teardown(env))
      check(isTRUE(all.equal(unlist(job(env, small, small_blocks)), small_expected)), paste(impl, "warm-up"))
      invisible(gc())
      Sys.sleep(0.5)
      base <- family_pss_parts_mb()
      s <- start_sampler()
      c0 <- cpu_now(); t0 <- now()
      out <- job(env, m, blocks)
      secs[r] <- now() - t0; cpu[r] <- cpu_now() - c0
      now_parts <- family_pss_parts_mb(exclude = s$p$get_pid()) - base
      after[r] <- now_parts[["pss"]]
      shmem[r] <- now_parts[["shmem"]]
      anon[r] <- now_parts[["anon"]]
      added[r] <- stop_sampler(s) - base[["pss"]]
      check(isTRUE(all.equal(unlist(out), expected)), paste(impl, "column sums"))
      rm(out)
      teardown(env)
      on.exit()
    }
    record(impl, secs, added, after, cpu, shmem, anon)
  })
}

# norbIPC: the matrix shared once, the reference passed in pool_map's `...`.
if (exists("pool_map", envir = asNamespace("norbIPC"), inherits = FALSE)) {
  run_impl("norbIPC share + pool_map",
    setup = function() {
      e <- new.env()
      e$pool <- norbIPC::pool_start(n_workers)
      e
    },
    job = function(e, data, blocks) {
      e$s <- share(data)
      norbIPC::pool_map(blocks, block_sums, x = e$s, .pool = e$pool)
    },
    teardown = function(e) norbIPC::pool_stop(e$pool))
}

run_impl("parallel clusterExport + parLapply",
  setup = function() {
    e <- new.env()
    e$cl <- parallel::makePSOCKcluster(n_workers)
    e
  },
  job = function(e, data, blocks) {
    x <- data
    parallel::clusterExport(e$cl, c("x", "block_sums"), envir = environment())
    parallel::parLapply(e$cl, blocks, on_global_x)
  },
  teardown = function(e) parallel::stopCluster(e$cl))

if (peer_available("mirai")) {
  run_impl("mirai everywhere + mirai_map",
    setup = function() {
      mirai::daemons(n_workers)
      e <- new.env()
      e
    },
    job = function(e, data, blocks) {
      ev <- mirai::everywhere({}, x = data)
      invisible(ev[])   # every daemon has its copy before the map starts
      mirai::mirai_map(blocks, on_global_x, block_sums = block_sums)[]
    },
    teardown = function(e) mirai::daemons(0L))
}

if (peer_available("future") && peer_available("future.apply")) {
  run_impl("future_lapply (multisession)",
    setup = function() {
      e <- new.env()
      e$old <- options(future.globals.maxSize = Inf)
      future::plan(future::multisession, workers = n_workers)
      e
    },
    job = function(e, data, blocks) {
      # The matrix as the global x of a function of the global environment,
      # as at top level.
      future.apply::future_lapply(blocks, on_global_x,
                                  future.globals = list(x = data, block_sums = block_sums))
    },
    teardown = function(e) {
      future::plan(future::sequential)
      options(e$old)
    })
}

run_impl("parallel mclapply (fork)",
  setup = function() new.env(),
  job = function(e, data, blocks) parallel::mclapply(blocks, function(j) block_sums(j, data), mc.cores = n_workers),
  teardown = function(e) NULL)

df <- do.call(rbind, results)
utils::write.csv(df, file.path(results_dir, "share.csv"), row.names = FALSE)
say("wrote ", file.path(results_dir, "share.csv"))

# ---------------------------------------------------------------------------
# What common operations cost on a shared matrix in a worker: anonymous
# memory added (the worker's own pages, beyond the shared ones), the size
# of the result, whether the shared vector was changed (then it travels in
# full) and its size afterwards as norbIPC's transports send it (through an
# object message; serialize() always writes the data).

ops_rows <- if (quick) 2500L else 10000L
s_ops <- share(matrix(runif(ops_rows * 1000), ops_rows))
# The reference the worker starts from, as an object message carries it.
ops_ref <- local({
  name <- unique_name("bench_ops")
  q <- mq_create(name, 1, 4096)
  on.exit(mq_destroy(name))
  mq_sendObject(q, s_ops)
  mq_receive(q)
})
ops <- callr::r(function(ref, data_bytes) {
  suppressPackageStartupMessages(library(norbIPC))
  # One message holds the data in full, for a vector that was changed.
  q_name <- unique_name("bench_ops")
  q <- mq_create(q_name, 1, data_bytes + 65536)
  on.exit(mq_destroy(q_name))
  sent_bytes <- function(x) {
    mq_sendObject(q, x)
    length(mq_receive(q))
  }
  anon_mb <- function() {
    l <- readLines("/proc/self/smaps_rollup")
    as.numeric(sub("^\\S+\\s+(\\d+).*", "\\1", grep("^Anonymous:", l, value = TRUE))) / 1024
  }
  cases <- list(
    "x[]" = quote(x[]), "x[, 1:10]" = quote(x[, 1:10]), "x[1:100, ]" = quote(x[1:100, ]),
    "x[x > 0.99]" = quote(x[x > 0.99]), "sum(x)" = quote(sum(x)), "mean(x)" = quote(mean(x)),
    "range(x)" = quote(range(x)), "max(x)" = quote(max(x)), "colSums(x)" = quote(colSums(x)),
    "rowSums(x)" = quote(rowSums(x)), "x %*% v" = quote(x %*% rep(1, ncol(x))),
    "x > 0" = quote(x > 0), "x * 2" = quote(x * 2), "log(x)" = quote(log(x)),
    "y <- x; y[1] <- 0" = quote({ y <- x; y[1] <- 0; y }),
    "x[1] <- 0" = quote({ x[1] <- 0; NULL }),
    "mq_sendObject(q, x)" = quote({ mq_sendObject(q, x); mq_receive(q) }),
    "serialize(x, NULL)" = quote(serialize(x, NULL)))
  out <- list()
  for (nm in names(cases)) {
    x <- unserialize(ref)
    invisible(sum(x)); invisible(gc())
    a0 <- anon_mb()
    r <- eval(cases[[nm]])
    a1 <- anon_mb()
    out[[nm]] <- data.frame(operation = nm, shared_mb = round(length(x) * 8 / 2^20, 1),
                            memory_added_mb = round(a1 - a0, 1),
                            result_mb = round(as.numeric(utils::object.size(r)) / 2^20, 1),
                            x_changed = norbIPC:::.share_info(x)$changed,
                            x_sent_bytes = sent_bytes(x))
    rm(r, x)
    if (exists("y", inherits = FALSE)) rm(y)
  }
  do.call(rbind, out)
}, list(ops_ref, 8 * length(s_ops)), libpath = .libPaths())
rm(s_ops, ops_ref); invisible(gc())
print(ops, row.names = FALSE)
utils::write.csv(ops, file.path(results_dir, "share_ops.csv"), row.names = FALSE)
say("wrote ", file.path(results_dir, "share_ops.csv"))
