# The worker processes of the shared-memory pool (engine_shm.R): the
# queue and the semaphore they serve, their start (Rscript or fork), the
# wait until they are ready, their liveness and replacement, their end,
# and the removal of what the pools of ended sessions left.

# Makes the pool's task queue, spill directory and ready semaphore under a
# fresh name: this process's id, its start time and a count (what
# .pool_remove_stale reads), then a random part, so that no other user can
# take the names ahead. A name that is
# taken anyway is skipped; a queue that cannot be made for another reason
# (queue_create warns why) ends the start.
.pool_new_queue <- function(pool, opts) {
  for (attempt in 1:20) {
    .pools$counter <- .pools$counter + 1L
    name <- sprintf("norbpool_%.0f_%.0f_%d_%s", pool$self[1], pool$self[2], .pools$counter,
                    .name_token())
    # Named after the pool, so that the stale sweep knows it from the name
    # in the queue's record.
    pool$dir <- file.path(tempdir(), name)
    failed <- FALSE
    q <- withCallingHandlers(
      queue_create(name, pool$dir, shm_size = opts$shm_size %||% 16777216,
                   queue_length = opts$queue_length %||% 256L),
      warning = function(w) failed <<- TRUE)
    if (failed) break
    if (is.null(q)) {
      unlink(pool$dir, recursive = TRUE)
      next
    }
    ready_name <- paste0(name, "_ready")
    ready <- tryCatch(sem_create(ready_name, 0L), error = function(e) {
      queue_destroy(q)
      if (file.exists(file.path("/dev/shm", paste0("sem.", ready_name)))) return(NULL)
      unlink(pool$dir, recursive = TRUE)
      stop(e)
    })
    if (is.null(ready)) next
    pool$name <- name
    pool$q <- q
    # The workers' TMPDIR: what they leave there goes with the pool.
    pool$tmp <- file.path(pool$dir, "tmp")
    dir.create(pool$tmp, mode = "0700")
    pool$ready_name <- ready_name
    pool$ready <- ready
    return(invisible(pool))
  }
  unlink(pool$dir, recursive = TRUE)
  stop("pool_start: could not create the task queue ", name)
}

# Removes what pools of ended masters left (a master killed with SIGKILL
# cannot clean up): their queues, ready semaphores and the message queues
# of their clusters in /dev/shm, named
# norbpool_<pid>_<start time>_<n> after the master, the spill directory that
# a queue's record names (with what the workers left in it), and the
# shared-data segments of ended processes (workers' among them). A name
# whose process id is in use again, by a process started at another time,
# is an ended master's too.
.pool_remove_stale <- function() {
  pattern <- "^(sem\\.)?(norbpool_([0-9]{1,7})_([0-9]{1,19})_[0-9]+(_[0-9a-f]+)?)(\\(.*\\)|_ready|_status|_cl[0-9]+_[0-9]+|_sessions(_[0-9]+_[A-Za-z0-9._-]{1,64})?)$"
  entries <- list.files("/dev/shm", pattern = pattern)
  owner <- sub(pattern, "\\2", entries)
  names <- unique(owner)
  parts <- regmatches(names, regexec("^norbpool_([0-9]+)_([0-9]+)_", names))
  pids <- as.integer(vapply(parts, `[`, "", 2L))
  starts <- as.numeric(vapply(parts, `[`, "", 3L))
  dead <- !.Call(C_pool_processes_alive, pids, starts)
  for (name in names[dead]) .pool_remove_left(name, entries[owner == name])
  .share_remove_stale()
  invisible(sum(dead))
}

# Removes what the pool `name` of an ended master left; `entries` are its
# names in /dev/shm.
.pool_remove_left <- function(name, entries) {
  found <- .Call(C_pool_remove_abandoned, name)
  # The queue's own record says its master runs: nothing goes.
  if (found[1L] == "served") return(invisible(FALSE))
  dir <- found[2L]
  # Only a directory named after the pool (unlink() removes a link, not
  # what it points to).
  if (nzchar(dir) && basename(dir) == name && dir.exists(dir)) unlink(dir, recursive = TRUE)
  # The ready semaphore, the clusters' message queues, and what a queue cut
  # short in its making left.
  left <- file.path("/dev/shm", entries)
  left <- left[file.exists(left)]
  if (length(left)) suppressWarnings(file.remove(left))
  invisible(TRUE)
}

# Starts one worker and returns its record: process id and start time.
# A full collection before the pool forks workers, while nanonext (mirai's
# transport) is loaded: a fork starts then with none of this session's
# garbage, whose finalizers its own collections would run, and nanonext's
# abort a forked process (its library refuses to run after a fork). The
# live objects a fork inherits stay alive there, and it ends without R's
# exit finalizers. Without nanonext the collection is not paid: it costs
# tens of milliseconds with a large heap.
.pool_before_forks <- function(pool) {
  if (pool$fork && isNamespaceLoaded("nanonext")) invisible(gc(verbose = FALSE))
}

.pool_spawn <- function(pool) {
  self <- pool$self
  if (pool$fork) return(.pool_fork(pool))
  code <- sprintf("norbIPC:::.pool_worker_main('%s', %.0f, %.0f)",
                  pool$name, self[1], self[2])
  env <- c(paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
           "R_DEFAULT_PACKAGES=datasets,utils,grDevices,graphics,stats",
           paste0("TMPDIR=", pool$tmp))
  w <- .Call(C_pool_spawn, file.path(R.home("bin"), "Rscript"),
             c("--no-init-file", "--no-save", "-e", code), env, pool$log)
  list(pid = as.integer(w[1]), start = w[2])
}

# Forks one worker. The pool reaps it itself and it never goes through R's
# exit (.pool_fork_main): no SIGCHLD handler (parallel's, processx's) and no
# list of children but the pool's own is involved.
.pool_fork <- function(pool) {
  name <- pool$name
  self <- pool$self
  tmp <- pool$tmp
  w <- .Call(C_pool_fork, function() .pool_fork_main(name, self, tmp), pool$log)
  list(pid = as.integer(w[1]), start = w[2])
}

# Waits until `n` more workers have said they are ready.
.pool_wait_ready <- function(pool, n, timeout) {
  call <- sys.call()
  got <- 0L
  look <- function() {
    while (got < n && sem_waitTry(pool$ready)) got <<- got + 1L
    if (got >= n) TRUE
  }
  pause <- function(left) {
    if (!any(.pool_alive(pool)))
      stop(simpleError(paste0("pool_start: the workers ended before they were ready",
                              if (!is.null(pool$log)) paste0(" (see ", pool$log, ")")), call))
    Sys.sleep(0.001)
  }
  if (is.null(.wait_until(look, timeout, pause)))
    stop("pool_start: only ", got, " of ", n, " workers were ready within ", timeout, " s")
  invisible(TRUE)
}

# Liveness of each worker (reaps those that ended).
.pool_alive <- function(pool) {
  if (!length(pool$workers)) return(logical())
  pids <- vapply(pool$workers, function(w) w$pid, 1)
  starts <- vapply(pool$workers, function(w) w$start, 1)
  !.Call(C_pool_reap_children, as.integer(pids), starts)
}

.pool_kill <- function(pool, w) {
  # Someone else may have reaped a forked worker: its id may be another
  # process's by now.
  if (!.Call(C_pool_processes_alive, as.integer(w$pid), w$start)) return(invisible())
  # With its process group: what its tasks started (system(), ...) goes too.
  .Call(C_pool_kill_workers, as.integer(w$pid), w$start)
  for (i in 1:200) {
    if (.Call(C_pool_reap_children, as.integer(w$pid), w$start)) break
    Sys.sleep(0.005)
  }
}

# Fails the tasks whose holder died and starts replacements for dead
# workers. Returns the keys of the failed tasks' entries.
.pool_check_workers <- function(pool) {
  if (!is.null(.subset2(pool, "attached")) || !is.null(.subset2(pool, "sessions"))) .named_check(pool)
  reaped <- .Call(C_pool_reap, .subset2(pool, "q"))
  if (length(reaped[[1L]])) pool$took <- .subset2(pool, "took") + 1
  keys <- character()
  for (i in seq_along(reaped[[1L]])) {
    key <- as.character(reaped[[1L]][i])
    if (length(.store_present(pool$discard, key))) {
      .store_drop(pool$discard, key)
      next
    }
    # A note: the element of a chunk that passed its time-out when the
    # worker, stuck, killed itself (see src/pool/worker_loop.cpp).
    .store_put(pool$store, key, list(ok = FALSE, died = TRUE, pid = reaped[[2L]][i],
                                     note = reaped[[3L]][i],
                                     condition = .worker_died(reaped[[2L]][i])))
    keys <- c(keys, key)
  }
  alive <- .pool_alive(pool)
  if (length(alive) && !all(alive) && !isTRUE(pool$stopped)) {
    .pool_before_forks(pool)
    for (i in which(!alive)) pool$workers[[i]] <- .pool_spawn(pool)
  }
  keys
}

# The log's path, made absolute; it is opened once here so that a file that
# cannot be appended to is an error of pool_start(). The workers open it for
# appending themselves.
.pool_log_try <- function(log) {
  tryCatch(.Call(C_pool_log_open, log),
           error = function(e) stop("pool_start: ", conditionMessage(e), " (", log, ")", call. = FALSE))
}

.pool_check_log <- function(log) {
  if (is.null(log)) return(NULL)
  if (!is.character(log) || length(log) != 1L || is.na(log) || !nzchar(log))
    stop("pool_start: 'log' must be a file name", call. = FALSE)
  log <- normalizePath(path.expand(log), mustWork = FALSE)
  .pool_log_try(log)
  log
}
