# The mirai engine: a pool whose workers are the daemons of mirai's current
# daemons() set-up (local ones, or daemons on other machines), for the same
# pool_map(), pool_eval(), futures and foreach loops.
#
# The pool holds no process and no queue of its own: tasks are mirai
# evaluations (chunks of a map, standalone calls), and the daemons run
# norbIPC's own chunk runner (.worker_run_chunk, see
# engine_mirai_daemon.R), so that values, seeds, failures and relayed
# output are those of the shared-memory pool. The map's driver (map.R)
# runs on the verbs at the end of this file.
#
# A map's environment (its function, globals, `...` and the pool_eval()
# setups) reaches each daemon once per map. Its bytes are made with shared
# vectors as references; they go with every chunk while they are small, and
# to every daemon at once by mirai::everywhere() otherwise, then chunks
# carry only the map's id. A daemon takes the reference form only when it
# sees this machine's shared memory (the same boot id and the same /dev/shm,
# see .engine_shm_id); one that does not, or that joined after the
# environment was sent, answers "stale" and gets its chunk again with the
# environment as ordinary data (shared vectors written in full), once: it
# keeps it for the rest of the map.
#
# Internal interface of the engine, for the pool's own (see pool.R):
#   .engine_mirai_submit(pool, f, args, globals, packages, seed = NULL)
#       starts one standalone task (do.call(f, args) on a daemon, `globals`
#       and `packages` as .pool_submit has them, the L'Ecuyer-CMRG `seed`
#       set first when given); returns the mirai, whose value is the entry
#       list(ok = TRUE, value =) or list(ok = FALSE, condition =) once
#       .engine_mirai_value() reads it
#   .engine_mirai_ready(m)   TRUE once the task has finished
#   .engine_mirai_value(m)   waits for the task and gives its entry; a
#       daemon that died gives a condition of class norbIPC_worker_died
#   .engine_mirai_cancel(m)  drops a queued task, interrupts a running one
# and the pool-level forms .pool_submit/.pool_poll/.pool_cancel/.pool_wait
# call for a mirai pool (task ids of the pool's own, mirais in pool$tasks).
# Objects a task sends with .pool_relay() are not relayed on this engine
# (a daemon is no pool worker): .pool_poll's `on_relay` is not called, and
# a future's immediate conditions come with its result.

#' @include engine_shm.R engine_mirai_tasks.R
NULL

# Names that the expressions sent with mirai::everywhere() find among its
# `.args` on the daemon.
utils::globalVariables(c("shm", "setups"))

.engine_is_mirai <- function(pool) identical(.subset2(pool, "engine"), "mirai")

# Environments up to this many bytes (in their reference form) go with
# every chunk; larger ones go to all daemons at once (measured in
# bench/engine.R: below it the extra round of everywhere() costs more than
# the bytes).
.engine_inline_bytes <- function() {
  v <- getOption("norbIPC.mirai_inline_bytes", 262144)
  if (!is.numeric(v) || length(v) != 1L || is.na(v)) 262144 else v
}

.engine_mirai_need <- function(what) {
  if (!requireNamespace("mirai", quietly = TRUE))
    stop(what, ": engine = \"mirai\" needs the mirai package; install.packages(\"mirai\")",
         call. = FALSE)
}

# pool_start(engine = "mirai"). `workers`, `fork`, `max_tasks` and
# `max_memory` are the shared-memory pool's: given here they are an error
# (the daemons are set up, and replaced, by mirai).
.engine_mirai_start <- function(given, opts) {
  .engine_mirai_need("pool_start")
  if (length(given))
    stop(sprintf(paste0("pool_start: %s %s not apply to engine = \"mirai\": its workers are the ",
                        "daemons of mirai::daemons(), which sets their number and kind"),
                 paste0("'", given, "'", collapse = " and "), if (length(given) > 1L) "do" else "does"),
         call. = FALSE)
  known <- "compute"
  if (length(opts) && (is.null(names(opts)) || !all(names(opts) %in% known)))
    stop("pool_start: unknown option(s) for engine = \"mirai\"; known is compute", call. = FALSE)
  compute <- opts$compute
  if (!is.null(compute) && (!is.character(compute) || length(compute) != 1L || is.na(compute)))
    stop("pool_start: 'compute' must be the name of a mirai compute profile", call. = FALSE)
  if (.pool_in_worker()) stop("pool_start: cannot start a pool inside a pool worker", call. = FALSE)
  if (!isTRUE(mirai::daemons_set(.compute = compute)))
    stop("pool_start: no mirai daemons are set",
         if (!is.null(compute)) sprintf(" for compute profile '%s'", compute),
         "; call mirai::daemons() first (e.g. mirai::daemons(4) for local daemons, or with ",
         "'remote =' for other machines), then pool_start(engine = \"mirai\")", call. = FALSE)
  pool <- .pool_new(0L)
  pool$engine <- "mirai"
  pool$compute <- compute
  .pools$counter <- .pools$counter + 1L
  pool$name <- sprintf("norbmirai_%.0f_%d_%s", pool$self[1], .pools$counter, .name_token())
  pool$tasks <- .store_new()      # task id -> mirai
  pool$task_counter <- 0
  pool$seen <- .store_new()       # "host pid" -> what its last result said
  pool$size_at <- -Inf
  .engine_mirai_size(pool)
  .pools$default <- pool
  .pools_add(pool)
  pool
}

# The number of daemons connected (at least 1: mirai queues tasks until
# daemons connect), looked up at most every 0.2 s.
.engine_mirai_size <- function(pool) {
  now <- proc.time()[[3L]]
  if (now - .subset2(pool, "size_at") < 0.2) return(.subset2(pool, "size"))
  n <- tryCatch(as.integer(mirai::info(.compute = pool$compute)[["connections"]]),
                error = function(e) NA_integer_)
  if (length(n) != 1L || is.na(n))
    n <- tryCatch(as.integer(mirai::status(.compute = pool$compute)$connections), error = function(e) 0L)
  pool$size <- max(1L, n)
  pool$size_at <- now
  pool$size
}

# The identity of the shared memory a process sees: the machine's boot id
# and the device and inode of its /dev/shm. Equal ones map the same
# segments.
.engine_shm_id <- function() {
  id <- .engine$shm_id
  if (!is.null(id)) return(id)
  boot <- tryCatch(readLines("/proc/sys/kernel/random/boot_id", n = 1L, warn = FALSE),
                   error = function(e) "", warning = function(w) "")
  shm <- .Call(C_engine_shm_identity)
  id <- if (length(boot) == 1L && nzchar(boot) && nzchar(shm)) paste(boot, shm) else ""
  .engine$shm_id <- id
  id
}

# ---- the verbs of a map ------------------------------------------------------

# The pool's daemons are still set.
.engine_mirai_check <- function(pool, what) {
  .pool_own(pool, what)  # only its master's process uses it (ownership.R)
  if (!isTRUE(mirai::daemons_set(.compute = pool$compute)))
    stop(what, ": the pool's mirai daemons are no longer set (mirai::daemons(0) was called); ",
         "set them again with mirai::daemons(), or start another pool", call. = FALSE)
}

# The map's environment as it travels (every chunk is sent at once: mirai
# queues them).
.mirai_begin <- function(st, key) {
  st$env <- .engine_mirai_env(st$pool, key)
  st$map_id <- st$env$map
  invisible()
}

.mirai_submit <- function(st, ks) {
  for (k in ks) .engine_mirai_send(st, k, full = FALSE)
  length(ks)
}

# Waits for one of the map's chunks (interruptible), then gives every one
# that came with its entry; chunks that came "stale" are sent again.
.mirai_collect <- function(st, wait) {
  pool <- st$pool
  keys <- .store_keys(st$pending)
  if (!length(keys)) return(list(ks = integer(), entries = list()))
  ms <- .store_peek(pool$tasks, keys)
  if (wait > 0) mirai::race_mirai(ms, .compute = pool$compute)
  done <- keys[!vapply(ms, mirai::unresolved, NA)]
  ks <- integer()
  entries <- list()
  for (key in done) {
    k <- .store_take(st$pending, key)[[1L]]
    m <- .store_take(pool$tasks, key)[[1L]]
    e <- .engine_mirai_entry(st, k, m$data)
    if (is.null(e)) next
    ks <- c(ks, k)
    entries[[length(entries) + 1L]] <- e
  }
  list(ks = ks, entries = entries)
}

# Whether every chunk in flight has come.
.mirai_landed <- function(st) {
  keys <- .store_keys(st$pending)
  !length(keys) || !any(vapply(.store_peek(st$pool$tasks, keys), mirai::unresolved, NA))
}

# The environment of a map as it travels: `full` (ordinary data, for any
# daemon), `ref` (bytes with shared vectors as references, for daemons of
# this machine), sent to all daemons at once when large. Large `...` and
# globals are shared first, as on the shared-memory pool.
.engine_mirai_env <- function(pool, key) {
  pool$map_counter <- .subset2(pool, "map_counter") + 1L
  id <- sprintf("%s#%d", pool$name, pool$map_counter)
  sent <- key
  sent$dots <- .share_large(key$dots)
  sent$globals <- .share_large(key$globals)
  full <- c(list(map = id, setups = pool$setups), sent)
  ref <- .Call(C_engine_serialize_ref, full)
  env <- list(map = id, full = full, ref = ref, shm = .engine_shm_id(), inline = TRUE)
  if (length(ref) > .engine_inline_bytes()) {
    env$inline <- FALSE
    mirai::everywhere({
      if (requireNamespace("norbIPC", quietly = TRUE))
        utils::getFromNamespace(".engine_install_ref", "norbIPC")(pool, shm, ref)
    }, .args = list(pool = pool$name, shm = env$shm, ref = ref), .compute = pool$compute)
  }
  env
}

# Sends chunk k: its task as on the shared-memory pool, with the map's
# environment by reference (inline), or as ordinary data (`full`).
.engine_mirai_send <- function(st, k, full) {
  task <- .map_task(k, st)
  task$pool <- st$pool$name
  env <- st$env
  if (full) task$full <- env$full
  if (full || env$inline) {
    task$ref <- env$ref
    task$shm <- env$shm
  }
  id <- .engine_mirai_launch(st$pool, quote({
    if (!requireNamespace("norbIPC", quietly = TRUE))
      stop("norbIPC is not installed on this daemon (", Sys.info()[["nodename"]], ")")
    utils::getFromNamespace(".engine_run_chunk", "norbIPC")(task)
  }), list(task = task), st$pending, k)
  invisible(id)
}

# Starts a mirai evaluation of `expr` with `args`, recorded under a new task
# id (and as chunk k in `pending`) in the same step: an interrupt cannot
# come in between.
.engine_mirai_launch <- function(pool, expr, args, pending, k) suspendInterrupts({
  m <- mirai::mirai(.expr = expr, .args = args, .compute = pool$compute)
  pool$task_counter <- pool$task_counter + 1
  id <- pool$task_counter
  .store_put(pool$tasks, as.character(id), m)
  .store_put(pending, as.character(id), k)
  id
})

# The entry of chunk k, which came with `v`: a chunk result, or mirai's
# error value (a daemon that died: a lost chunk, retried while it may be;
# an error of the evaluation itself fails the chunk's elements). NULL for a
# chunk that came "stale", sent again with the environment.
.engine_mirai_entry <- function(st, k, v) {
  if (is.list(v) && !inherits(v, "errorValue")) {
    .engine_mirai_note(st$pool, v$who)
    if (isTRUE(v$stale)) {
      if (isTRUE(v$setups)) {
        .engine_mirai_setups(st$pool)
        .engine_mirai_send(st, k, full = !st$env$inline)
      } else {
        .engine_mirai_resend(st, k, v$who)
      }
      return(NULL)
    }
    v$who <- NULL
    return(v)
  }
  died <- .engine_mirai_died(v)
  if (!is.null(died)) return(list(died = TRUE, pid = NA_integer_, condition = died))
  idx <- st$chunks[[k]]
  list(values = rep(list(.engine_mirai_condition(v)), length(idx)), failed = seq_along(idx),
       conds = list())
}

# The condition of a chunk whose daemon died.
.mirai_lost <- function(e, what) {
  cond <- e$condition
  cond$message <- sprintf("the mirai daemon running %s died (%s)", what, conditionMessage(cond))
  cond
}

# Chunk k came back "stale" from the daemon `who`: sent again with the
# environment as data, unless a chunk with it is already on its way for
# that daemon; then as it was (the daemon answers "stale" again, cheaply,
# until the one with the data reaches it). The data travel once per such
# daemon, or again when another daemon took them first.
.engine_mirai_resend <- function(st, k, who) {
  key <- paste(who$host, who$pid)
  if (is.null(st$full_for)) st$full_for <- .store_new()
  on_way <- .store_get(st$full_for, key)
  if (!is.null(on_way) && !is.null(.store_get(st$pending, on_way)))
    return(.engine_mirai_send(st, k, full = FALSE))
  st$pool$by_value <- (.subset2(st$pool, "by_value") %||% 0) + 1
  .store_put(st$full_for, key, .engine_mirai_send(st, k, full = TRUE))
  invisible()
}

# A condition of class norbIPC_worker_died for mirai's error values of a
# connection lost (its daemon died or left), NULL for other values.
.engine_mirai_died <- function(v) {
  if (!inherits(v, "errorValue") || inherits(v, "miraiError") || inherits(v, "miraiInterrupt"))
    return(NULL)
  code <- unclass(v)[1L]
  if (!code %in% c(7L, 19L)) return(NULL)
  structure(class = c("norbIPC_worker_died", "error", "condition"),
            list(message = sprintf("mirai error %d: %s", code,
                                   if (code == 19L) "Connection reset" else "Object closed"),
                 call = NULL, pid = NA_integer_))
}

# mirai's error value `v` as a condition: an evaluation error keeps its
# message and classes.
.engine_mirai_condition <- function(v) {
  if (inherits(v, "miraiError")) {
    cls <- attr(v, "condition.class") %||% c("simpleError", "error", "condition")
    return(structure(class = unique(c(cls, "error", "condition")),
                     list(message = attr(v, "message") %||% as.character(v), call = NULL)))
  }
  if (inherits(v, "errorValue"))
    return(simpleError(sprintf("the mirai task failed (mirai error %d)", unclass(v)[1L])))
  simpleError("the mirai task returned something that is not a norbIPC result")
}

# Remembers what a daemon said with its last result (for pool_status()).
.engine_mirai_note <- function(pool, who) {
  if (is.null(who)) return(invisible())
  key <- paste(who$host, who$pid)
  .store_put(pool$seen, key, who)
  invisible()
}

# In the master: runs the pool's setups on the daemons that lack them.
.engine_mirai_setups <- function(pool) {
  mirai::everywhere({
    if (requireNamespace("norbIPC", quietly = TRUE))
      utils::getFromNamespace(".engine_setups", "norbIPC")(pool, setups)
  }, .args = list(pool = pool$name, setups = pool$setups), .compute = pool$compute)
  invisible(NULL)
}


# ---- pool_eval, pool_status, pool_stop, print -----------------------------

.engine_mirai_eval <- function(pool, expr) {
  .engine_mirai_check(pool, "pool_eval")
  pool$setup_counter <- pool$setup_counter + 1
  seq <- pool$setup_counter
  pool$setups <- c(pool$setups, list(list(seq = seq, expr = expr)))
  answers <- mirai::everywhere({
    if (!requireNamespace("norbIPC", quietly = TRUE))
      stop("norbIPC is not installed on this daemon (", Sys.info()[["nodename"]], ")")
    utils::getFromNamespace(".engine_eval", "norbIPC")(pool, setups)
  }, .args = list(pool = pool$name, setups = pool$setups), .compute = pool$compute)
  answers <- answers[]
  out <- vector("list", length(answers))
  visible <- FALSE
  for (j in seq_along(answers)) {
    a <- answers[[j]]
    if (inherits(a, "errorValue")) a <- list(pid = NA, ok = FALSE, condition = .engine_mirai_condition(a))
    if (!isTRUE(a$ok)) {
      pool$setups <- Filter(function(s) s$seq != seq, pool$setups)
      stop(.eval_error(a$condition, a$pid))
    }
    if (!is.null(a$value)) out[[j]] <- a$value
    visible <- visible || isTRUE(a$visible)
  }
  if (visible) out else invisible(out)
}

# One row per daemon that has served the pool (as its last result said),
# with mirai's counts of the profile as the attribute "mirai".
.engine_mirai_status <- function(pool) {
  seen <- .store_peek(pool$seen, .store_keys(pool$seen))
  info <- tryCatch(mirai::info(.compute = pool$compute), error = function(e) NULL)
  idle <- !is.null(info) && isTRUE(info[["executing"]] == 0)
  num <- function(field, type) vapply(seen, function(w) as.numeric(w[[field]] %||% NA), type)
  out <- data.frame(pid = as.integer(num("pid", 1)),
                    state = rep(if (idle) "idle" else NA_character_, length(seen)),
                    elements = num("elements", 1), rss = num("rss", 1),
                    host = vapply(seen, function(w) as.character(w$host), ""),
                    stringsAsFactors = FALSE, row.names = NULL)
  attr(out, "mirai") <- info
  out
}

# Ends the pool object: its tasks are cancelled; the daemons are the
# user's and go on.
.engine_mirai_stop <- function(pool) {
  pool$stopped <- TRUE
  if (identical(.pools$default, pool)) .pools$default <- NULL
  for (fun in rev(pool$on_stop)) try(fun(pool), silent = TRUE)
  pool$on_stop <- list()
  keys <- .store_keys(pool$tasks)
  if (length(keys)) .engine_pool_cancel(pool, keys)
  invisible(TRUE)
}

.engine_mirai_print <- function(x) {
  if (isTRUE(x$stopped)) {
    cat("<norbIPC pool ", x$name, " (mirai): stopped>\n", sep = "")
    return(invisible(x))
  }
  cat("<norbIPC pool ", x$name, " (mirai)>\n", sep = "")
  cat("  daemons: ", .engine_mirai_size(x), " connected", 
      if (!is.null(x$compute)) paste0(" (compute profile ", x$compute, ")"), "\n", sep = "")
  cat("  tasks:   ", .store_count(x$tasks), " of this pool in flight\n", sep = "")
  invisible(x)
}

.engines$mirai <- list(
  check = .engine_mirai_check, begin = .mirai_begin, submit = .mirai_submit,
  collect = .mirai_collect, landed = .mirai_landed, cancel = .engine_pool_cancel,
  end = function(pool, depth) invisible(), lost = .mirai_lost, size = .engine_mirai_size,
  free = .engine_pool_free, status = .engine_mirai_status, eval = .engine_mirai_eval,
  stop = function(pool, timeout) .engine_mirai_stop(pool), print = .engine_mirai_print,
  bar = function(pool, n, envir) .engine_bar(n),
  bar_update = function(pool, bar, done) .engine_bar_update(bar, done),
  bar_end = function(pool, bar, done = FALSE) .engine_bar_end(bar, done),
  calls = FALSE, async = FALSE)
