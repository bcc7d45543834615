# What a map does with the chunks that came (see map.R): values placed,
# chunks of lost workers run again, failures made, the warnings, messages
# and output of the elements shown in order, the error that stops a map,
# and the end of a map however it ends. Also the sequential map inside a
# worker.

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
    e <- .map_failed(st, e, idx)
  }
  st$left <- st$left - 1L
  if (!is.null(e$secs)) {
    st$secs <- st$secs + e$secs
    st$timed <- st$timed + length(idx)
    if (e$bytes > st$bytes) st$bytes <- e$bytes
  }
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
# `e$note`, killed itself (see src/pool/worker_loop.cpp): that element
# failed.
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
.map_failed <- function(st, e, idx) {
  cond <- if (isTRUE(e$died)) {
    st$engine$lost(e, sprintf("element%s %s", if (length(idx) > 1) "s" else "",
                              .map_element_label(idx, st$nm)))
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
    h <- if (!is.null(held)) .store_get(held, key)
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
  .map_end(st, st$pending)
  first <- e$failed[1L]
  if (length(e$conds) || length(e$out))
    .store_put(st$held, as.character(k), list(conds = Filter(function(c) c$i <= first, e$conds),
                                              out = e$out, upto = e$failed_at[1L] %||% 0L))
  .map_relay_conds(st, gone = k)
  stop(.map_element_error(e$values[[first]], st$chunks[[k]][first], st$nm))
}

# The end of a map, however it ends: its chunks still queued are dropped and
# the results of those running will be discarded (`pending`; NULL when
# none is left). Interrupts wait: the map no longer counts as running when
# and only when its depth on the pool is given back.
.map_end <- function(st, pending) suspendInterrupts({
  st$running <- FALSE
  if (!is.null(pending)) {
    keys <- .store_keys(pending)
    if (length(keys)) st$engine$cancel(st$pool, as.integer(keys))
    .store_drop(pending, keys)
  }
  pool <- st$pool
  depth <- .subset2(pool, "map_depth") - 1L
  if (depth < 0L) depth <- 0L
  pool$map_depth <- depth
  st$engine$end(pool, depth)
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

# What lapply would do, with the seeds of the map set per element (`seeds`:
# NULL or their initial seed).
.map_sequential <- function(.x, .f, seeds, errors, dots) {
  out <- vector("list", length(.x))
  if (!is.null(seeds)) {
    seeds <- .seeds_streams(seeds, 1, length(.x))
    saved <- .rng_save()
    on.exit(.rng_restore(saved))
  }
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
