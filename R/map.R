# pool_map: lapply over a pool, and its driver: the checks of its
# arguments, its chunks, its state, and the loop that submits chunks and
# takes in what came through the verbs of the pool's engine (engine_shm.R,
# engine_mirai.R). What is done with the chunks that came (values,
# conditions in order, retries, errors) is in map_results.R. Its globals
# are found in globals.R, its seeds made in seeds.R.
#
# The verbs of an engine (a list in .engines, by the pool's `engine`):
#   check(pool, what)        refuses a map the pool cannot run now
#   begin(st, key)           sets the map's environment up in the workers
#                            (`key`: function, `...`, globals, packages) and
#                            the engine's fields of the state `st`
#   submit(st, ks)           submits chunks `ks` (as far as there is room),
#                            recording them in st$pending; gives how many
#   collect(st, wait)        takes in what came, waiting at most `wait`
#                            seconds: list(ks = chunks, entries = results)
#   landed(st)               whether every chunk in flight has come
#   cancel(pool, ids)        drops or interrupts the tasks `ids`
#   end(pool, depth)         a map ended, `depth` maps still run
#   lost(e, what)            the condition of a chunk whose worker was lost
#   size(pool), free(pool), status(pool)
#   bar(pool, n, envir), bar_update(pool, bar, done), bar_end(pool, bar, done)
#   calls                    whether a one-element map goes as a call
#   async                    whether maps may be asynchronous

#' Applies a function to each element on a pool
#'
#' `pool_map(.x, .f, ...)` gives the same result as `lapply(.x, .f, ...)`,
#' in the order and with the names of `.x`, computed by the workers of a
#' pool.
#'
#' `.f` and `...` reach each worker once per map. The globals `.f` uses
#' (found with the globals package, as future does, also through the
#' functions it calls that live outside packages) travel with it, and the
#' packages they come from are attached in the workers, so
#' `x <- 2; pool_map(1:3, function(i) i * x)` works with `Rscript` workers,
#' and so does a function of the global environment calling another that
#' uses a constant of it.
#'
#' Elements travel in chunks. By default a map of `n` elements on `w`
#' workers makes chunks of decreasing size: first one chunk per worker of
#' `ceiling(n / (2 * w))` elements (half of the map), then chunks of
#' `ceiling(n / (4 * w))`, about `3 * w` chunks in all: few enough that the
#' cost per chunk is shared by many elements, small enough at the end that
#' a slow chunk does not hold up the end of the map. The workers measure
#' the time their elements take: when the pool's last map of the same
#' function, globals and `...` showed that the whole map is short work (less
#' than a quarter of a millisecond per worker), it goes in fewer chunks,
#' down to one, and costs about what one call does; when its values were
#' large, a chunk holds at most a megabyte of them. `.chunk_size` sets the
#' number of elements per chunk instead. Chunks of plain scalars (unnamed,
#' unclassed numbers, strings, logicals of one type, as in `1:n` or
#' `as.list(1:n)`) travel as one vector, and so do results of that kind.
#'
#' With `.seed` each element gets its own L'Ecuyer-CMRG stream, made in this
#' session exactly as `future.apply::future_lapply(future.seed = )` makes
#' them, so the numbers depend neither on the number of workers, nor on the
#' chunking, nor on `fork`, and equal those of future.apply for the same
#' seed. `.seed = TRUE` draws the first stream from this session's RNG.
#' Without `.seed`, every worker has a stream of its own.
#'
#' Warnings and messages signalled in the workers are signalled again in
#' this session, in order, when their chunk arrives. So is what the
#' elements print (`cat()`, `print()`: their standard output), between the
#' warnings and messages where it came, unless `.stdout = FALSE`; when an
#' element stops the map, the output up to its error is printed. What
#' elements write to standard error, and the output of the processes they
#' start, goes to the pool's log (see [pool_start()]). An interrupt (Ctrl-C)
#' while the map waits drops the map's queued chunks, interrupts the running
#' ones in their workers and discards their results; the workers serve on,
#' so the next map starts at once. A worker that does not come back within
#' a grace period (stuck in native code that does not look for interrupts)
#' kills itself and is replaced: 1 s, or `NORBIPC_INTERRUPT_GRACE` seconds
#' when that is set in the environment of [pool_start()]; the processes its
#' elements started (with [system()], say) end with it. A chunk's result
#' that its worker cannot send (serialization fails, a full /dev/shm)
#' fails the chunk's elements with an error of class
#' `norbIPC_result_unsent` giving the reason; the worker serves on.
#'
#' Large data in `...` or among the globals (an atomic vector, matrix,
#' array, factor or data frame of such columns, of at least
#' `getOption("norbIPC.share_threshold", 1e6)` bytes) travels as shared
#' memory, as with [share()]: it is written once, and every worker reads the
#' same pages in place instead of unserializing a copy of its own. Values
#' that cannot be shared travel serialized, as everything else. The shared
#' copy lives while the map runs, so a map made again with the same large
#' data copies it again: [share()] data used by several maps once
#' yourself. Set the option to `Inf` to turn this off.
#'
#' When `.f`, `...` and the globals are those of the pool's previous map
#' (equal values; environments the very same), they are not sent again.
#' The pool keeps only a digest of them between maps, so a map holds on to
#' none of its arguments once it has ended.
#'
#' Called inside a pool worker, `pool_map` runs sequentially in that worker.
#' Called while another map of the same pool waits (from one of its
#' condition handlers, say), it runs when its function and arguments are
#' those of the running map, and is refused with an error otherwise: the
#' workers hold one map's environment at a time.
#'
#' Any number of chunks can be mapped: chunks go into the queue as its slots
#' come free.
#'
#' @param .x A vector or list.
#' @param .f A function, applied as `.f(.x[[i]], ...)`.
#' @param ... Further arguments of `.f`, sent to each worker once.
#' @param .pool The pool. By default the default pool (see
#'   [pool_default()]): the last one started with [pool_start()], or a new
#'   one with default arguments when there is none, which the map announces
#'   with a message.
#' @param .chunk_size Elements per chunk (see Details).
#' @param .seed NULL (no seeding), TRUE, or a seed (one integer or a
#'   L'Ecuyer-CMRG seed of seven).
#' @param .progress Show a progress bar (cli) while the map runs. The
#'   workers count each element done in shared memory, so the bar moves per
#'   element and its ETA comes from their pace; a map that ends by an error
#'   or an interrupt clears its bar. On a pool of mirai's daemons
#'   (`pool_start(engine = "mirai")`) the bar moves per chunk.
#' @param .errors `"stop"`: the first failing element stops the map with an
#'   error that names the element and keeps the original message and class
#'   (the rest of its chunk does not run, the map's other running chunks
#'   are interrupted); `"collect"`: the map runs to the end and failed
#'   elements hold their condition objects.
#' @param .retries How many times a chunk whose worker died is run again
#'   before its elements fail.
#' @param .timeout NULL, or the seconds each element may take: an element
#'   still running after that long is interrupted in its worker and fails
#'   with an error of class `norbIPC_timeout`. On a pool under the
#'   [cpu_budget()] a chunk that gets no token within it fails so, each of
#'   its elements, without running. A worker stuck past it in
#'   native code is killed after the grace period (see Details) and
#'   replaced, and the other elements of its chunk run again. Not applied
#'   to a map that runs sequentially inside a worker. On a pool of mirai's
#'   daemons an element stuck in native code runs on (a daemon is never
#'   killed for it).
#' @param .stdout Print what the elements print in this session (TRUE), or
#'   drop it (FALSE).
#' @param .async FALSE, or TRUE to get back at once with a handle of class
#'   `norbIPC_map` (and `norbIPC_async`) instead of the list: the map's
#'   chunks are queued as slots come free while [pool_ready()] or
#'   [pool_value()] are called, and [pool_value()] gives the list (the
#'   synchronous result, the error of `.errors = "stop"` included),
#'   [pool_cancel()] drops the map. While it is pending, maps of the same
#'   pool with another function or other arguments are refused (the
#'   workers hold one map's environment at a time); calls from
#'   [pool_submit()] and maps of one element run beside it. `.progress` is
#'   not available with it.
#' @return A list like `lapply(.x, .f, ...)`; with `.async = TRUE` a
#'   handle.
#' @examples
#' p <- pool_start(2)
#' x <- 10
#' pool_map(c(a = 1, b = 2, c = 3), function(i) i + x, .pool = p)
#' pool_map(1:3, function(i) runif(1), .pool = p, .seed = 42)
#' h <- pool_map(1:3, function(i) i * 2, .pool = p, .async = TRUE)
#' pool_value(h)
#' pool_stop(p)
#' @export
pool_map <- function(.x, .f, ..., .pool = NULL, .chunk_size = NULL, .seed = NULL,
                     .progress = FALSE, .errors = c("stop", "collect"), .retries = 0L,
                     .timeout = NULL, .stdout = TRUE, .async = FALSE) {
  # Written for a low fixed cost: a few calls per map and per chunk, no S3
  # dispatch on the pool, work per chunk rather than per element. The steps
  # share the map's state `st` (see .map_state).
  # One element, all else by default: a call at once (call_route.R).
  if (length(.x) == 1L && missing(.errors) && is.null(.seed) && is.null(.timeout) &&
      identical(.stdout, TRUE) && identical(.async, FALSE) && identical(.progress, FALSE) &&
      identical(.retries, 0L) && ...length() == 0L && is.null(.chunk_size) && is.vector(.x, "list") &&
      is.function(.f) && !isTRUE(.worker$active) && !is.null(pool <- .call_map_pool(.pool)))
    return(.call_map_one(pool, .x, .f, NULL, "stop", TRUE))
  .f <- match.fun(.f)
  .errors <- .map_check_args(.errors, .retries, .chunk_size, .timeout, .stdout)
  if (!is.vector(.x) && !is.list(.x)) .x <- as.list(.x)
  n <- length(.x)
  seeds <- if (!is.null(.seed)) .seeds_first(.seed)
  if (isTRUE(.async)) return(.amap(.x, .f, list(...), .pool, .chunk_size, seeds, .errors, .retries,
                                   .timeout, .stdout, .progress))
  if (n == 0L) return(stats::setNames(list(), names(.x)))
  if (isTRUE(.worker$active)) return(.map_sequential(.x, .f, seeds, .errors, list(...)))
  engine <- .engine_of(pool <- .map_pool(.pool))
  # One element goes as a call (call.R): the lowest fixed cost.
  if (n == 1L && engine$calls && ...length() == 0L && is.null(.timeout) && !isTRUE(.progress) &&
      .retries == 0)
    return(.call_map_one(pool, .x, .f, if (!is.null(seeds)) .seeds_streams(seeds, 1, 1), .errors,
                         .stdout))
  st <- .map_state(pool, engine, .x, seeds, .chunk_size, .errors, .retries, .timeout, .stdout)
  on.exit(.map_close(st))
  .map_begin(st, .f, list(...))
  if (isTRUE(.progress)) st$bar <- engine$bar(pool, n, environment())
  while (st$left > 0L) {
    .map_step(st, 0.05)
    if (!is.null(st$bar)) engine$bar_update(pool, st$bar, st$done)
  }
  .map_finish(st)
}

# The engine of a pool: the list of its verbs (see above).
.engine_of <- function(pool) {
  e <- .subset2(pool, "engine")
  .subset2(.engines, if (is.null(e)) "shm" else e)
}

# Checks the arguments that pool_map does not pass on; gives `errors` as one
# value. A bad one stops with pool_map's call, as if pool_map had stopped.
.map_check_args <- function(errors, retries, chunk_size, timeout, stdout) {
  if (length(errors) != 1L) errors <- errors[1L]
  # The defaults, at once.
  if (identical(retries, 0L) && is.null(chunk_size) && is.null(timeout) && identical(stdout, TRUE) &&
      (identical(errors, "stop") || identical(errors, "collect"))) return(errors)
  bad <- if (!(errors %in% c("stop", "collect"))) {
    "'.errors' must be \"stop\" or \"collect\""
  } else if (!is.numeric(retries) || length(retries) != 1L || is.na(retries) || retries < 0) {
    "'.retries' must be a non-negative whole number"
  } else if (!is.null(chunk_size) && (!is.numeric(chunk_size) || length(chunk_size) != 1L ||
                                      is.na(chunk_size) || chunk_size < 1)) {
    "'.chunk_size' must be a positive whole number"
  } else if (!is.null(timeout) && (!is.numeric(timeout) || length(timeout) != 1L ||
                                   is.na(timeout) || timeout <= 0)) {
    "'.timeout' must be NULL or a positive number of seconds"
  } else if (!is.logical(stdout) || length(stdout) != 1L || is.na(stdout)) {
    "'.stdout' must be TRUE or FALSE"
  }
  if (!is.null(bad)) stop(simpleError(paste0("pool_map: ", bad), sys.call(-1L)))
  errors
}

# The pool a map runs on: `pool`, or the default pool (started when there is
# none). One that is stopped, or that its engine refuses (every worker
# serves a cluster, mirai's daemons are gone), is refused.
.map_pool <- function(pool) {
  if (is.null(pool)) pool <- .pool_default(TRUE, announce = TRUE)
  bad <- if (!inherits(pool, "norbIPC_pool")) "'.pool' must be a pool from pool_start()"
         else if (.subset2(pool, "stopped")) "the pool has been stopped"
  if (!is.null(bad)) stop(simpleError(paste0("pool_map: ", bad), sys.call(-1L)))
  .pool_own(pool, "pool_map")  # only its master's process uses it (ownership.R)
  .engine_of(pool)$check(pool, "pool_map")
  # Asynchronous maps whose handles were dropped end first (map_async.R).
  if (!is.null(.subset2(pool, "amap_dropped"))) .amap_sweep(pool)
  pool
}

# The chunks of a map of `n` elements, as the positions of their elements
# (runs in order, made in C), at most `most` long (a worker retires after
# max_tasks elements, at the end of a chunk). `size` given: runs of `size`.
# By default the sizes decrease: a first round of one chunk per worker holds
# half the elements, and the rest goes in chunks of a quarter of a
# worker's share, so that a map pays for three chunks per worker (where
# equal chunks with the same last chunk would be four), and a slow element
# near the end holds up no more than a quarter share. These sizes suit both
# tiny and slow elements (measured in bench/map.R). When the seconds `per`
# element are known (the elements of the same function and arguments took
# that long in the pool's last map), a map whose whole work is short gets
# fewer chunks, each worth at least .map_chunk_work seconds: its cost is
# then that of a call or a few, not of three chunks per worker. When the
# `bytes` of a value are known, a chunk's values take at most
# .map_chunk_bytes: a chunk's result is written and read as a whole,
# and smaller ones let the workers and this session work at once.
.map_chunks <- function(n, size, workers, most = Inf, per = NULL, bytes = NULL) {
  if (is.null(size) && !is.null(bytes) && bytes > 0) most <- min(most, max(1, .map_chunk_bytes %/% bytes))
  if (!is.null(per) && is.null(size) && (k <- (n * per) %/% .map_chunk_work) < workers)
    size <- ceiling(n / max(1, k))
  if (!is.null(size)) {
    size <- min(size, most, n)
    return(.Call(C_pool_map_runs, n, size, 0, size))
  }
  first <- min(most, max(1, ceiling(n / (2 * workers))))
  rest <- min(most, max(1, ceiling(n / (4 * workers))))
  .Call(C_pool_map_runs, n, first, min(workers, n %/% first), rest)
}

# The least work of a chunk of a map whose elements' cost is known, in
# seconds: some ten times what a chunk costs the pool.
.map_chunk_work <- 0.00025

# The most bytes of values a chunk takes when their size is known (400
# results of 1e5 doubles, 4 workers: one a chunk came in 230 ms, in the
# default chunks in 350 ms).
.map_chunk_bytes <- 1048576

# The state of one map, an environment its steps share (chunks go by their
# number k):
#   pool, engine   the pool and its engine's verbs
#   x, nm, seeds, chunks, errors, retries, timeout, stdout   what is
#              mapped and how (`seeds`: NULL, or the initial seed of the
#              elements' streams, see seeds.R)
#   map_id     the id of the map's environment in the workers
#   running    TRUE from its start (.map_begin) until it ends (.map_end)
#   todo       the chunks still to submit
#   cap, inflight   at most `cap` chunks in flight (the engine sets `cap`)
#   pending    a store (see store.R) of the tasks in flight: task id -> k
#   out        the values, by element
#   packed     NULL, or `x` as one atomic vector (see .map_chunk_x)
#   chunk_size the chunk size asked for (NULL: see .map_chunks)
#   arrived    by chunk, whether it came; `left` counts the chunks still to
#              come, `tries` the retries of each
#   secs, timed, bytes   the seconds the elements of the chunks that came
#              took, as their workers measured them, how many they were,
#              and the most bytes a value of a chunk took on average
#   held       NULL, or a store (see store.R) of the warnings, messages
#              and output of the chunks that came with any, until they are
#              shown: as.character(k) -> list(conds =, out =, upto =), see
#              .output_replay_chunk
#   next_relay, any_conds   the first chunk whose warnings and messages
#              wait for the chunks before it (.map_relay_conds)
#   bar, done  the progress bar (or NULL), and the elements of the chunks
#              that came
# and the engine's own fields (set by its `begin`).
# The state is the frame of its constructor (its fields are its variables):
# the quickest environment to make and to change, which a small map
# notices.
.map_state <- function(pool, engine, x, seeds, chunk_size, errors, retries, timeout, stdout) {
  nm <- names(x)
  map_id <- NULL
  running <- FALSE
  chunks <- NULL
  left <- 1L
  todo <- integer()
  cap <- Inf
  inflight <- 0L
  pending <- .Call(C_pool_store_new)
  out <- vector("list", length(x))
  # `x` packed, when it is an atomic vector (see .map_chunk_x).
  packed <- if (is.atomic(x)) {
    if (is.null(attributes(x))) x else if (identical(names(attributes(x)), "names")) unname(x)
  }
  arrived <- NULL
  held <- NULL
  tries <- NULL
  secs <- 0
  timed <- 0L
  bytes <- 0
  next_relay <- 1L
  any_conds <- FALSE
  bar <- NULL
  done <- 0L
  environment()
}

# The map starts: it counts as running on its pool (see .map_end), its
# environment is set up in the workers, and its chunks are made, of the
# cost its elements had in the last map of that environment.
.map_begin <- function(st, f, dots) {
  g <- .globals_find(f)
  pool <- st$pool
  # The map counts as running from here, for its end (.map_close) whatever
  # way it ends: both in one step.
  suspendInterrupts({
    pool$map_depth <- .subset2(pool, "map_depth") + 1L
    st$running <- TRUE
  })
  st$engine$begin(st, list(f = f, dots = dots, globals = g$globals, packages = g$packages))
  cost <- .subset2(pool, "map_cost")
  seen <- !is.null(cost) && identical(cost[[1L]], st$map_id)
  chunks <- .map_chunks(length(st$x), st$chunk_size, st$engine$size(pool),
                        .subset2(pool, "max_tasks"), if (seen) cost[[2L]], if (seen) cost[[3L]])
  st$chunks <- chunks
  st$left <- length(chunks)
  st$todo <- seq_along(chunks)
  st$arrived <- logical(length(chunks))
  st$tries <- integer(length(chunks))
  invisible()
}

# One step of the driver: submits what has room, takes in what came
# (waiting at most `wait` seconds for a first result) and handles the
# chunks that came, in the order they came. An asynchronous map's handle
# takes the same steps.
.map_step <- function(st, wait) {
  todo <- st$todo
  if (length(todo) && st$inflight < st$cap) .map_fill(st, todo)
  got <- st$engine$collect(st, wait)
  ks <- got$ks
  if (length(ks)) {
    st$inflight <- st$inflight - length(ks)
    entries <- got$entries
    for (i in seq_along(ks)) .map_arrive(st, ks[i], entries[[i]])
  }
  invisible()
}

# Submits as many of the chunks to submit as the cap leaves room for.
.map_fill <- function(st, todo = st$todo) {
  room <- min(length(todo), st$cap - st$inflight)
  if (room <= 0L) return(invisible())
  got <- st$engine$submit(st, if (room == length(todo)) todo else todo[seq_len(room)])
  if (got) {
    st$todo <- todo[-seq_len(got)]
    st$inflight <- st$inflight + got
  }
  invisible()
}

# The task of chunk k: its elements and their seeds (with the counter of
# the progress bar, and `stdout = FALSE` when the output is dropped).
.map_task <- function(k, st) {
  idx <- st$chunks[[k]]
  task <- list(kind = "chunk", map = st$map_id, k = k,
               x = if (is.null(st$packed)) .map_chunk_x(st$x, idx) else st$packed[idx],
               seeds = if (!is.null(st$seeds)) .seeds_chunk(st$seeds, idx), stop = st$errors == "stop",
               timeout = st$timeout)
  if (!st$stdout) task$stdout <- FALSE
  if (!is.null(st$bar)) task$prog <- st$bar$counter
  task
}

# The map came to its end: its values, in the order and with the names of
# its elements.
.map_finish <- function(st) {
  # What an element cost, for the chunks of the next map of the same
  # environment.
  if (st$timed > 0L) assign("map_cost", list(st$map_id, st$secs / st$timed, st$bytes), envir = st$pool)
  .map_end(st, NULL)
  if (!is.null(st$bar)) st$engine$bar_end(st$pool, st$bar, done = TRUE)
  # The values, in the order and with the names of the elements.
  out <- st$out
  st$out <- NULL
  names(out) <- st$nm
  out
}

# However the map leaves: one that did not come to its end ends now (its
# chunks in flight cancelled), and its bar is cleared.
.map_close <- function(st) {
  if (st$running) .map_end(st, if (st$left > 0L) st$pending)
  if (!is.null(st$bar)) st$engine$bar_end(st$pool, st$bar)
}

# Chunks of plain scalars of one type (see src/pool/chunks.cpp) travel as
# one atomic vector without attributes: a few bytes per element, where a
# list costs a serialized item each. An atomic `x` is such a vector without
# its names (its x[[i]] are plain scalars), which .map_state keeps as
# `packed`; a list has none. A list's chunks are packed one by one as they
# are submitted (`.map_chunk_x`), so the first go out at once.

.map_chunk_x <- function(x, idx) .Call(C_pool_map_pack, x, idx) %||% x[idx]
