# The shared-memory engine: a pool of worker processes of this machine
# serving one task queue (pool.R starts and stops them, pool_workers.R
# keeps them). Its verbs are those of every engine (see .engine_verbs in
# map.R): the map driver reaches the queue, the store and the environment
# the workers hold through them alone.
#
# The environment the workers hold (the last map's function, globals and
# `...`) is the pool's state of its own, behind the accessors below: the
# id of the map it belongs to, the digest of what was sent, the weak
# references of the environments in it, the small key kept as it is, and
# the key and the sent form while maps run.

# The verbs below are gathered at the end of the file, once the functions
# they name from other files are defined.
#' @include pool.R status.R pool_tasks.R
NULL

# ---- the environment the workers hold --------------------------------------

.held_map <- function(pool) .subset2(pool, "env_map")
.held_busy <- function(pool) .subset2(pool, "map_depth") > 0L

# The workers' environment is forgotten: the next map sends its own.
.held_forget <- function(pool) {
  pool$env_digest <- NULL
  pool$env_small <- NULL
  pool$env_map <- NULL
}

# Nothing of the maps stays with a stopped pool.
.held_drop <- function(pool) {
  for (field in c("env_key", "env_sent", "env_digest", "env_refs", "env_small"))
    pool[[field]] <- NULL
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
    .map_env_send(pool, sent, sig, key)
  }
  if (!outer && is.null(.subset2(pool, "env_small"))) {
    pool$env_key <- key
    pool$env_sent <- sent
  }
  .subset2(pool, "env_map")
}

# Gives the queue a new environment for the workers (with the setups of
# pool_eval(), see eval.R) under a new map id.
.map_env_send <- function(pool, sent, sig, key) {
  pool$env_digest <- NULL
  pool$env_small <- NULL
  pool$map_counter <- .subset2(pool, "map_counter") + 1L
  map_id <- sprintf("%s#%d", .subset2(pool, "name"), .subset2(pool, "map_counter"))
  .Call(C_pool_set_env, .subset2(pool, "q"),
        c(list(map = map_id, setups = .subset2(pool, "setups")), sent))
  pool$env_digest <- sig$digest
  pool$env_refs <- sig$refs
  pool$env_map <- map_id
  if (sig$small) pool$env_small <- key
  invisible(map_id)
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

# ---- the verbs of a map ------------------------------------------------------

# A map may start: its workers do not all serve a cluster.
.shm_check <- function(pool, what) {
  if (.subset2(pool, "lent_n") >= .subset2(pool, "size")) .pool_refuse_lent(pool)
}

# The map's environment in the workers; its chunks in flight leave `cap`
# slots of the queue free for relayed objects and other callers' tasks.
.shm_begin <- function(st, key) {
  pool <- st$pool
  st$cap <- max(1L, .subset2(pool, "queue_length") - .subset2(pool, "size") - 1L)
  st$built <- list()
  st$blocked <- NULL
  st$seen <- .subset2(pool, "took")
  st$map_id <- .map_env(pool, key)
  invisible()
}

# Submits chunks `ks` as far as the queue has room, and none while nothing
# left the queue since it was last found full; records them as pending in
# the same step. The tasks made for chunks that did not fit are kept for
# the next try (`built`). Returns how many went in.
.shm_submit <- function(st, ks) {
  pool <- st$pool
  if (identical(st$blocked, .subset2(pool, "took"))) return(0L)
  room <- length(ks)
  built <- st$built
  have <- length(built)
  if (have < room) {
    more <- lapply(if (have) ks[(have + 1L):room] else ks, .map_task, st = st)
    built <- if (have) c(built, more) else more
  }
  got <- suspendInterrupts({
    ids <- .Call(C_pool_submit, .subset2(pool, "q"), if (length(built) == room) built else built[seq_len(room)])
    if (length(ids)) .Call(C_pool_store_put, st$pending, ids, as.list(ks[seq_along(ids)]))
    length(ids)
  })
  st$built <- if (got) built[-seq_len(got)] else built
  st$blocked <- if (got < room) .subset2(pool, "took")
  got
}

# Takes in results (waiting at most `wait` seconds for a first one) and
# takes this map's finished entries out of the store and of `pending`:
# their chunk numbers and entries. Its results may have been taken in by
# anyone (a future polled, a map called from a handler): when the pool's
# `took` count moved since the map last looked (`seen`), the store is
# searched for every pending chunk. The store's routines are called
# directly: this runs once per step of every map.
.shm_collect <- function(st, wait) {
  got <- suspendInterrupts({
    pool <- st$pool
    store <- .subset2(pool, "store")
    pending <- st$pending
    mine <- if (.subset2(pool, "took") != st$seen)
      .Call(C_pool_store_present, store, .Call(C_pool_store_keys, pending))
    got <- .pool_pump(pool, if (length(mine)) 0 else wait)
    if (length(got)) mine <- c(mine, .Call(C_pool_store_present, pending, got))
    st$seen <- .subset2(pool, "took")
    if (length(mine)) {
      relays <- .subset2(pool, "relays")
      # Objects an element sent with .pool_relay() have no one to go to.
      .Call(C_pool_store_drop, relays, .Call(C_pool_store_present, relays, mine))
      list(ks = unlist(.Call(C_pool_store_get, pending, mine, TRUE), use.names = FALSE),
           entries = .Call(C_pool_store_get, store, mine, TRUE))
    }
  })
  .Call(C_pool_interrupts)
  got
}

# Whether every chunk in flight has come (its result is in the store).
.shm_landed <- function(st) {
  .pool_pump(st$pool, 0)
  keys <- .store_keys(st$pending)
  length(.store_present(.subset2(st$pool, "store"), keys)) == length(keys)
}

# The last map to end lets go of the arguments.
.shm_end <- function(pool, depth) {
  if (depth == 0L && !is.null(.subset2(pool, "env_sent"))) {
    pool$env_key <- NULL
    pool$env_sent <- NULL
  }
}

.shm_size <- function(pool) .subset2(pool, "size")

.shm_free <- function(pool) {
  held <- .Call(C_pool_held, pool$q)
  max(0L, pool$size - (length(held) - 1L))
}

# ---- the pool ----------------------------------------------------------------

# pool_stop() of the shared-memory pool.
.shm_stop <- function(pool, timeout) {
  pool$stopped <- TRUE
  if (identical(.pools$default, pool)) .pools$default <- NULL
  # Nothing of the maps stays with the pool object.
  .held_drop(pool)
  pool$doNorb_shared <- NULL
  for (fun in rev(pool$on_stop)) try(fun(pool), silent = TRUE)
  pool$on_stop <- list()
  if (!is.null(pool$q)) try(queue_shutdown(pool$q), silent = TRUE)
  deadline <- Sys.time() + timeout
  repeat {
    alive <- .pool_alive(pool)
    if (!any(alive) || Sys.time() > deadline) break
    Sys.sleep(0.005)
  }
  for (w in pool$workers[alive]) .pool_kill(pool, w)
  if (!is.null(pool$q)) queue_destroy(pool$q)
  if (!is.null(pool$name)) .Call(C_pool_payloads_remove, pool$name)
  unlink(pool$dir, recursive = TRUE)
  if (!is.null(pool$ready)) {
    sem_release(pool$ready)
    sem_destroy(pool$ready_name)
  }
  if (!is.null(pool$status)) .Call(C_pool_status_destroy, pool$status, pool$status_name)
  pool$workers <- list()
  # What the workers share()d and could not remove themselves (killed, or
  # forked ones, which end without R's exit).
  .share_remove_stale()
  invisible(TRUE)
}

.shm_print <- function(x) {
  if (isTRUE(x$stopped)) {
    cat("<norbIPC pool ", .named_title(x), ": stopped>\n", sep = "")
    return(invisible(x))
  }
  held <- .Call(C_pool_held, x$q)
  cat("<norbIPC pool ", .named_title(x), ">\n", sep = "")
  lent <- .pool_lent(x)
  cat("  workers: ", sum(.pool_alive(x)), " alive of ", x$size,
      if (x$fork) " (forked)" else " (Rscript)",
      if (lent > 0L) sprintf(", %d serving a cluster", lent), "\n", sep = "")
  cat("  tasks:   ", held[length(held)], " queued, ", length(held) - 1L, " running\n", sep = "")
  st <- table(factor(.status_frame(x)$state, c("busy", "waiting", "idle", "starting")))
  st <- st[names(st) != "waiting" | st > 0L]  # "waiting": under the CPU budget
  cat("  states:  ", paste(st, names(st), collapse = ", "), "\n", sep = "")
  invisible(x)
}

# pool_eval() on the shared-memory pool.
.shm_eval <- function(pool, expr) {
  .pool_check_workers(pool)
  pool$setup_counter <- pool$setup_counter + 1
  seq <- pool$setup_counter
  pool$setups <- c(pool$setups, list(list(seq = seq, expr = expr)))
  .eval_send_setups(pool)
  answers <- .eval_round(pool, seq)
  pids <- vapply(pool$workers, function(w) as.numeric(w$pid), 1)
  out <- vector("list", length(pids))
  visible <- FALSE
  for (a in answers) {
    if (!isTRUE(a$ok)) {
      pool$setups <- Filter(function(s) s$seq != seq, pool$setups)
      .eval_send_setups(pool)
      cond <- a$condition
      stop(.eval_error(cond, a$pid))
    }
    j <- match(a$pid, pids)
    if (is.na(j)) next
    if (!is.null(a$value)) out[[j]] <- a$value
    visible <- visible || isTRUE(a$visible)
  }
  if (visible) out else invisible(out)
}

.engines <- new.env(parent = emptyenv())
.engines$shm <- list(
  check = .shm_check, begin = .shm_begin, submit = .shm_submit, collect = .shm_collect,
  landed = .shm_landed, cancel = .pool_cancel, end = .shm_end,
  lost = function(e, what) .worker_died(e$pid, what), size = .shm_size, free = .shm_free,
  bar = .map_bar, bar_update = .map_bar_update, bar_end = .map_bar_end,
  status = function(pool) {
    .pool_check_workers(pool)
    .status_frame(pool)
  },
  eval = .shm_eval, stop = .shm_stop, print = .shm_print,
  # A one-element map goes as a call (call.R); maps may be asynchronous.
  calls = TRUE, async = TRUE)
