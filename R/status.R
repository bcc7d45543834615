# What a session knows of its pools: each pool's workers (pool_status),
# the pools it started (pool_list), and the default pool (pool_default).
#
# A pool's status record (native, pool/status.h) is a small shared-memory
# object beside its queue: every worker keeps its slot there (process id,
# idle or busy, elements run, resident memory of its own), and counters
# there count the elements of a running map as workers finish them (for
# the progress bar) and the workers of a round of pool_eval().

#' The workers of a pool
#'
#' One row per worker of the pool, in the pool's order of workers:
#' `pid` (its process id), `state` (`"idle"`, `"busy"` while it runs a task
#' or serves a [pool_cluster()] node, `"waiting"` while a worker of a pool
#' under the [cpu_budget()] waits for a token to run its task, `"starting"` until a new worker is
#' ready), `elements` (the elements of maps and the standalone tasks, such
#' as futures, it has run) and `rss` (its resident memory of its own in
#' bytes: the pages only it holds, not counting the shared memory it maps,
#' such as [share()]d data; `NA` while starting). Workers that have died
#' are replaced first.
#'
#' @param pool A pool from [pool_start()]; by default the default pool
#'   (no rows when there is none).
#' @return A data frame with columns `pid`, `state`, `elements` and `rss`.
#' @examples
#' p <- pool_start(2)
#' pool_map(1:10, sqrt, .pool = p)
#' pool_status(p)
#' pool_stop(p)
#' @export
pool_status <- function(pool = NULL) {
  if (is.null(pool)) pool <- .pool_default(FALSE)
  empty <- data.frame(pid = integer(), state = character(), elements = numeric(), rss = numeric())
  if (is.null(pool)) return(empty)
  if (!inherits(pool, "norbIPC_pool")) stop("pool_status: 'pool' must be a pool from pool_start()", call. = FALSE)
  .pool_own(pool, "pool_status")
  if (isTRUE(pool$stopped)) return(empty)
  .engine_of(pool)$status(pool)
}

.status_frame <- function(pool) {
  rec <- .Call(C_pool_status_read, pool$status)
  # An attached session (attach.R) has no workers of its own: the owner's
  # are those of the record.
  pids <- if (is.null(pool$attached)) vapply(pool$workers, function(w) as.integer(w$pid), 1L)
          else sort(rec[[1L]][!is.na(rec[[1L]])])
  j <- match(pids, rec[[1L]])
  # 1: idle, 2: busy, 3: ending (after its last task), 4: waiting for a
  # token of the CPU budget.
  state <- c("idle", "busy", "busy", "waiting")[rec[[2L]][j]]
  state[is.na(j) | is.na(state)] <- "starting"
  elements <- rec[[3L]][j]
  elements[is.na(j)] <- 0
  data.frame(pid = pids, state = state, elements = elements, rss = rec[[4L]][j],
             stringsAsFactors = FALSE)
}

#' The pools this session started
#'
#' @return A list of the pools started with [pool_start()] (also those the
#'   package started by itself, such as a default pool) that have not been
#'   stopped, in the order they were started.
#' @examples
#' p <- pool_start(1)
#' length(pool_list())
#' pool_stop(p)
#' @export
pool_list <- function() {
  if (.pool_in_worker()) return(list())
  refs <- .pools$all
  pools <- lapply(refs, function(r) .Call(C_pool_weak_key, r))
  running <- vapply(pools, function(p) !is.null(p) && !isTRUE(p$stopped) && .pool_owned(p), NA)
  .pools$all <- refs[running]
  pools[running]
}

#' The default pool
#'
#' The default pool is the one that [pool_map()], [pool_eval()],
#' [pool_status()], [pool_stop()] and the back ends use when they are given
#' none. [pool_start()] makes each pool it starts the default; when there is
#' none, [pool_map()] starts one with default arguments and says so.
#'
#' @param pool A running pool to become the default, or NULL for none.
#'   Missing: the default pool is returned.
#' @return `pool_default()`: the default pool, NULL when there is none.
#'   `pool_default(pool)`: the previous default pool (NULL when there was
#'   none), invisibly.
#' @examples
#' a <- pool_start(1)
#' b <- pool_start(1)
#' identical(pool_default(), b)
#' pool_default(a)
#' identical(pool_default(), a)
#' pool_stop(a)
#' pool_stop(b)
#' @export
pool_default <- function(pool) {
  old <- .pool_default(FALSE)
  if (missing(pool)) return(old)
  if (!is.null(pool)) {
    if (!inherits(pool, "norbIPC_pool")) stop("pool_default: 'pool' must be a pool from pool_start() or NULL", call. = FALSE)
    if (isTRUE(pool$stopped)) stop("pool_default: the pool has been stopped", call. = FALSE)
  }
  .pools$default <- pool
  invisible(old)
}

# Remembers a started pool for pool_list(), through a weak reference: a pool
# nobody holds is still stopped by its finalizer.
.pools_add <- function(pool) {
  .pools$all <- c(Filter(function(r) !is.null(.Call(C_pool_weak_key, r)), .pools$all),
                  list(.Call(C_pool_weak_ref, pool)))
  invisible(pool)
}

# More workers than cores share the cores: each runs slower, and the
# switching between them costs the rest.
.pool_warn_oversubscribed <- function(workers) {
  cores <- .Call(C_pool_cores)
  if (workers <= cores) return(invisible(FALSE))
  warning(structure(class = c("norbIPC_oversubscribed", "warning", "condition"), list(
    message = sprintf("pool_start: %d workers for %d usable core%s; workers will wait for each other",
                      as.integer(workers), cores, if (cores == 1L) "" else "s"),
    call = NULL, workers = as.integer(workers), cores = cores)))
  invisible(TRUE)
}

# A counter of the status record for the elements of one map (counter 0 is
# pool_eval's): c(index, generation), which its chunks carry.
.status_counter <- function(pool) {
  pool$counter_next <- (.subset2(pool, "counter_next") %||% 0L) %% 63L + 1L
  .Call(C_pool_counter_start, .subset2(pool, "status"), pool$counter_next)
}

.status_count <- function(pool, counter) {
  .Call(C_pool_counter_value, .subset2(pool, "status"), counter)
}

.status_counter_end <- function(pool, counter) {
  if (!is.null(counter) && !isTRUE(pool$stopped)) .Call(C_pool_counter_end, .subset2(pool, "status"), counter)
  invisible(NULL)
}

# The progress bar of a map of `n` elements and the counter its workers
# add to. It is closed by .map_bar_end, also when the map ends by an error
# or an interrupt: the bar is then cleared, not left on the screen.
.map_bar <- function(pool, n, envir = parent.frame()) {
  bar <- new.env(parent = emptyenv())
  bar$id <- cli::cli_progress_bar("pool_map", total = n, clear = FALSE, .auto_close = FALSE,
                                  format = "{cli::pb_bar} {cli::pb_current}/{cli::pb_total} ETA {cli::pb_eta}",
                                  .envir = envir)
  bar$total <- n
  bar$shown <- 0
  bar$closed <- FALSE
  bar$counter <- .status_counter(pool)
  bar
}

# Shows the elements done: those the workers counted, or those of the
# chunks that came (elements that failed are not counted by the workers).
.map_bar_update <- function(pool, bar, done) {
  counted <- if (isTRUE(pool$stopped)) NA else .status_count(pool, bar$counter)
  now <- max(done, if (is.na(counted)) 0 else min(bar$total, counted))
  if (now != bar$shown) {
    cli::cli_progress_update(id = bar$id, set = now)
    bar$shown <- now
  }
  invisible(NULL)
}

.map_bar_end <- function(pool, bar, done = FALSE) {
  if (is.null(bar) || bar$closed) return(invisible(NULL))
  bar$closed <- TRUE
  .status_counter_end(pool, bar$counter)
  if (done) cli::cli_progress_done(id = bar$id) else cli::cli_progress_done(id = bar$id, result = "clear")
  invisible(NULL)
}
