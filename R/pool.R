# The worker pool: worker processes serving one task queue, the store of
# results taken from it, and the internal interface the map, the future and
# foreach back ends and shared data build on.
#
# Internal interface (names and meanings are relied on by the back ends):
#   .pool_default(start = TRUE)  the default pool; starts one when there is
#                                none (or it was stopped) and `start` is TRUE
#   .pool_submit(pool, fun, args, globals, packages)
#                                queues one standalone task: the worker
#                                attaches `packages`, evaluates
#                                do.call(fun, args) and returns its value.
#                                `globals` (a named list) go into a fresh
#                                environment whose parent is the worker's
#                                global environment, put between `fun`'s own
#                                environments and the global one (for a
#                                function defined at top level: its
#                                environment). Returns the task id. When the
#                                queue is full it takes results in until the
#                                task fits.
#   .pool_poll(pool, ids, timeout = 0, on_relay = NULL)
#                                finished tasks among `ids` as a list named
#                                by id: list(ok = TRUE, value =) or
#                                list(ok = FALSE, condition =); a task whose
#                                worker died gets a condition of class
#                                norbIPC_worker_died. Returned entries leave
#                                the store. Every call also takes in all
#                                other results, fails the tasks of dead
#                                workers and replaces those workers.
#   .pool_cancel(pool, ids)      drops queued tasks and interrupts running
#                                ones in their workers (within a grace
#                                period, see .worker_grace); their results
#                                are discarded when they come
#   .pool_relay(object)          in a worker, sends `object` to the master at
#                                once, tagged with the running task's id
#   .pool_wait(pool, timeout)    waits at most `timeout` seconds for a result
#                                or a relayed object to come in, and takes in
#                                all that came (for .pool_poll to give)
#   .pool_lend(pool, id, pid), .pool_unlend(pool, ids), .pool_lent(pool)
#                                the standalone tasks that keep their worker
#                                (process `pid`) for as long as they run (the
#                                nodes of pool_cluster()); while every worker
#                                is lent, submitting refuses with an error
#                                instead of queueing work none would take
#   .pool_size(pool), .pool_free(pool), .pool_in_worker(),
#   .pool_on_stop(pool, fun)     fun(pool) runs when the pool stops
# Warnings and messages of standalone tasks are not captured (pool_map
# relays its own).

.pools <- new.env(parent = emptyenv())
.pools$default <- NULL
.pools$counter <- 0L

`%||%` <- function(a, b) if (is.null(a)) b else a

# The pool object, every field of it. pool_start() makes the queue and the
# semaphore and starts the workers.
.pool_new <- function(workers = 0L, fork = FALSE, opts = list()) {
  pool <- new.env(parent = emptyenv())
  pool$engine <- "shm"           # its engine (see .engine_of in map.R)
  pool$name <- NULL              # also the name of the queue
  pool$dir <- NULL               # the queue's spill directory
  pool$tmp <- NULL               # the workers' TMPDIR, in the spill directory
  pool$q <- NULL                 # the task queue
  pool$ready_name <- NULL        # the semaphore workers post when ready
  pool$ready <- NULL
  pool$fork <- fork
  pool$size <- as.integer(workers)
  pool$log <- opts$log
  pool$queue_length <- as.integer(opts$queue_length %||% 256L)
  pool$self <- .Call(C_pool_self)  # this process, which the workers watch
  pool$workers <- list()         # list(pid =, proc =) per worker
  # The tables of the store (see store.R).
  pool$store <- .store_new()     # id -> finished entry
  pool$relays <- .store_new()    # task id -> relayed objects
  pool$calls <- .store_new()     # ids of standalone tasks
  pool$discard <- .store_new()   # ids whose results are dropped
  pool$lent <- .store_new()      # id of a lent task -> its worker's pid
  pool$lent_n <- 0L
  pool$on_stop <- list()         # functions run by pool_stop()
  pool$stopped <- FALSE
  pool$next_check <- 0           # when .pool_pump looks at the workers next
  # Counts the pumps and cancels that took anything off the queue: a map
  # that sees it move under it looks for its results in the store (another
  # caller may have taken them in) and tries its unsubmitted chunks again
  # (slots came free).
  pool$took <- 0
  # The maps (see .map_env): how many run (nested ones too), the last map's
  # id and counter, what of its environment the pool keeps, and the counter
  # of the names of the objects the workers hold by reference.
  pool$map_depth <- 0L
  pool$map_counter <- 0L
  pool$env_map <- NULL
  pool$env_digest <- NULL
  pool$env_refs <- NULL
  pool$env_small <- NULL
  pool$env_key <- NULL
  pool$env_sent <- NULL
  pool$ref_counter <- 0
  # What the elements of the last map cost: its map id, seconds and bytes
  # of a value per element (see .map_begin).
  pool$map_cost <- NULL
  pool$doNorb_shared <- NULL     # the foreach backend's shared globals
  # The status record (see status.R), its name, the counter of the next
  # map's progress, the limits of a worker, and pool_eval()'s expressions.
  pool$status <- NULL
  pool$status_name <- NULL
  pool$counter_next <- 0L
  pool$max_tasks <- Inf
  pool$setups <- list()
  pool$setup_counter <- 0
  class(pool) <- "norbIPC_pool"
  pool
}

#' Starts a pool of worker processes
#'
#' Starts `workers` R processes that serve one shared-memory task queue and
#' returns the pool, which also becomes the default pool (the one
#' [pool_map()] uses when it is given none).
#'
#' With `fork = FALSE` the workers are fresh `Rscript` processes that load
#' norbIPC from the library paths of this session; with `fork = TRUE` they
#' are forks of this process, so they start in milliseconds with every
#' package and object of the session already there. Either way each worker
#' runs in a process group of its own and ignores SIGINT, so a Ctrl-C typed
#' in the terminal reaches this session only, and each ends within a second
#' when this process dies.
#'
#' The pool's task queue and semaphore are named
#' `norbpool_<pid>_<start time>_<n>_<random>` in `/dev/shm`: the random part (drawn from
#' the system, not from R's random number generator) keeps other users
#' from taking a session's coming pool names ahead, and a name that is
#' taken anyway is skipped for another. The process id lets a later
#' `pool_start()` remove what a pool of a crashed session left.
#'
#' A forked worker never runs this session's clean-up: `quit()` in a task,
#' or a crash, ends that worker alone, and this session's temporary
#' directory, pools and [share()]d data stay (the master's `.Last` does run
#' in the worker on `quit()` with `runLast = TRUE`). Every worker has
#' `TMPDIR` in the pool's directory, where an `Rscript` worker keeps its
#' temporary files (a forked worker's [tempdir()] is the master's), and
#' [pool_stop()] removes it, with what the workers [share()]d and left.
#'
#' Workers do not hold on to the garbage their tasks leave. R collects when
#' its heap is full and lets the heap grow a long way first, so a worker
#' whose tasks copy blocks of a large (for example [share()]d) vector would
#' keep tens of megabytes of dead copies. Each worker looks at its anonymous
#' resident memory (a cheap read, at most once a millisecond) after each
#' task and between the elements of chunks of up to 64 elements; when it
#' grew by more than a limit since the last collection, the worker runs a
#' collection of the young generation (about a millisecond); the freed
#' memory is what the next allocations take, and it goes back to the
#' system once the worker has waited a second for work. The limit is 32 MB; set the environment
#' variable `NORBIPC_WORKER_GC_MB` before `pool_start()` to change it (0
#' turns the watch off). A lower limit holds less memory but costs more
#' time on maps whose elements leave much garbage (up to about a fifth more
#' time with 8 MB when each element leaves 1 MB); tiny maps do not notice
#' it.
#'
#' @param workers Number of workers; by default the number of cores this
#'   process may run on (its affinity mask), at least 1.
#' @param fork Start the workers by forking this process instead of
#'   starting `Rscript`.
#' A worker can be replaced on purpose: after it has run `max_tasks`
#' elements (of maps; a standalone task such as a future counts as one), or
#' once its resident memory of its own (the pages only it holds, not the
#' shared memory it maps) has passed `max_memory` bytes, as the heap watch
#' reads it between elements and after each task, the worker ends by itself
#' after the task it runs, and the pool starts a replacement, as it does for
#' a worker that died. No task fails for it. A map on a pool with a finite
#' `max_tasks` makes its chunks no longer than `max_tasks` elements.
#' Setups made with [pool_eval()] are evaluated again by every replacement.
#'
#' What the elements of a map print is shown in this session (see
#' [pool_map()]'s `.stdout`). All other output of the workers (of
#' standalone tasks, what elements write to standard error, the output of
#' child processes they start, of the workers themselves) goes to the file
#' `log`, appended: the file is opened for appending by every worker (also
#' by forked ones), so that what was in it stays and no worker overwrites
#' another's lines. R's own output is written there in whole lines. Without
#' `log` it is discarded.
#'
#' More workers than cores warns (class `norbIPC_oversubscribed`): workers
#' then wait for each other, and a map gets slower rather than faster.
#'
#' @param ... Options: `timeout` (seconds to wait for the workers to be
#'   ready, default 60), `queue_length` (slots of the queue, default 256),
#'   `shm_size` (bytes of the segment, default 16 MiB: creating a segment
#'   costs about 0.3 ms per MiB; payloads over 64 KiB travel through
#'   shared-memory segments of their own in /dev/shm), `log` (a file that
#'   the output of the workers outside elements is appended to; discarded
#'   by default).
#' @param max_tasks Elements after which a worker is replaced (`Inf`:
#'   never).
#' @param max_memory Bytes of resident memory past which a worker is
#'   replaced (`Inf`: never).
#' @param name A name (1 to 64 letters, digits, `.`, `_`, `-`) under which
#'   other R sessions of this user on this machine attach to the pool with
#'   [pool_attach()]; `NULL` (the default) for a pool of this session alone.
#'   Starting a second pool of a name that a running pool has is an error.
#'   The workers serve the sessions that have work queued in turn; the pool
#'   stops when this session stops it or ends.
#' @param budget Whether the workers run under this user's machine-wide
#'   [cpu_budget()]: each takes a token for every chunk it runs (and every
#'   standalone task), so that all pools under the budget together never
#'   run more than the budget at once (a node of a [pool_cluster()] holds
#'   its token while the cluster runs). The default is TRUE for a named
#'   pool, FALSE otherwise.
#' @param engine `"shm"` (the default): the pool described here, worker
#'   processes of this machine serving a shared-memory queue. `"mirai"`: a
#'   pool whose workers are the daemons of mirai's current
#'   [mirai::daemons()] set-up, local or on other machines, for the same
#'   [pool_map()] code; see the section "The mirai engine".
#' @section The mirai engine:
#' `pool_start(engine = "mirai")` makes a pool of the daemons that
#' [mirai::daemons()] has set up (call it first: without daemons this is an
#' error), however they were launched: local daemons (`daemons(4)`),
#' daemons on other machines over `tcp://` or TLS (`launch_remote()`,
#' [mirai::ssh_config()], a cluster launcher), daemons that connect later.
#' norbIPC must be installed where the daemons run. `workers`, `fork`,
#' `max_tasks` and `max_memory` do not apply (the daemons are mirai's) and
#' are an error when given; the one option is `compute`, the name of a
#' mirai compute profile.
#'
#' [pool_map()], [pool_eval()], [pool_status()], futures of
#' [shm_multisession] and [registerDoNorb()] work on such a pool as on the
#' shared-memory one: the same values and the same random numbers for the
#' same `.seed`, errors with their class and the element's label,
#' warnings, messages and output relayed in the order of the elements, and
#' `.retries` for the chunks of a daemon that died (mirai reports its
#' connection lost); the map goes on with the daemons left and with those
#' that join. This relies on mirai's dispatcher (its default): without it
#' tasks cannot be cancelled and the death of a daemon may go unnoticed. Differences: `.progress` moves per chunk, not per element;
#' `.timeout` is a time limit per element (`setTimeLimit()`) that R checks
#' where it looks for interrupts, so an element stuck in native code runs
#' on; [pool_status()] has one row per daemon that has served the pool (its
#' host, process id, elements and memory as its last result said). A
#' map's function, globals and `...` reach each daemon once per map.
#' [share()]d data, and large `...` and globals (shared by the map), are
#' read in place by daemons of this machine that see its `/dev/shm` (the
#' same boot id and the same `/dev/shm` directory), and travel as ordinary
#' data, once per map, to every other daemon.
#'
#' [pool_stop()] ends the pool object (its tasks are cancelled), not the
#' daemons: they are the user's, ended by `mirai::daemons(0)`. A daemon
#' keeps the last map's environment of each of the last four pools it
#' served.
#'
#' @return The pool, an object of class `norbIPC_pool`.
#' @examples
#' p <- pool_start(2)
#' print(p)
#' pool_map(1:4, function(i) i^2, .pool = p)
#' pool_stop(p)
#'
#' # A pool that other sessions attach to with pool_attach("demo"):
#' p <- pool_start(2, name = "demo")
#' pool_map(1:4, function(i) i^2, .pool = p)
#' pool_stop(p)
#'
#' if (requireNamespace("mirai", quietly = TRUE)) {
#'   mirai::daemons(2)
#'   m <- pool_start(engine = "mirai")
#'   pool_map(1:4, function(i) i^2, .pool = m, .seed = 1)
#'   pool_stop(m)
#'   mirai::daemons(0)
#' }
#' @export
pool_start <- function(workers = NULL, fork = FALSE, ..., max_tasks = Inf, max_memory = Inf,
                       name = NULL, budget = !is.null(name), engine = c("shm", "mirai")) {
  opts <- list(...)
  # Another engine's pool (see engine_mirai.R).
  engine <- match.arg(engine)
  if (engine == "mirai") {
    given <- c("workers", "fork", "max_tasks", "max_memory", "name", "budget")[
      c(!missing(workers), !missing(fork), !missing(max_tasks), !missing(max_memory),
        !missing(name), !missing(budget))]
    return(.engine_mirai_start(given, opts))
  }
  known <- c("timeout", "queue_length", "shm_size", "log")
  if (length(opts) && (is.null(names(opts)) || !all(names(opts) %in% known)))
    stop("pool_start: unknown option(s); known are ", paste(known, collapse = ", "))
  if (is.null(workers)) workers <- .Call(C_pool_cores)
  if (!is.numeric(workers) || length(workers) != 1L || is.na(workers) ||
      workers < 1 || workers != round(workers))
    stop("pool_start: 'workers' must be a positive whole number")
  if (!is.logical(fork) || length(fork) != 1L || is.na(fork))
    stop("pool_start: 'fork' must be TRUE or FALSE")
  .pool_check_limits(max_tasks, max_memory)
  log <- .pool_check_log(opts$log)
  timeout <- opts$timeout %||% 60
  if (.pool_in_worker()) stop("pool_start: cannot start a pool inside a pool worker")
  .named_start_check(name)  # named pools and the CPU budget: attach.R
  if (!is.logical(budget) || length(budget) != 1L || is.na(budget))
    stop("pool_start: 'budget' must be TRUE or FALSE", call. = FALSE)
  if (budget) .budget_check("pool_start")
  .pool_warn_oversubscribed(workers)
  .pool_remove_stale()
  pool <- .pool_new(workers, fork, opts)
  .pool_new_queue(pool, opts)
  pool$status_name <- paste0(pool$name, "_status")
  pool$max_tasks <- max_tasks
  pool$log <- log
  # In a fork of this session (a worker, a child of mclapply) the copy of
  # the pool and of this finalizer are there too: pool_stop() does nothing
  # in any process but this one.
  reg.finalizer(pool, function(p) try(pool_stop(p, timeout = 1), silent = TRUE),
                onexit = TRUE)
  ok <- FALSE
  on.exit(if (!ok) pool_stop(pool, timeout = 0.5))
  pool$status <- .Call(C_pool_status_create, pool$status_name, max_tasks, max_memory)
  .named_setup(pool, name, budget)
  .pool_before_forks(pool)
  for (i in seq_len(pool$size)) pool$workers[[i]] <- .pool_spawn(pool)
  .pool_wait_ready(pool, pool$size, timeout)
  ok <- TRUE
  .pools$default <- pool
  .pools_add(pool)
  pool
}

.pool_check_limits <- function(max_tasks, max_memory) {
  bad <- function(v) !is.numeric(v) || length(v) != 1L || is.na(v) || v < 1
  if (bad(max_tasks) || (is.finite(max_tasks) && max_tasks != round(max_tasks)))
    stop("pool_start: 'max_tasks' must be a positive whole number or Inf", call. = FALSE)
  if (bad(max_memory))
    stop("pool_start: 'max_memory' must be a positive number of bytes or Inf", call. = FALSE)
  invisible(TRUE)
}

#' Stops a pool
#'
#' Shuts the pool's queue down, waits at most `timeout` seconds for the
#' workers to end, kills those that have not, and removes the queue and its
#' spill directory. The functions registered by the package's back ends run
#' first. A pool is also stopped by its finalizer and at the end of the R
#' session.
#'
#' On a pool attached with [pool_attach()], `pool_stop()` detaches this
#' session only (its queue goes); the owner's pool runs on.
#'
#' @param pool The pool; by default the default pool (nothing happens when
#'   there is none).
#' @param timeout Seconds to wait for the workers to end by themselves.
#' @return TRUE when the pool was running, FALSE otherwise (invisibly).
#' @examples
#' p <- pool_start(1)
#' pool_stop(p)
#' @export
pool_stop <- function(pool = NULL, timeout = 2) {
  if (is.null(pool)) pool <- .pools$default
  if (is.null(pool)) return(invisible(FALSE))
  if (!inherits(pool, "norbIPC_pool")) stop("pool_stop: 'pool' must be a pool from pool_start()")
  if (isTRUE(pool$stopped)) return(invisible(FALSE))
  # Only the pool's master stops it: a fork of it (a worker, a child of
  # mclapply) holds a copy.
  if (!.pool_owned(pool)) return(.pool_drop_view(pool))
  .engine_of(pool)$stop(pool, timeout)
}

#' Prints a pool
#'
#' Shows the pool's name (a named pool's as sessions attach by it, else its
#' queue's), the workers alive (and those serving the nodes of a
#' [pool_cluster()]) and the tasks queued and running. A handle from
#' [pool_attach()] shows the owner's process and workers, or once the pool
#' is gone whether its owner stopped it (or quit) or ended without stopping
#' it (killed, or crashed).
#'
#' @param x A pool from [pool_start()].
#' @param ... Not used.
#' @return `x`, invisibly.
#' @examples
#' p <- pool_start(1)
#' print(p)
#' pool_stop(p)
#' @export
print.norbIPC_pool <- function(x, ...) {
  if (!is.null(x$attached)) return(.named_print(x))
  .engine_of(x)$print(x)
}

# The default pool; one is started with default arguments when there is
# none and `start` is TRUE.
.pool_default <- function(start = TRUE, announce = FALSE) {
  p <- .pools$default
  if (!is.null(p) && !isTRUE(p$stopped)) return(p)
  .pools$default <- NULL
  if (!start) return(NULL)
  p <- pool_start()
  # With `announce` (pool_map, pool_eval) the caller is told once, when the
  # pool starts.
  if (announce)
    message(structure(class = c("norbIPC_pool_started", "message", "condition"), list(
      message = sprintf("norbIPC: started the default pool %s with %d %s workers (pool_stop() stops it)\n",
                        p$name, p$size, if (p$fork) "forked" else "Rscript"),
      call = NULL, pool = p)))
  p
}

.pool_check <- function(pool) {
  if (!inherits(pool, "norbIPC_pool")) stop("'pool' must be a pool from pool_start()")
  if (isTRUE(pool$stopped)) stop("the pool has been stopped")
  .pool_own(pool)  # only its master's process uses it (ownership.R)
  invisible(pool)
}

.pool_size <- function(pool) .engine_of(pool)$size(pool)

.pool_free <- function(pool) {
  if (isTRUE(pool$stopped)) return(0L)
  .engine_of(pool)$free(pool)
}

.pool_on_stop <- function(pool, fun) {
  .pool_check(pool)
  pool$on_stop[[length(pool$on_stop) + 1L]] <- fun
  invisible(pool)
}

# A condition for a task whose worker died while it ran it.
.worker_died <- function(pid, what = "the task") {
  structure(class = c("norbIPC_worker_died", "error", "condition"),
            list(message = sprintf("the worker (process %d) running %s died", pid, what),
                 call = NULL, pid = pid))
}

.pool_refuse_lent <- function(pool) {
  .pool_check_workers(pool)
  if (.pool_lent(pool) < pool$size) return(invisible(NULL))
  stop("every worker of the pool serves a node of a cluster from pool_cluster(); ",
       "parallel::stopCluster() on it gives them back", call. = FALSE)
}

