# Tiny-task throughput: many tasks submitted at once to 2 and 4 workers.
# Workloads: x + 1, and a loop calibrated to about 10 microseconds per task
# in this process. Worker start-up is timed apart from the work: "startup"
# is the time from nothing to a pool whose every worker is ready to take
# tasks (mclapply forks inside each call, so it has none).
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))
rec <- new_recorder("throughput")

n_tiny <- if (quick) 1000L else 10000L
n_work <- if (quick) 200L else 2000L
worker_counts <- c(2L, 4L)
startup_reps <- if (quick) 1L else 3L

cal <- calibrate_work()
say(sprintf("10 us task: %d loop iterations (%.2f us per call here)",
            cal$iters, cal$per_call * 1e6))
writeLines(sprintf("work_iterations\t%d\nwork_us\t%.2f", cal$iters, cal$per_call * 1e6),
           file.path(results_dir, "throughput_work.tsv"))

workloads <- list(
  list(label = sprintf("%d x (x + 1)", n_tiny), n = n_tiny,
       f = function(x) x + 1),
  list(label = sprintf("%d x ~10us", n_work), n = n_work,
       f = make_work(cal$iters)))
environment(workloads[[1]]$f) <- globalenv()

# An implementation: `setup(w)` starts w workers and returns a state,
# `run(state, f, xs)` returns the list of f(x) over xs, `teardown(state)`.
impls <- list()
add_impl <- function(label, setup, run, teardown = function(s) NULL,
                     needs = character()) {
  if (all(vapply(needs, peer_available, logical(1))))
    impls[[label]] <<- list(setup = setup, run = run, teardown = teardown)
  else say("skipped ", label, ": ", paste(needs, collapse = ", "), " not installed")
}

# mclapply forks the master for its workers, so it runs first, while the
# master has loaded nothing of the other implementations.
add_impl("mclapply (prescheduled)", function(w) w,
         function(w, f, xs) parallel::mclapply(xs, f, mc.cores = w))
add_impl("mclapply (not prescheduled)", function(w) w,
         function(w, f, xs) parallel::mclapply(xs, f, mc.cores = w, mc.preschedule = FALSE))

norb_setup <- function(w) {
  # Every task of a batch is enqueued before the first result is collected,
  # so the queue has a slot for each task plus one for the environment.
  start_pool(w, queue_length = n_tiny + 16L, shm_size = 256L * 1024L^2)
}
add_impl("norbIPC (serialize)", norb_setup, function(pool, f, xs) {
  set_work(pool, f, "serial")
  pool_map(pool, xs, enc_serial, unserialize)
}, stop_pool)

mirai_setup <- function(dispatcher) function(w) {
  mirai::daemons(w, dispatcher = dispatcher)
  deadline <- now() + 60
  while (mirai::status()$connections < w) {
    if (now() > deadline) stop("mirai daemons did not connect")
    Sys.sleep(0.001)
  }
  w
}
mirai_run <- function(s, f, xs) mirai::mirai_map(xs, f)[]
mirai_down <- function(s) mirai::daemons(0L)
add_impl("mirai", mirai_setup(TRUE), mirai_run, mirai_down, "mirai")
add_impl("mirai (no dispatcher)", mirai_setup(FALSE), mirai_run, mirai_down, "mirai")

psock_setup <- function(w) parallel::makePSOCKcluster(w)
add_impl("PSOCK parLapply", psock_setup,
         function(cl, f, xs) parallel::parLapply(cl, xs, f), parallel::stopCluster)
add_impl("PSOCK clusterApplyLB", psock_setup,
         function(cl, f, xs) parallel::clusterApplyLB(cl, xs, f), parallel::stopCluster)


add_impl("future.apply multisession", function(w) {
  future::plan(future::multisession, workers = w)
  # Workers may be launched lazily: one trivial call makes sure all run.
  future.apply::future_lapply(seq_len(w), identity)
  w
}, function(w, f, xs) future.apply::future_lapply(xs, f),
function(w) future::plan(future::sequential), c("future", "future.apply"))

for (label in names(impls)) {
  for (w in worker_counts) {
    im <- impls[[label]]
    attempt(sprintf("%s, %d workers", label, w), {
      forks <- startsWith(label, "mclapply")
      ups <- numeric()
      t0 <- now(); s <- im$setup(w); ups <- c(ups, now() - t0)
      on.exit(im$teardown(s))
      for (wl in workloads) {
        xs <- as.list(as.double(seq_len(wl$n)))
        run <- function(xs) {
          out <- im$run(s, wl$f, xs)
          check(length(out) == length(xs) && sum(unlist(out)) == sum(unlist(xs)) + length(xs),
                paste(label, wl$label))
        }
        run(xs[seq_len(max(w, wl$n %/% 10L))])  # warm-up
        secs <- cpu <- numeric()
        timed <- function() {
          c0 <- cpu_now(); t0 <- now()
          run(xs)
          secs <<- c(secs, now() - t0); cpu <<- c(cpu, cpu_now() - c0)
        }
        timed()
        # A slow implementation gets fewer repetitions, never fewer tasks.
        reps <- if (secs[1] > 20 || (quick && secs[1] > 2)) 1L else if (secs[1] > 4) 3L else settings$reps
        for (i in seq_len(reps - 1L)) timed()
        rec$add(sprintf("%s, %d workers", wl$label, w), label, secs, wl$n, cpu)
      }
      im$teardown(s)
      on.exit()  # torn down; the start-up samples below tear down their own
      if (!forks) {
        for (i in seq_len(startup_reps - 1L)) {
          t0 <- now(); s <- im$setup(w); ups <- c(ups, now() - t0)
          im$teardown(s)
        }
        rec$add(sprintf("startup, %d workers", w), label, ups, w)
      }
    })
  }
}

rec$save()
