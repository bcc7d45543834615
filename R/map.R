# pool_map: lapply over a pool, with its chunks, seeds, globals, errors,
# progress and interrupts.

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
#' workers makes about `4 * w` chunks (chunks of `ceiling(n / (4 * w))`
#' elements): few enough that the cost per chunk is shared by many
#' elements, enough that a slow chunk does not hold up the end of the map.
#' `.chunk_size` sets the number of elements per chunk instead.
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
#' while the map waits drops the map's queued chunks, lets the running ones
#' end and discards their results; the pool stays ready. A chunk's result
#' that its worker cannot send (serialization fails, a full spill disk)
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
#'   or an interrupt clears its bar.
#' @param .errors `"stop"`: the first failing element stops the map with an
#'   error that names the element and keeps the original message and class;
#'   `"collect"`: the map runs to the end and failed elements hold their
#'   condition objects.
#' @param .retries How many times a chunk whose worker died is run again
#'   before its elements fail.
#' @param .stdout Print what the elements print in this session (TRUE), or
#'   drop it (FALSE).
#' @return A list like `lapply(.x, .f, ...)`.
#' @examples
#' p <- pool_start(2)
#' x <- 10
#' pool_map(c(a = 1, b = 2, c = 3), function(i) i + x, .pool = p)
#' pool_map(1:3, function(i) runif(1), .pool = p, .seed = 42)
#' pool_stop(p)
#' @export
pool_map <- function(.x, .f, ..., .pool = NULL, .chunk_size = NULL, .seed = NULL,
                     .progress = FALSE, .errors = c("stop", "collect"), .retries = 0L,
                     .stdout = TRUE) {
  # Written for a low fixed cost: few closure calls, no S3 dispatch on the
  # pool, work per chunk rather than per element.
  .f <- match.fun(.f)
  if (length(.errors) != 1L) .errors <- .errors[1L]
  if (!(.errors %in% c("stop", "collect"))) stop("pool_map: '.errors' must be \"stop\" or \"collect\"")
  if (!is.numeric(.retries) || length(.retries) != 1L || is.na(.retries) || .retries < 0)
    stop("pool_map: '.retries' must be a non-negative whole number")
  if (!is.null(.chunk_size) && (!is.numeric(.chunk_size) || length(.chunk_size) != 1L ||
                                is.na(.chunk_size) || .chunk_size < 1))
    stop("pool_map: '.chunk_size' must be a positive whole number")
  if (!is.logical(.stdout) || length(.stdout) != 1L || is.na(.stdout))
    stop("pool_map: '.stdout' must be TRUE or FALSE")
  if (!is.vector(.x) && !is.list(.x)) .x <- as.list(.x)
  n <- length(.x)
  nm <- names(.x)
  seeds <- if (is.null(.seed)) NULL else .make_seeds(.seed, n)
  if (n == 0L) return(stats::setNames(list(), nm))
  if (isTRUE(.worker$active)) return(.map_sequential(.x, .f, seeds, .errors, list(...)))
  pool <- if (is.null(.pool)) .pool_default(TRUE, announce = TRUE) else .pool
  if (!inherits(pool, "norbIPC_pool")) stop("pool_map: '.pool' must be a pool from pool_start()")
  if (.subset2(pool, "stopped")) stop("pool_map: the pool has been stopped")
  if (.subset2(pool, "lent_n") >= .subset2(pool, "size")) .pool_refuse_lent(pool)
  size <- if (is.null(.chunk_size)) ceiling(n / (4 * .subset2(pool, "size"))) else as.integer(.chunk_size)
  # A worker retires after max_tasks elements, at the end of a chunk.
  size <- min(size, .subset2(pool, "max_tasks"))
  nchunks <- as.integer(ceiling(n / size))
  chunks <- if (nchunks == 1L) list(seq_len(n)) else
    lapply(seq_len(nchunks), function(k) ((k - 1L) * size + 1L):min(n, k * size))
  g <- .find_globals(.f)
  pending <- new.env(parent = emptyenv())   # task id -> chunk number
  left <- nchunks
  pool$map_depth <- .subset2(pool, "map_depth") + 1L
  running <- TRUE
  bar <- NULL
  on.exit({
    if (running) .map_end(pool, if (left > 0L) pending)
    if (!is.null(bar)) .map_bar_end(pool, bar)
  })
  map_id <- .map_env(pool, list(f = .f, dots = list(...), globals = g$globals,
                                packages = g$packages))
  make_task <- function(k) {
    idx <- chunks[[k]]
    task <- list(kind = "chunk", map = map_id, k = k, x = .x[idx],
                 seeds = if (is.null(seeds)) NULL else seeds[idx])
    if (!.stdout) task$stdout <- FALSE
    if (!is.null(bar)) task$prog <- bar$counter
    task
  }
  out <- vector("list", n)
  tries <- integer(nchunks)
  # Chunks go in as slots come free: `todo` are the chunks still to submit,
  # `built` the tasks made for its first ones, `blocked` the pool's `took`
  # count when the queue was last found full. At most `cap` chunks are in
  # flight, so that slots stay free for the objects workers relay and for
  # other callers' tasks.
  todo <- seq_len(nchunks)
  built <- list()
  blocked <- NULL
  cap <- max(1L, .subset2(pool, "queue_length") - .subset2(pool, "size") - 1L)
  inflight <- 0L
  seen <- .subset2(pool, "took")
  if (isTRUE(.progress)) bar <- .map_bar(pool, n)
  done <- 0L
  # Warnings and messages are signalled in the order of the elements: a
  # chunk's wait until every chunk before it has arrived.
  held_conds <- vector("list", nchunks)
  arrived <- logical(nchunks)
  next_relay <- 1L
  any_conds <- FALSE
  flush_conds <- function() {
    while (next_relay <= nchunks && arrived[next_relay]) {
      h <- held_conds[[next_relay]]
      if (!is.null(h)) .replay_chunk(h$conds, h$out, h$upto)
      held_conds[next_relay] <<- list(NULL)
      next_relay <<- next_relay + 1L
    }
  }
  while (left > 0L) {
    room <- min(length(todo), cap - inflight)
    if (room > 0L && !identical(blocked, .subset2(pool, "took"))) {
      if (length(built) < room)
        built <- c(built, lapply(todo[(length(built) + 1L):room], make_task))
      got <- .map_submit(pool, pending, if (length(built) == room) built else built[seq_len(room)],
                         todo[seq_len(room)])
      if (got) {
        todo <- todo[-seq_len(got)]
        built <- built[-seq_len(got)]
        inflight <- inflight + got
      }
      blocked <- if (got < room) .subset2(pool, "took")
    }
    taken <- .map_take(pool, pending, seen, 0.05)
    seen <- taken$seen
    .Call(C_pool_interrupts)
    if (!is.null(bar)) .map_bar_update(pool, bar, done)
    ks <- taken$ks
    inflight <- inflight - length(ks)
    for (i in seq_along(ks)) {
      k <- ks[i]
      e <- taken$entries[[i]]
      idx <- chunks[[k]]
      if (is.null(e$values)) {
        if (isTRUE(e$died) && tries[k] < .retries) {
          tries[k] <- tries[k] + 1L
          todo <- c(todo, k)
          blocked <- NULL
          next
        }
        cond <- if (isTRUE(e$died)) {
          .worker_died(e$pid, sprintf("element%s %s", if (length(idx) > 1) "s" else "",
                                     .element_label(idx, nm)))
        } else if (!is.null(e$condition)) e$condition else simpleError("the chunk's result could not be read")
        e <- list(values = rep(list(cond), length(idx)), failed = seq_along(idx), conds = list())
      }
      left <- left - 1L
      if (length(e$conds) || length(e$out)) {
        held_conds[k] <- list(list(conds = e$conds, out = e$out))
        any_conds <- TRUE
      }
      arrived[k] <- TRUE
      if (length(e$failed) && .errors == "stop") {
        # The map ends before the error is signalled: its queued chunks are
        # dropped, and a map called from a handler may set up the workers.
        running <- FALSE
        .map_end(pool, pending)
        # The output and conditions of the elements before the failing one
        # (and its own up to the error) first.
        held_conds[k] <- list(list(conds = Filter(function(c) c$i <= e$failed[1L], e$conds),
                                   out = e$out, upto = e$failed_at[1L] %||% 0L))
        # Chunks after it that came first are not shown.
        arrived <- seq_len(nchunks) <= k
        flush_conds()
        stop(.element_error(e$values[[e$failed[1L]]], idx[e$failed[1L]], nm))
      }
      out[idx] <- e$values
      done <- done + length(idx)
      if (any_conds) flush_conds()
      if (!is.null(bar)) .map_bar_update(pool, bar, done)
    }
  }
  running <- FALSE
  .map_end(pool, NULL)
  if (!is.null(bar)) .map_bar_end(pool, bar, done = TRUE)
  names(out) <- nm
  out
}

# The workers keep the last map's environment (its function, globals and
# `...`): an unchanged one is not sent again. The pool keeps no reference to
# it between maps (that would keep its objects, a shared segment too, while
# the pool lives), only a digest of what was sent, in which environments
# and external pointers count by identity (see .env_signature). While maps
# run, their arguments are held (workers that join then map the shared
# copies), and a map called meanwhile with the very same arguments shares
# the environment; one with others is refused: the running map's queued
# chunks would find the new one. Returns the map id of the environment.
.map_env <- function(pool, key) {
  # A small key of plain values (see .env_signature) is kept between maps:
  # identical() is immediate for the very same objects, where a digest
  # costs a serialization.
  small <- .subset2(pool, "env_small")
  if (!is.null(small) && identical(small, key)) return(.subset2(pool, "env_map"))
  outer <- .subset2(pool, "map_depth") > 1L
  if (outer && identical(.subset2(pool, "env_key"), key)) return(.subset2(pool, "env_map"))
  sent <- key
  sent$dots <- .share_large(key$dots)
  sent$globals <- .share_large(key$globals)
  sig <- .env_signature(pool, sent)
  if (!identical(sig$digest, .subset2(pool, "env_digest"))) {
    if (outer)
      stop("pool_map: a map is already running on this pool (this one was called while ",
           "it waits, from a condition handler say), and this map has another function or ",
           "other arguments; run it after that map ends, or on another pool", call. = FALSE)
    pool$env_digest <- NULL
    pool$env_small <- NULL
    pool$map_counter <- .subset2(pool, "map_counter") + 1L
    map_id <- sprintf("%s#%d", .subset2(pool, "name"), .subset2(pool, "map_counter"))
    # The setups of pool_eval() go with every environment (see R/eval.R).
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
.env_signature <- function(pool, sent) {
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

# Submits `tasks` (chunks `ks`) as far as the queue has room and records
# them as pending in the same step; returns how many went in.
.map_submit <- function(pool, pending, tasks, ks) suspendInterrupts({
  ids <- .Call(C_pool_submit, .subset2(pool, "q"), tasks)
  if (length(ids)) list2env(stats::setNames(as.list(ks[seq_along(ids)]), ids), envir = pending)
  length(ids)
})

# Takes in results (waiting at most `timeout` seconds for a first one) and
# takes this map's finished entries out of the store and of `pending`. Its
# results may have been taken in by anyone (a future polled, a map called
# from a handler): when the pool's `took` count moved since `seen`, the
# store is searched for every pending chunk. Returns the entries, their
# chunk numbers and the count now.
.map_take <- function(pool, pending, seen, timeout) suspendInterrupts({
  store <- .subset2(pool, "store")
  mine <- if (.subset2(pool, "took") != seen) .present(store, .live_keys(pending)) else character()
  got <- .pool_pump(pool, if (length(mine)) 0 else timeout)
  if (length(got))
    mine <- c(mine, got[!vapply(mget(got, envir = pending, ifnotfound = list(NULL)), is.null, TRUE)])
  entries <- NULL
  ks <- integer()
  if (length(mine)) {
    entries <- mget(mine, envir = store)
    ks <- unlist(mget(mine, envir = pending), use.names = FALSE)
    .drop(store, mine)
    .drop(pending, mine)
    relays <- .subset2(pool, "relays")
    # Objects an element sent with .pool_relay() have no one to go to.
    .drop(relays, .present(relays, mine))
  }
  list(entries = entries, ks = ks, seen = .subset2(pool, "took"))
})

# The end of a map, however it ends: its chunks still queued are dropped and
# the results of those running will be discarded.
# The last map to end lets go of the arguments.
.map_end <- function(pool, pending) suspendInterrupts({
  depth <- max(0L, .subset2(pool, "map_depth") - 1L)
  pool$map_depth <- depth
  if (!is.null(pending)) {
    keys <- .live_keys(pending)
    if (length(keys)) .pool_cancel(pool, as.integer(keys))
    .drop(pending, keys)
  }
  if (depth == 0L) {
    pool$env_key <- NULL
    pool$env_sent <- NULL
  }
})

.element_label <- function(idx, nm) {
  lab <- if (is.null(nm)) as.character(idx) else sprintf("%d (%s)", idx, nm[idx])
  if (length(lab) > 3) paste0(paste(lab[1:3], collapse = ", "), ", ...") else paste(lab, collapse = ", ")
}

# The error of element j: the original condition (class and fields kept),
# its message naming the element.
.element_error <- function(cond, j, nm) {
  if (!inherits(cond, "condition")) cond <- simpleError(as.character(cond))
  what <- if (is.null(nm) || !nzchar(nm[j])) sprintf("element %d", j)
          else sprintf("element %d (%s)", j, nm[j])
  cond$message <- sprintf("pool_map: %s failed: %s", what, conditionMessage(cond))
  cond$element <- j
  cond$element_name <- if (is.null(nm)) NA_character_ else nm[j]
  if (!inherits(cond, "error")) class(cond) <- c(class(cond), "error")
  cond
}

.resignal <- function(cond) {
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
                          error = function(e) stop(.element_error(e, i, names(.x))))
    }
    if (!is.null(v)) out[[i]] <- v
  }
  names(out) <- names(.x)
  out
}

# `values` (a list) with its large shareable elements replaced by shared
# copies (see share()); the others, and any that cannot be shared (a full
# /dev/shm, an unsupported column), as they are.
.share_large <- function(values) {
  if (!length(values)) return(values)
  threshold <- getOption("norbIPC.share_threshold", 1e6)
  if (!is.numeric(threshold) || length(threshold) != 1L || is.na(threshold)) threshold <- 1e6
  for (i in seq_along(values)) {
    v <- values[[i]]
    if (.data_bytes(v) >= threshold && !is_shared(v))
      values[i] <- list(tryCatch(share(v), error = function(e) v))
  }
  values
}

# Bytes of the data of an atomic vector or of a data frame's atomic
# columns, without walking character strings; 0 for anything else.
.data_bytes <- function(v) {
  if (is.data.frame(v)) return(sum(vapply(unclass(v), .data_bytes, 0)))
  if (!is.atomic(v) || is.null(v) || isS4(v)) return(0)
  width <- switch(typeof(v), double = 8, integer = 4, logical = 4, raw = 1, complex = 16,
                  character = 8, 0)
  width * length(v)
}

# The globals `f` uses from outside itself, and the packages they come
# from. The functions it calls that live outside packages (a helper of the
# global environment, a closure of a local frame) are searched in turn, so
# that the constants they use travel too. Searching costs about a
# millisecond per function, so what was found is kept for the last function
# seen (one per cache); the values are read anew on every call. What was
# found still holds while `f` is the same, no name that was missing exists
# now and every function searched through is still the same object.
#
# `globals` are what the workers get for `f`: the values of the global
# environment (and of attached environments), then those of local frames
# under other names. Of these, `path` are the ones of the global (and
# attached) environments, which a function of the global environment sees,
# and `locals` the ones `f` itself takes from local frames (the frames of
# its own environment travel with it; a foreach body has no environment of
# its own). Objects a package does not export travel as globals too.
# The cache keeps nothing alive that would not live anyway: environments
# that are not lasting ones (the global environment, a package's) are held
# through weak references, and functions without their environments.
.globals_cache <- new.env(parent = emptyenv())

.find_globals <- function(f, cache = .globals_cache) {
  if (is.primitive(f)) return(list(globals = NULL, path = NULL, locals = NULL, packages = character()))
  found <- if (.globals_same_fun(cache, f)) .globals_unweak(cache$found)
  vals <- NULL
  if (!is.null(found) && !.globals_appeared(found)) {
    vals <- .globals_read(found)
    if (!is.null(vals) && !.globals_same_closures(found, vals)) vals <- NULL
  }
  if (is.null(vals)) {
    cache$found <- NULL
    found <- .search_globals(f)
    vals <- .globals_read(found)
    .globals_keep(cache, f, found)
  }
  list(globals = if (length(found$shared)) vals[found$shared],
       path = if (length(found$path)) vals[found$path],
       locals = if (length(found$local)) vals[found$local],
       packages = found$packages)
}

# The values of the globals found, or NULL when one can no longer be read.
.globals_read <- function(found) {
  nm <- found$names
  if (!length(nm)) return(list())
  where <- found$where
  gone <- .globals_cache
  vals <- vector("list", length(nm))
  for (i in seq_along(nm)) {
    v <- if (nm[i] == "...") eval(quote(list(...)), where[[i]])
         else get0(nm[i], envir = where[[i]], inherits = FALSE, ifnotfound = gone)
    if (identical(v, gone)) return(NULL)
    if (!is.null(v)) vals[[i]] <- v
  }
  names(vals) <- nm
  vals
}

.globals_appeared <- function(found) {
  for (u in found$unresolved) if (exists(u[[1]], envir = u[[2]])) return(TRUE)
  FALSE
}

.globals_same_closures <- function(found, vals) {
  for (j in seq_along(found$scanned))
    if (!identical(vals[[found$scanned[j]]], found$closures[[j]])) return(FALSE)
  TRUE
}

# Environments that live as long as the session (or their package).
.lasting_env <- function(e) {
  identical(e, globalenv()) || identical(e, baseenv()) || isNamespace(e) ||
    startsWith(environmentName(e), "package:")
}
.weaken <- function(e) if (.lasting_env(e)) e else .Call(C_pool_weak_ref, e)
.unweak <- function(w) if (typeof(w) == "weakref") .Call(C_pool_weak_key, w) else w

# What the cache keeps of `f` and of what was found in it.
.globals_keep <- function(cache, f, found) {
  env <- environment(f)
  cache$env <- if (!.lasting_env(env)) .Call(C_pool_weak_ref, env)
  if (!is.null(cache$env)) environment(f) <- emptyenv()
  found$where <- lapply(found$where, .weaken)
  found$unresolved <- lapply(found$unresolved, function(u) list(u[[1L]], .weaken(u[[2L]])))
  found$closures <- lapply(found$closures, function(fn) {
    e <- environment(fn)
    environment(fn) <- emptyenv()
    list(fn, .weaken(e))
  })
  cache$f <- f
  cache$found <- found
}

.globals_same_fun <- function(cache, f) {
  if (is.null(cache$found)) return(FALSE)
  if (is.null(cache$env)) return(identical(cache$f, f))
  bare <- f
  environment(bare) <- emptyenv()
  identical(cache$f, bare) && identical(.unweak(cache$env), environment(f))
}

# What was found, with its environments back; NULL when one of them has
# gone (then nothing found can hold).
.globals_unweak <- function(found) {
  where <- lapply(found$where, .unweak)
  if (any(vapply(where, is.null, NA))) return(NULL)
  unresolved <- lapply(found$unresolved, function(u) list(u[[1L]], .unweak(u[[2L]])))
  if (any(vapply(unresolved, function(u) is.null(u[[2L]]), NA))) return(NULL)
  closures <- lapply(found$closures, function(c) {
    e <- .unweak(c[[2L]])
    if (is.null(e)) return(NULL)
    fn <- c[[1L]]
    environment(fn) <- e
    fn
  })
  if (any(vapply(closures, is.null, NA))) return(NULL)
  found$where <- where
  found$unresolved <- unresolved
  found$closures <- closures
  found
}

# Searches `f`, then every closure among its globals that lives outside
# packages, each once. Each global found is kept with the environment it
# was found in; a name found in two places is kept twice.
.search_globals <- function(f) {
  s <- new.env(parent = emptyenv())
  s$names <- character()
  s$where <- list()
  s$top <- s$path <- logical()
  s$unresolved <- s$closures <- s$queue <- list()
  s$pkgs <- character()
  s$scanned <- integer()
  seen <- list(f)
  .search_one(s, f, top = TRUE)
  while (length(s$queue)) {
    fn <- s$queue[[1L]]
    s$queue <- s$queue[-1L]
    if (any(vapply(seen, identical, NA, fn))) next
    seen[[length(seen) + 1L]] <- fn
    .search_one(s, fn, top = FALSE)
  }
  names <- s$names
  on_path <- which(s$path)
  on_path <- on_path[!duplicated(names[on_path])]
  shared <- c(on_path, which(!s$path))
  shared <- shared[!duplicated(names[shared])]
  local <- which(!s$path & s$top)
  list(names = names, where = s$where, unresolved = s$unresolved, scanned = s$scanned,
       closures = s$closures, shared = shared, path = on_path,
       local = local[!duplicated(names[local])],
       packages = setdiff(unique(s$pkgs), "base"))
}

# Adds the globals of `fn` to the search state `s`; queues the closures
# among them that live outside packages.
.search_one <- function(s, fn, top) {
  env <- environment(fn)
  g <- suppressWarnings(globals::globalsOf(fn, envir = env, mustExist = FALSE, recursive = FALSE))
  gw <- attr(g, "where")
  for (i in seq_along(g)) {
    w <- gw[[i]]
    name <- names(g)[i]
    if (is.null(w)) {
      s$unresolved[[length(s$unresolved) + 1L]] <- list(name, env)
      next
    }
    kind <- .globals_kind(w, name)
    if (!is.na(kind[2])) s$pkgs <- c(s$pkgs, kind[2])
    if (kind[1] == "package") next
    if (any(vapply(s$where[s$names == name], identical, NA, w))) next
    s$names <- c(s$names, name)
    s$where[[length(s$where) + 1L]] <- w
    s$top <- c(s$top, top)
    s$path <- c(s$path, kind[1] == "path")
    v <- g[[i]]
    if (typeof(v) == "closure" && !isNamespace(topenv(environment(v)))) {
      s$queue[[length(s$queue) + 1L]] <- v
      s$scanned <- c(s$scanned, length(s$names))
      s$closures[[length(s$closures) + 1L]] <- v
    }
  }
  invisible(s)
}

# Where the global `name` lives: c("package", package) for base, an
# attached package or what a namespace exports; c("path", package) for what
# a namespace keeps to itself (the workers load the package and get the
# object); "path" for the global environment and the environments attached
# after it; "frame" for any other (a local frame).
.globals_kind <- function(w, name) {
  if (identical(w, baseenv()) || identical(w, emptyenv())) return(c("package", "base"))
  if (isNamespace(w)) {
    pkg <- getNamespaceName(w)
    exported <- pkg == "base" || exists(name, envir = getNamespaceInfo(w, "exports"), inherits = FALSE)
    return(c(if (exported) "package" else "path", pkg))
  }
  wn <- environmentName(w)
  if (startsWith(wn, "package:")) return(c("package", substring(wn, 9L)))
  e <- globalenv()
  while (!identical(e, emptyenv())) {
    if (identical(e, w)) return(c("path", NA))
    e <- parent.env(e)
  }
  c("frame", NA)
}

# One L'Ecuyer-CMRG seed per element, made as future.apply makes them: the
# first is the next substream of the initial seed, each further one the
# next stream of the one before.
.make_seeds <- function(seed, n) {
  if (is.null(seed) || isFALSE(seed)) return(NULL)
  first <- .initial_seed(seed)
  seeds <- vector("list", n)
  if (n == 0L) return(seeds)
  s <- parallel::nextRNGSubStream(first)
  for (i in seq_len(n)) {
    seeds[[i]] <- s
    if (i < n) s <- parallel::nextRNGStream(s)
  }
  seeds
}

.initial_seed <- function(seed) {
  genv <- globalenv()
  if (isTRUE(seed)) {
    if (!exists(".Random.seed", envir = genv, inherits = FALSE)) stats::runif(1)
    s0 <- get(".Random.seed", envir = genv, inherits = FALSE)
    kinds <- RNGkind()
    if (identical(kinds[1], "L'Ecuyer-CMRG")) {
      stats::runif(1)
      return(s0)
    }
    RNGkind("L'Ecuyer-CMRG")
    first <- get(".Random.seed", envir = genv, inherits = FALSE)
    RNGkind(kinds[1], kinds[2], kinds[3])
    assign(".Random.seed", s0, envir = genv)
    # The session's stream moves on as it does under future.apply.
    stats::runif(2)
    return(first)
  }
  if (is.numeric(seed) && length(seed) == 7L && !anyNA(seed)) {
    seed <- as.integer(seed)
    if (seed[1] %% 100L != 7L) stop("pool_map: a seed of seven integers must be a L'Ecuyer-CMRG seed")
    return(seed)
  }
  if (!is.numeric(seed) || length(seed) != 1L || is.na(seed))
    stop("pool_map: '.seed' must be NULL, TRUE, FALSE, one integer or a L'Ecuyer-CMRG seed")
  had <- exists(".Random.seed", envir = genv, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = genv, inherits = FALSE)
  kinds <- RNGkind()
  on.exit({
    RNGkind(kinds[1], kinds[2], kinds[3])
    if (had) assign(".Random.seed", old, envir = genv) else rm(".Random.seed", envir = genv)
  })
  set.seed(as.integer(seed), kind = "L'Ecuyer-CMRG")
  get(".Random.seed", envir = genv, inherits = FALSE)
}
