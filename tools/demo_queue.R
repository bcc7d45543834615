# Parallel bootstrap through the shared-memory task queue.
#
# The master (this process) starts worker R processes with Rscript, shares
# the data set and the statistic with them once as the queue's environment,
# enqueues one task per block of bootstrap replicates, collects the results,
# and prints a confidence interval with the time it took. At the end it shuts
# the queue down, waits for the workers to end, destroys the queue and
# removes its temporary directory.
#
#   Rscript tools/demo_queue.R [workers] [tasks]

local({
  lib <- file.path(getwd(), ".lib")
  if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
})
suppressPackageStartupMessages(library(norbIPC))

args <- suppressWarnings(as.integer(commandArgs(trailingOnly = TRUE)))
# Cores this process may run on (the affinity mask, which a container or
# taskset may narrow), at most four workers by default.
usable_cores <- function() {
  a <- tryCatch(parallel::mcaffinity(), error = function(e) NULL)
  if (length(a)) length(a) else max(1L, parallel::detectCores(), na.rm = TRUE)
}
n_workers <- if (length(args) >= 1 && !is.na(args[1])) max(1L, args[1]) else min(4L, usable_cores())
n_tasks <- if (length(args) >= 2 && !is.na(args[2])) max(1L, args[2]) else 48L
reps_per_task <- 50L

# A regression whose slope we want a bootstrap interval for.
set.seed(2024)
n_obs <- 4000L
x <- rnorm(n_obs)
z <- runif(n_obs)
y <- 1.5 + 0.8 * x - 0.3 * z + rt(n_obs, df = 3) * (1 + abs(x))
design <- cbind(1, x, z)

# The statistic travels to every worker once, with the data in its closure.
make_statistic <- function(X, y) {
  force(X)
  force(y)
  function(task) {
    set.seed(task$seed)
    vapply(seq_len(task$reps), function(r) {
      i <- sample.int(nrow(X), replace = TRUE)
      fit <- lm(y[i] ~ X[i, -1])
      unname(coef(fit)[2])
    }, numeric(1))
  }
}
statistic <- make_statistic(design, y)

name <- sprintf("norbIPC_demo_%d", Sys.getpid())
tmp_dir <- tempfile("norbIPC_demo_")
q <- queue_create(name, tmp_dir)
if (is.null(q)) stop("could not create the task queue ", name)
workers <- list()

cleanup <- function() {
  if (!is.null(q)) {
    queue_shutdown(q)
    for (p in workers) {
      p$wait(10000)
      if (p$is_alive()) p$kill()
    }
    queue_destroy(q)
  }
  unlink(tmp_dir, recursive = TRUE)
}

run <- function() {
  rscript <- file.path(R.home("bin"), "Rscript")
  lib_env <- c("current", R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  started <- Sys.time()
  workers <<- lapply(seq_len(n_workers), function(i) {
    processx::process$new(rscript, c("--vanilla", "-e",
                                     sprintf("cat(norbIPC::queue_worker('%s'))", name)),
                          env = lib_env, stdout = "|", stderr = "|")
  })
  queue_setEnvironment(q, serialize(statistic, NULL))
  seeds <- 1000L + seq_len(n_tasks)
  ids <- vapply(seeds, function(s) {
    queue_enqueue(q, serialize(list(seed = s, reps = reps_per_task), NULL))
  }, integer(1))
  results <- vector("list", n_tasks)
  pending <- n_tasks
  while (pending > 0) {
    res <- queue_checkResult(q)
    if (is.null(res)) {
      if (!any(vapply(workers, function(p) p$is_alive(), logical(1)))) {
        stop("every worker has ended before all results came back")
      }
      Sys.sleep(0.002)
      next
    }
    value <- unserialize(queue_getResultData(q, res))
    k <- match(queue_getId(q, res), ids)
    queue_discardResult(q, res)
    if (inherits(value, "error")) stop("a task failed: ", conditionMessage(value))
    results[[k]] <- value
    pending <- pending - 1L
  }
  elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))

  # The first block again, here, as a check of what the workers computed.
  one <- system.time(check <- statistic(list(seed = seeds[1], reps = reps_per_task)))[["elapsed"]]
  stopifnot(identical(check, results[[1]]))

  slopes <- unlist(results)
  ci <- quantile(slopes, c(0.025, 0.975))
  queue_shutdown(q)
  done <- vapply(workers, function(p) {
    p$wait(10000)
    as.integer(p$read_all_output())
  }, integer(1))

  cat(sprintf("Bootstrap of the slope of y on x: %d replicates in %d tasks\n",
              length(slopes), n_tasks))
  cat(sprintf("  estimate %.4f, 95%% interval [%.4f, %.4f]\n",
              unname(coef(lm(y ~ x + z))[2]), ci[[1]], ci[[2]]))
  cat(sprintf("  %d %s took %.2f s (start-up included); one task alone takes %.3f s,\n",
              n_workers, if (n_workers == 1L) "worker" else "workers", elapsed, one))
  cat(sprintf("  so all %d tasks in one process would take about %.2f s\n",
              n_tasks, one * n_tasks))
  cat(sprintf("  tasks per worker: %s\n", paste(done, collapse = ", ")))
}

tryCatch(run(), finally = cleanup())
left <- file.exists(file.path("/dev/shm", c(paste0(name, "(Shm)"), paste0(name, "(MtxLock)"))))
cat(sprintf("Cleaned up: queue destroyed%s, workers ended, temporary directory %s.\n",
            if (any(left)) " (but some of its objects are still there)" else "",
            if (dir.exists(tmp_dir)) "still there" else "removed"))
