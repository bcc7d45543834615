# pool_map: lapply over a pool, and its steps: the checks of its arguments,
# its chunks, its environment in the workers, the submission of its chunks
# and the collection of their results (values, conditions in order,
# retries, errors). Its globals are found in globals.R, its seeds made in
# seeds.R.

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
#' a slow chunk does not hold up the end of the map. `.chunk_size` sets the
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
#' when that is set in the environment of [pool_start()]. A chunk's result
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
#'   with an error of class `norbIPC_timeout`. A worker stuck past it in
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
  # One element of the function mapped last, all else by default: in one
  # routine (C_pool_call_quick), when its value comes plain within a
  # millisecond; else .call_map_one waits for it, cancelling it when
  # interrupted (so the routine's own wait, where an interrupt would find no
  # one to cancel the call, stays short).
  if (length(.x) == 1L && missing(.errors) && is.null(.seed) && is.null(.timeout) &&
      identical(.stdout, TRUE) && identical(.async, FALSE) && identical(.progress, FALSE) &&
      identical(.retries, 0L) && ...length() == 0L && is.null(.chunk_size) && is.vector(.x, "list") &&
      !isTRUE(.worker$active) &&
      !is.null(v <- .Call(C_pool_call_quick, if (is.null(.pool)) .pools$default else .pool, .f,
                          list(.x[[1L]]), 0.001))) {
    if (is.null(oldClass(v))) return(`names<-`(v, names(.x)))
    return(.call_map_one(.subset2(.subset2(v, 1L), "pool"), .x, .f, NULL, "stop", TRUE, v))
  }
  .f <- match.fun(.f)
  .errors <- .map_check_args(.errors, .retries, .chunk_size, .timeout, .stdout)
  if (!is.vector(.x) && !is.list(.x)) .x <- as.list(.x)
  n <- length(.x)
  seeds <- if (is.null(.seed)) NULL else .seeds_make(.seed, n)
  if (isTRUE(.async)) return(.amap(.x, .f, list(...), .pool, .chunk_size, seeds, .errors, .retries,
                                   .timeout, .stdout, .progress))
  if (n == 0L) return(stats::setNames(list(), names(.x)))
  if (isTRUE(.worker$active)) return(.map_sequential(.x, .f, seeds, .errors, list(...)))
  pool <- .map_pool(.pool)
  if (.engine_is_mirai(pool))
    return(.engine_mirai_map(pool, .x, .f, list(...), seeds, .chunk_size, .errors, .retries,
                             .timeout, .stdout, .progress))
  # One element goes as a call (call.R): the lowest fixed cost.
  if (n == 1L && ...length() == 0L && is.null(.timeout) && !isTRUE(.progress) && .retries == 0)
    return(.call_map_one(pool, .x, .f, seeds, .errors, .stdout))
  chunks <- .map_chunks(n, .chunk_size, .subset2(pool, "size"), .subset2(pool, "max_tasks"))
  g <- .globals_find(.f)
  st <- .map_state(pool, .x, seeds, chunks, .errors, .retries, .timeout, .stdout)
  pool$map_depth <- .subset2(pool, "map_depth") + 1L
  on.exit({
    if (st$running) .map_end(pool, if (st$left > 0L) st$pending)
    if (!is.null(st$bar)) .map_bar_end(pool, st$bar)
  })
  st$map_id <- .map_env(pool, list(f = .f, dots = list(...), globals = g$globals,
                                   packages = g$packages))
  if (isTRUE(.progress)) st$bar <- .map_bar(pool, n, environment())
  while (st$left > 0L) {
    .map_fill(st)
    .map_collect(st)
  }
  st$running <- FALSE
  .map_end(pool, NULL)
  if (!is.null(st$bar)) .map_bar_end(pool, st$bar, done = TRUE)
  .map_values(st)
}

# Checks the arguments that pool_map does not pass on; gives `errors` as one
# value. A bad one stops with pool_map's call, as if pool_map had stopped.
.map_check_args <- function(errors, retries, chunk_size, timeout, stdout) {
  if (length(errors) != 1L) errors <- errors[1L]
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
# none). One that is stopped, or whose workers all serve a cluster, is
# refused.
.map_pool <- function(pool) {
  if (is.null(pool)) pool <- .pool_default(TRUE, announce = TRUE)
  bad <- if (!inherits(pool, "norbIPC_pool")) "'.pool' must be a pool from pool_start()"
         else if (.subset2(pool, "stopped")) "the pool has been stopped"
  if (!is.null(bad)) stop(simpleError(paste0("pool_map: ", bad), sys.call(-1L)))
  if (!.engine_is_mirai(pool) && .subset2(pool, "lent_n") >= .subset2(pool, "size"))
    .pool_refuse_lent(pool)
  # Asynchronous maps whose handles were dropped end first (map_async.R).
  if (!is.null(.subset2(pool, "amap_dropped"))) .amap_sweep(pool)
  pool
}

# The chunks of a map of `n` elements, as the positions of their elements
# (runs in order), at most `most` long (a worker retires after max_tasks
# elements, at the end of a chunk). `size` given: runs of `size`. By
# default the sizes decrease: a first round of one chunk per worker holds
# half the elements, and the rest goes in chunks of a quarter of a
# worker's share, so that a map pays for three chunks per worker (where
# equal chunks with the same last chunk would be four), and a slow element
# near the end holds up no more than a quarter share. The cost of an
# element is not known beforehand; these sizes suit both tiny and slow ones
# (measured in bench/map.R).
.map_chunks <- function(n, size, workers, most = Inf) {
  if (!is.null(size)) {
    sizes <- as.integer(min(size, most, n))
  } else {
    first <- max(1, ceiling(n / (2 * workers)))
    rest <- max(1, ceiling(n / (4 * workers)))
    if (first > most) first <- most
    if (rest > most) rest <- most
    sizes <- c(rep(first, min(workers, n %/% first)), rest)
  }
  # Runs of the sizes in turn, the last one repeated.
  k <- length(sizes)
  left <- n - sum(sizes[-k])
  if (left > 0) sizes <- c(sizes[-k], rep(sizes[k], ceiling(left / sizes[k])))
  ends <- pmin(n, cumsum(sizes))
  ends <- ends[c(TRUE, ends[-1L] > ends[-length(ends)])]
  starts <- c(0, ends[-length(ends)]) + 1
  if (length(ends) == 1L) return(list(seq_len(n)))
  .mapply(function(a, b) a:b, list(as.integer(starts), as.integer(ends)), NULL)
}

# The state of one map, an environment its steps share (chunks go by their
# number k):
#   pool, x, nm, seeds, chunks, errors, retries, timeout, stdout   what is
#              mapped and how
#   map_id     the id of the map's environment in the workers (.map_env)
#   running    TRUE until the map has ended (.map_end)
#   todo       the chunks still to submit; `built` the tasks made for the
#              first of them; `blocked` the pool's `took` count when the
#              queue was last found full (no new try until it moves)
#   cap, inflight   at most `cap` chunks in flight, so that slots stay free
#              for the objects workers relay and for other callers' tasks
#   pending    a store (see store.R) of the tasks in flight: task id -> k
#   seen       the pool's `took` count at the last look for results
#   out        the values, by element
#   packed     NULL, or `x` as one atomic vector (see .map_packed)
#   arrived    by chunk, whether it came; `left` counts the chunks still to
#              come, `tries` the retries of each
#   held       NULL, or a store (see store.R) of the warnings, messages
#              and output of the chunks that came with any, until they are
#              shown: as.character(k) -> list(conds =, out =, upto =), see
#              .output_replay_chunk
#   next_relay, any_conds   the first chunk whose warnings and messages
#              wait for the chunks before it (.map_relay_conds)
#   bar, done  the progress bar (or NULL, see .map_bar), and the elements
#              of the chunks that came
# The state is the frame of its constructor (its fields are its variables):
# the quickest environment to make and to change, which a map of one element
# notices.
.map_state <- function(pool, x, seeds, chunks, errors, retries, timeout, stdout) {
  nm <- names(x)
  map_id <- NULL
  running <- TRUE
  left <- length(chunks)
  todo <- seq_len(left)
  built <- list()
  blocked <- NULL
  cap <- max(1L, .subset2(pool, "queue_length") - .subset2(pool, "size") - 1L)
  inflight <- 0L
  pending <- .store_new()
  seen <- .subset2(pool, "took")
  out <- vector("list", length(x))
  packed <- .map_packed(x)
  arrived <- logical(left)
  held <- NULL
  tries <- integer(left)
  next_relay <- 1L
  any_conds <- FALSE
  bar <- NULL
  done <- 0L
  environment()
}

# Chunks of plain scalars of one type (see src/pool/chunks.cpp) travel as
# one atomic vector without attributes: a few bytes per element, where a
# list costs a serialized item each. An atomic `x` is such a vector without
# its names (its x[[i]] are plain scalars); `.map_packed` gives it, NULL for
# a list. A list's chunks are packed one by one as they are submitted
# (`.map_chunk_x`), so the first go out at once.
.map_packed <- function(x) {
  if (!is.atomic(x)) return(NULL)
  if (!is.null(names(x))) names(x) <- NULL
  if (is.null(attributes(x))) x
}

.map_chunk_x <- function(x, idx) .Call(C_pool_map_pack, x, idx) %||% x[idx]

# The map's values, in the order and with the names of its elements.
.map_values <- function(st) {
  out <- st$out
  st$out <- NULL
  names(out) <- st$nm
  out
}

# The workers keep the last map's environment (its function, globals and
# `...`): an unchanged one is not sent again. The pool keeps no reference to
# it between maps (that would keep its objects, a shared segment too, while
# the pool lives), only a digest of what was sent, in which environments
# and external pointers count by identity (see .map_env_signature). While maps
# run, their arguments are held (workers that join then map the shared
# copies), and a map called meanwhile with the very same arguments shares
# the environment; one with others is refused: the running map's queued
# chunks would find the new one. Returns the map id of the environment.
.map_env <- function(pool, key) {
  # A small key of plain values (see .map_env_signature) is kept between maps:
  # identical() is immediate for the very same objects, where a digest
  # costs a serialization.
  small <- .subset2(pool, "env_small")
  if (!is.null(small) && identical(small, key)) return(.subset2(pool, "env_map"))
  outer <- .subset2(pool, "map_depth") > 1L
  if (outer && identical(.subset2(pool, "env_key"), key)) return(.subset2(pool, "env_map"))
  sent <- key
  sent$dots <- .share_large(key$dots)
  sent$globals <- .share_large(key$globals)
  sig <- .map_env_signature(pool, sent)
  if (!identical(sig$digest, .subset2(pool, "env_digest"))) {
    if (outer)
      stop("pool_map: a map is already running on this pool (this one was called while ",
           "it waits, from a condition handler say, or an asynchronous map is not yet ",
           "collected), and this map has another function or other arguments; run it after ",
           "that map ends, or on another pool", call. = FALSE)
    pool$env_digest <- NULL
    pool$env_small <- NULL
    pool$map_counter <- .subset2(pool, "map_counter") + 1L
    map_id <- sprintf("%s#%d", .subset2(pool, "name"), .subset2(pool, "map_counter"))
    # The setups of pool_eval() go with every environment (see eval.R).
    .Call(C_pool_set_env, .subset2(pool, "q"),
          c(list(map = map_id, setups = .subset2(pool, "setups")), sent))
    pool$env_digest <- sig$digest
    pool$env_refs <- sig$refs
    pool$env_map <- map_id
    if (sig$small) pool$env_small <- key
  }
  if (!outer && is.null(.subset2(pool, "env_small"))) {
    pool$env_key <- key
    pool$env_sent <- sent
  }
  .subset2(pool, "env_map")
}

# A digest of `sent` as it is serialized, environments and external
# pointers (which identical() compares by identity) not walked but named:
# the ones met in the environment the workers have keep their names (found
# through weak references, which keep nothing alive), others get new ones.
# Returns the digest, the weak references of the objects named, and whether
# `sent` is small: a short serialization of plain values, no environment
# (but the source files of functions), external pointer or ALTREP object (a
# shared vector) in it, nothing that holds more than itself.
.map_env_signature <- function(pool, sent) {
  known <- .subset2(pool, "env_refs")
  named <- list()
  plain <- TRUE
  hook <- function(x) {
    if (!is.environment(x) && typeof(x) != "externalptr") return(NULL)
    if (!inherits(x, "srcfile")) plain <<- FALSE
    for (r in known) {
      if (identical(.Call(C_pool_weak_key, r$ref), x)) {
        named[[length(named) + 1L]] <<- r
        return(r$id)
      }
    }
    pool$ref_counter <- .subset2(pool, "ref_counter") + 1
    id <- sprintf("norbIPC ref %.0f", .subset2(pool, "ref_counter"))
    named[[length(named) + 1L]] <<- list(ref = .Call(C_pool_weak_ref, x), id = id)
    id
  }
  digest <- .Call(C_pool_env_digest, sent, hook)
  list(digest = as.vector(digest), refs = named,
       small = plain && isTRUE(attr(digest, "small")))
}

# Submits chunks as slots come free: as many of the chunks to submit as the
# cap leaves room for, and none while nothing left the queue since it was
# last found full. The tasks made for chunks that did not fit are kept for
# the next try.
.map_fill <- function(st) {
  pool <- st$pool
  todo <- st$todo
  room <- min(length(todo), st$cap - st$inflight)
  if (room <= 0L || identical(st$blocked, .subset2(pool, "took"))) return(invisible())
  built <- st$built
  if (length(built) < room)
    built <- c(built, lapply(todo[(length(built) + 1L):room], .map_task, st = st))
  got <- .map_submit(pool, st$pending, if (length(built) == room) built else built[seq_len(room)],
                     todo[seq_len(room)])
  if (got) {
    st$todo <- todo[-seq_len(got)]
    built <- built[-seq_len(got)]
    st$inflight <- st$inflight + got
  }
  st$built <- built
  st$blocked <- if (got < room) .subset2(pool, "took")
  invisible()
}

# The task of chunk k: its elements and their seeds (with the counter of
# the progress bar, and `stdout = FALSE` when the output is dropped).
.map_task <- function(k, st) {
  idx <- st$chunks[[k]]
  task <- list(kind = "chunk", map = st$map_id, k = k,
               x = if (is.null(st$packed)) .map_chunk_x(st$x, idx) else st$packed[idx],
               seeds = if (is.null(st$seeds)) NULL else st$seeds[idx], stop = st$errors == "stop",
               timeout = st$timeout)
  if (!st$stdout) task$stdout <- FALSE
  if (!is.null(st$bar)) task$prog <- st$bar$counter
  task
}

# Submits `tasks` (chunks `ks`) as far as the queue has room and records
# them as pending in the same step; returns how many went in.
.map_submit <- function(pool, pending, tasks, ks) suspendInterrupts({
  ids <- .Call(C_pool_submit, .subset2(pool, "q"), tasks)
  if (length(ids)) .store_put_all(pending, ids, as.list(ks[seq_along(ids)]))
  length(ids)
})

# Takes in what came, waiting at most a moment for a first result, and
# handles the chunks that came in the order they came.
.map_collect <- function(st) {
  taken <- .map_take(st$pool, st$pending, st$seen, 0.05)
  st$seen <- taken$seen
  .Call(C_pool_interrupts)
  ks <- taken$ks
  st$inflight <- st$inflight - length(ks)
  for (i in seq_along(ks)) .map_arrive(st, ks[i], taken$entries[[i]])
  if (!is.null(st$bar)) .map_bar_update(st$pool, st$bar, st$done)
  invisible()
}

# Takes in results (waiting at most `timeout` seconds for a first one) and
# takes this map's finished entries out of the store and of `pending`. Its
# results may have been taken in by anyone (a future polled, a map called
# from a handler): when the pool's `took` count moved since `seen`, the
# store is searched for every pending chunk. Returns the entries, their
# chunk numbers and the count now.
.map_take <- function(pool, pending, seen, timeout) suspendInterrupts({
  store <- .subset2(pool, "store")
  mine <- if (.subset2(pool, "took") != seen) .store_present(store, .store_keys(pending)) else character()
  got <- .pool_pump(pool, if (length(mine)) 0 else timeout)
  if (length(got)) mine <- c(mine, .store_present(pending, got))
  entries <- NULL
  ks <- integer()
  if (length(mine)) {
    entries <- .store_take(store, mine)
    ks <- unlist(.store_take(pending, mine), use.names = FALSE)
    relays <- .subset2(pool, "relays")
    # Objects an element sent with .pool_relay() have no one to go to.
    .store_drop(relays, .store_present(relays, mine))
  }
  list(entries = entries, ks = ks, seen = .subset2(pool, "took"))
})

# Chunk k came with entry `e`: a chunk whose worker died is run again while
# it has retries left; otherwise it is kept among the chunks that came
# (failed elements and all), its conditions are signalled in order, and
# with .errors = "stop" a failed element stops the map.
.map_arrive <- function(st, k, e) {
  idx <- st$chunks[[k]]
  if (is.null(e$values) && !is.null(st$timeout) && isTRUE(e$note > 0L)) {
    e <- .map_stuck(e, idx, st$timeout)
    if (st$errors == "collect" && length(idx) > 1L) return(.map_rerun_rest(st, k, e))
  }
  if (is.null(e$values)) {
    if (isTRUE(e$died) && st$tries[k] < st$retries) return(.map_retry(st, k))
    e <- .map_failed(e, idx, st$nm)
  }
  st$left <- st$left - 1L
  if (length(e$conds) || length(e$out)) {
    if (is.null(st$held)) st$held <- .store_new()
    .store_put(st$held, as.character(k), list(conds = e$conds, out = e$out))
    st$any_conds <- TRUE
  }
  if (length(e$failed) && st$errors == "stop") .map_stop(st, k, e)
  # The values go in as they come, while the workers still compute: in
  # place, by one native call (packed values expanded there). The vector
  # of arrivals is out of the state while it changes: `st$arrived[k] <-`
  # would copy it.
  .Call(C_pool_map_place, st$out, idx, e$values)
  arrived <- st$arrived
  st$arrived <- NULL
  arrived[k] <- TRUE
  st$arrived <- arrived
  if (st$any_conds) .map_relay_conds(st)
  if (!is.null(st$bar)) st$done <- st$done + length(idx)
  invisible()
}

# The entry of a chunk whose worker, stuck past the time-out of its element
# `e$note`, killed itself (see .worker_run_timed): that element failed.
.map_stuck <- function(e, idx, timeout) {
  values <- vector("list", length(idx))
  values[[min(e$note, length(idx))]] <- .timeout_error(timeout, stuck = TRUE)
  list(values = values, failed = min(e$note, length(idx)), conds = list())
}

# Chunk k lost its values with its stuck worker: the element that timed out
# keeps its failure, the others go back among the chunks to submit.
.map_rerun_rest <- function(st, k, e) {
  idx <- st$chunks[[k]]
  out <- st$out
  st$out <- NULL
  out[idx[e$failed]] <- e$values[e$failed]
  st$out <- out
  if (!is.null(st$bar)) st$done <- st$done + 1L
  chunks <- st$chunks
  chunks[[k]] <- idx[-e$failed]
  st$chunks <- chunks
  st$todo <- c(st$todo, k)
  st$blocked <- NULL
  invisible()
}

# Chunk k goes back among the chunks to submit.
.map_retry <- function(st, k) {
  tries <- st$tries
  tries[k] <- tries[k] + 1L
  st$tries <- tries
  st$todo <- c(st$todo, k)
  st$blocked <- NULL
  invisible()
}

# The entry of a chunk that came without values (its worker died, its result
# could not be sent or read): each element fails with the reason.
.map_failed <- function(e, idx, nm) {
  cond <- if (isTRUE(e$died)) {
    .worker_died(e$pid, sprintf("element%s %s", if (length(idx) > 1) "s" else "",
                               .map_element_label(idx, nm)))
  } else if (!is.null(e$condition)) e$condition else simpleError("the chunk's result could not be read")
  list(values = rep(list(cond), length(idx)), failed = seq_along(idx), conds = list())
}

# Signals the warnings and messages that came and prints the output, in the
# order of the elements: a chunk's wait until every chunk before it has
# come. The chunks up to `gone` count as come, and none after it is shown
# (see .map_stop).
.map_relay_conds <- function(st, gone = 0L) {
  arrived <- st$arrived
  held <- st$held
  last <- if (gone > 0L) gone else length(arrived)
  while ((j <- st$next_relay) <= last && (j <= gone || arrived[j])) {
    key <- as.character(j)
    h <- if (!is.null(held)) .subset2(held, key)
    if (!is.null(h)) {
      .output_replay_chunk(h$conds, h$out, h$upto)
      .store_drop(held, key)
    }
    st$next_relay <- j + 1L
  }
}

# Element `e$failed[1]` of chunk k stops the map. The map ends before the
# error is signalled: its queued chunks are dropped, and a map called from a
# handler may set up the workers. Then the warnings, messages and output
# are shown as if every chunk up to k had come (of those after it, none),
# those of chunk k up to the failing element's error; then the error.
.map_stop <- function(st, k, e) {
  st$running <- FALSE
  .map_end(st$pool, st$pending)
  first <- e$failed[1L]
  if (length(e$conds) || length(e$out))
    .store_put(st$held, as.character(k), list(conds = Filter(function(c) c$i <= first, e$conds),
                                              out = e$out, upto = e$failed_at[1L] %||% 0L))
  .map_relay_conds(st, gone = k)
  stop(.map_element_error(e$values[[first]], st$chunks[[k]][first], st$nm))
}

# The end of a map, however it ends: its chunks still queued are dropped and
# the results of those running will be discarded.
# The last map to end lets go of the arguments.
.map_end <- function(pool, pending) suspendInterrupts({
  depth <- max(0L, .subset2(pool, "map_depth") - 1L)
  pool$map_depth <- depth
  if (!is.null(pending)) {
    keys <- .store_keys(pending)
    if (length(keys)) .pool_cancel(pool, as.integer(keys))
    .store_drop(pending, keys)
  }
  if (depth == 0L) {
    pool$env_key <- NULL
    pool$env_sent <- NULL
  }
})

.map_element_label <- function(idx, nm) {
  lab <- if (is.null(nm)) as.character(idx) else sprintf("%d (%s)", idx, nm[idx])
  if (length(lab) > 3) paste0(paste(lab[1:3], collapse = ", "), ", ...") else paste(lab, collapse = ", ")
}

# The error of element j: the original condition (class and fields kept),
# its message naming the element.
.map_element_error <- function(cond, j, nm) {
  if (!inherits(cond, "condition")) cond <- simpleError(as.character(cond))
  what <- if (is.null(nm) || !nzchar(nm[j])) sprintf("element %d", j)
          else sprintf("element %d (%s)", j, nm[j])
  cond$message <- sprintf("pool_map: %s failed: %s", what, conditionMessage(cond))
  cond$element <- j
  cond$element_name <- if (is.null(nm)) NA_character_ else nm[j]
  if (!inherits(cond, "error")) class(cond) <- c(class(cond), "error")
  cond
}

.map_resignal <- function(cond) {
  if (inherits(cond, "warning")) {
    warning(cond)
  } else if (inherits(cond, "message")) {
    message(cond)
  } else {
    signalCondition(cond)
  }
}

# What lapply would do, with the seeds of the map set per element.
.map_sequential <- function(.x, .f, seeds, errors, dots) {
  out <- vector("list", length(.x))
  for (i in seq_along(.x)) {
    if (!is.null(seeds)) assign(".Random.seed", seeds[[i]], envir = globalenv())
    v <- if (errors == "collect") {
      tryCatch(do.call(.f, c(list(.x[[i]]), dots), quote = TRUE), error = function(e) e)
    } else {
      withCallingHandlers(do.call(.f, c(list(.x[[i]]), dots), quote = TRUE),
                          error = function(e) stop(.map_element_error(e, i, names(.x))))
    }
    if (!is.null(v)) out[[i]] <- v
  }
  names(out) <- names(.x)
  out
}
