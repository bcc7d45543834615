# The mirai engine: a pool whose workers are the daemons of mirai's current
# daemons() set-up (local ones, or daemons on other machines), for the same
# pool_map(), pool_eval(), futures and foreach loops.
#
# The pool holds no process and no queue of its own: tasks are mirai
# evaluations (chunks of a map, standalone calls), and the daemons run
# norbIPC's own chunk runner (.worker_run_chunk), so that values, seeds,
# failures and relayed output are those of the shared-memory pool.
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

# Names that the expressions sent with mirai::everywhere() find among its
# `.args` on the daemon.
utils::globalVariables(c("shm", "setups"))

.engine <- new.env(parent = emptyenv())
.engine$states <- new.env(parent = emptyenv())  # on a daemon: pool name -> state
.engine$elements <- 0                            # on a daemon: elements run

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

.engine_mirai_check <- function(pool, what) {
  .pool_own(pool, what)  # only its master's process uses it (ownership.R)
  if (!isTRUE(mirai::daemons_set(.compute = pool$compute)))
    stop(what, ": the pool's mirai daemons are no longer set (mirai::daemons(0) was called); ",
         "set them again with mirai::daemons(), or start another pool", call. = FALSE)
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

# ---- maps -----------------------------------------------------------------

# pool_map() on a mirai pool: the same state and the same handling of what
# comes (.map_state, .map_arrive: retries, failures, conditions in order),
# the chunks sent as mirai evaluations.
.engine_mirai_map <- function(pool, x, f, dots, seeds, chunk_size, errors, retries, timeout,
                              stdout, progress) {
  .engine_mirai_check(pool, "pool_map")
  chunks <- .map_chunks(length(x), chunk_size, .engine_mirai_size(pool))
  g <- .globals_find(f)
  st <- .map_state(pool, x, seeds, chunks, errors, retries, timeout, stdout)
  st$cap <- length(chunks)
  pool$map_depth <- .subset2(pool, "map_depth") + 1L
  on.exit({
    if (st$running) .map_end(pool, if (st$left > 0L) st$pending)
    .engine_bar_end(st$bar)
    st$env <- NULL
  })
  st$env <- .engine_mirai_env(pool, list(f = f, dots = dots, globals = g$globals, packages = g$packages))
  st$map_id <- st$env$map
  if (isTRUE(progress)) st$bar <- .engine_bar(length(x))
  while (st$left > 0L) {
    if (length(st$todo)) .engine_mirai_fill(st)
    .engine_mirai_collect(st)
  }
  st$running <- FALSE
  .map_end(pool, NULL)
  .engine_bar_end(st$bar, done = TRUE)
  .map_values(st)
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

# Submits the chunks still to submit (mirai queues them all).
.engine_mirai_fill <- function(st) {
  todo <- st$todo
  st$todo <- integer()
  for (k in todo) .engine_mirai_send(st, k, full = FALSE)
  st$inflight <- st$inflight + length(todo)
  invisible()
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

# Waits for one of the map's chunks (interruptible), then handles every one
# that came.
.engine_mirai_collect <- function(st) {
  pool <- st$pool
  keys <- .store_keys(st$pending)
  if (!length(keys)) return(invisible())
  ms <- .store_peek(pool$tasks, keys)
  mirai::race_mirai(ms, .compute = pool$compute)
  done <- keys[!vapply(ms, mirai::unresolved, NA)]
  for (key in done) {
    k <- .store_take(st$pending, key)[[1L]]
    m <- .store_take(pool$tasks, key)[[1L]]
    st$inflight <- st$inflight - 1L
    .engine_mirai_arrive(st, k, m$data)
  }
  if (!is.null(st$bar)) .engine_bar_update(st$bar, st$done)
  invisible()
}

# Chunk k came with `v`: a chunk result (or "stale": sent again with the
# environment), or mirai's error value (a daemon that died: the chunk is
# retried while it may be; an error of the evaluation itself fails the
# chunk's elements).
.engine_mirai_arrive <- function(st, k, v) {
  if (is.list(v) && !inherits(v, "errorValue")) {
    .engine_mirai_note(st$pool, v$who, length(st$chunks[[k]]))
    if (isTRUE(v$stale)) {
      st$inflight <- st$inflight + 1L
      if (isTRUE(v$setups)) {
        .engine_mirai_setups(st$pool)
        return(.engine_mirai_send(st, k, full = !st$env$inline))
      }
      return(.engine_mirai_resend(st, k, v$who))
    }
    v$who <- NULL
    return(.map_arrive(st, k, v))
  }
  idx <- st$chunks[[k]]
  died <- .engine_mirai_died(v)
  if (!is.null(died) && st$tries[k] < st$retries) {
    .map_retry(st, k)
    return(invisible())
  }
  cond <- died %||% .engine_mirai_condition(v)
  if (!is.null(died))
    cond$message <- sprintf("the mirai daemon running element%s %s died (%s)",
                            if (length(idx) > 1L) "s" else "", .map_element_label(idx, st$nm),
                            conditionMessage(died))
  .map_arrive(st, k, list(values = rep(list(cond), length(idx)), failed = seq_along(idx),
                          conds = list()))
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
.engine_mirai_note <- function(pool, who, n) {
  if (is.null(who)) return(invisible())
  key <- paste(who$host, who$pid)
  .store_put(pool$seen, key, who)
  invisible()
}

# ---- the daemon's side ----------------------------------------------------

# The state a daemon keeps for one pool (like a shared-memory worker's):
# the map's environment, its runner, the setups run. A daemon keeps those
# of the last few pools it served (the pools of a session, whose stop it is
# not told of: a round of everywhere() at pool_stop() could hold up
# mirai::daemons(0)); the one served longest ago goes.
.engine_state <- function(pool) {
  states <- .engine$states
  s <- states[[pool]]
  if (is.null(s)) {
    keys <- ls(states)
    if (length(keys) >= 4L) {
      used <- vapply(keys, function(k) states[[k]]$used, 1)
      rm(list = keys[which.min(used)], envir = states)
    }
    s <- new.env(parent = emptyenv())
    s$env <- NULL
    assign(pool, s, envir = states)
  }
  .engine$clock <- (.engine$clock %||% 0) + 1
  s$used <- .engine$clock
  s
}

# Installs a map's environment from its reference form, when this process
# maps the segments of the machine that made it (see .engine_take_env).
.engine_install_ref <- function(pool, shm, ref, persist = TRUE) {
  if (!nzchar(shm) || !identical(shm, .engine_shm_id())) return("stale")
  env <- tryCatch(unserialize(ref), error = function(e) NULL)
  if (is.null(env)) return("stale")
  .engine_take_env(.engine_state(pool), env, persist)
}

# Installs a map's environment. The pool_eval() setups it brings that this
# daemon has not run yet must run where their effects persist: not in an
# ordinary task (`persist` FALSE), after which mirai cleans the global
# environment up; the task answers "setups" then, and the master runs them
# with mirai::everywhere() first.
.engine_take_env <- function(state, env, persist) {
  done <- state$setup_seq %||% 0
  if (!persist && any(vapply(env$setups, function(s) s$seq > done, NA))) return("setups")
  .worker_set_env(state, env)
  "ok"
}

# Runs a chunk of a map on a daemon (the task of .map_task, with the
# pool's name and the environment in one of its forms). Answers "stale"
# when the daemon does not have the map's environment.
.engine_run_chunk <- function(task) {
  state <- .engine_state(task$pool)
  # The environment this daemon has for the map stays; else the reference
  # form where the segments can be mapped, else the data.
  took <- "ok"
  if (!identical(state$env$map, task$map) && !is.null(task$ref))
    took <- .engine_install_ref(task$pool, task$shm, task$ref, FALSE)
  if (!identical(state$env$map, task$map) && !is.null(task$full) && took != "setups")
    took <- .engine_take_env(state, task$full, FALSE)
  if (!identical(state$env$map, task$map))
    return(list(stale = TRUE, setups = identical(took, "setups"), who = .engine_who()))
  if (!is.null(state$setup_error)) return(c(.worker_setup_failed(state, task), list(who = .engine_who())))
  # mirai detaches the packages a task attached once it ends.
  if (length(state$env$packages)) .worker_load(state$env$packages)
  # Nested maps and futures run here one after another, as in a worker.
  was <- .worker$active
  .worker$active <- TRUE
  .engine_out_start()
  on.exit({
    .worker$active <- was
    .engine_out_stop()
  })
  # Element deadlines as in a worker (.worker_run_timed), in a task window
  # of this chunk's; a daemon never kills itself for one.
  if (!is.null(task$timeout) && isTRUE(.Call(C_pool_engine_window_open)))
    on.exit(.Call(C_pool_engine_window_close), add = TRUE)
  res <- .worker_run_chunk(state, task)
  .engine$elements <- .engine$elements + length(task$x)
  res$who <- .engine_who()
  res
}

# Who a daemon is: its host, process id, the elements it has run and its
# resident memory of its own (anonymous pages; NA where not known, read at
# most once a second).
.engine_who <- function() {
  now <- proc.time()[[3L]]
  if (is.null(.engine$who_at) || now - .engine$who_at >= 1) {
    .engine$who_at <- now
    .engine$host <- .engine$host %||% Sys.info()[["nodename"]]
    .engine$rss <- tryCatch({
      l <- grep("^RssAnon:", readLines("/proc/self/status", warn = FALSE), value = TRUE)
      as.numeric(sub("^RssAnon:[[:space:]]*([0-9]+).*", "\\1", l)) * 1024
    }, error = function(e) NA_real_, warning = function(w) NA_real_)
    if (length(.engine$rss) != 1L) .engine$rss <- NA_real_
  }
  list(host = .engine$host, pid = Sys.getpid(), elements = .engine$elements, rss = .engine$rss)
}

# What elements print is captured as in a worker (see output.R), for the
# length of a chunk: the daemon's own output, and that of other tasks, goes
# where mirai sends it. The connections are made once per daemon (making
# and closing them costs more than a short chunk), the sink is set per
# chunk.
.engine_out_start <- function() {
  if (is.null(.engine$out)) {
    .engine$out <- rawConnection(raw(0), "w")
    # Not sunk: the messages stream stays mirai's (messages signalled by
    # elements are relayed as conditions).
    .engine$err <- rawConnection(raw(0), "w")
  }
  .worker$out <- .engine$out
  .worker$out_mark <- length(rawConnectionValue(.engine$out))
  .worker$err <- .engine$err
  .worker$err_mark <- length(rawConnectionValue(.engine$err))
  sink(.worker$out)
  .worker$out_level <- sink.number()
  invisible(NULL)
}

.engine_out_stop <- function() {
  if (is.null(.worker$out)) return(invisible(NULL))
  while (sink.number() >= .worker$out_level) sink()
  # A connection renewed meanwhile (see .worker_out_renew) is kept.
  .engine$out <- .worker$out
  .engine$err <- .worker$err
  .worker$out <- .worker$err <- NULL
  invisible(NULL)
}

# A call task on a daemon, run by the workers' runner (worker_call.R).
.engine_run_call <- function(task) {
  was <- .worker$active
  .worker$active <- TRUE
  on.exit(.worker$active <- was)
  # What a call that captures nothing prints goes to the daemon's output.
  if (!isFALSE(task$capture)) {
    .engine_out_start()
    on.exit(.engine_out_stop(), add = TRUE)
  }
  res <- .worker_call_run(list(), task)
  .engine$elements <- .engine$elements + 1
  res$who <- .engine_who()
  res
}

# pool_eval()'s setups on a daemon: those not run yet, in order; the
# answer of the last.
.engine_eval <- function(pool, setups) {
  state <- .engine_state(pool)
  .worker_setups(state, setups)
  last <- state$setup_last
  state$setup_last <- NULL
  state$setup_error <- NULL
  c(list(pid = Sys.getpid()), last[c("ok", "value", "condition", "visible")])
}

# The setups on a daemon that joined after them, run by everywhere() so
# that they persist; a failure fails the daemon's next chunk (as in a
# worker, see .worker_setup_failed).
.engine_setups <- function(pool, setups) {
  .worker_setups(.engine_state(pool), setups)
  invisible(NULL)
}

# In the master: runs the pool's setups on the daemons that lack them.
.engine_mirai_setups <- function(pool) {
  mirai::everywhere({
    if (requireNamespace("norbIPC", quietly = TRUE))
      utils::getFromNamespace(".engine_setups", "norbIPC")(pool, setups)
  }, .args = list(pool = pool$name, setups = pool$setups), .compute = pool$compute)
  invisible(NULL)
}


# ---- standalone tasks, and the pool's internal interface ------------------

.engine_mirai_submit <- function(pool, f, args = list(), globals = NULL, packages = character(),
                                 seed = NULL, capture = FALSE) {
  task <- list(kind = "call", map = NULL, fn = list(f = f, globals = globals, packages = packages),
               args = args, seed = seed, capture = capture)
  mirai::mirai({
    if (!requireNamespace("norbIPC", quietly = TRUE))
      stop("norbIPC is not installed on this daemon (", Sys.info()[["nodename"]], ")")
    utils::getFromNamespace(".engine_run_call", "norbIPC")(task)
  }, .args = list(task = task), .compute = pool$compute)
}

.engine_mirai_ready <- function(m) !mirai::unresolved(m)

.engine_mirai_value <- function(m) {
  v <- m[]
  if (is.list(v) && !inherits(v, "errorValue") && !is.null(v$ok)) {
    v$who <- NULL
    return(v)
  }
  died <- .engine_mirai_died(v)
  if (!is.null(died)) {
    died$message <- sprintf("the mirai daemon running the task died (%s)", conditionMessage(died))
    return(list(ok = FALSE, condition = died))
  }
  list(ok = FALSE, condition = .engine_mirai_condition(v))
}

.engine_mirai_cancel <- function(m) invisible(isTRUE(mirai::stop_mirai(m)))

# .pool_submit on a mirai pool: the task id of the pool's own.
.engine_pool_submit <- function(pool, fun, args, globals, packages) {
  .pool_check(pool)
  .engine_mirai_check(pool, "the pool")
  suspendInterrupts({
    m <- .engine_mirai_submit(pool, fun, args, globals, packages)
    pool$task_counter <- pool$task_counter + 1
    id <- pool$task_counter
    .store_put(pool$tasks, as.character(id), m)
    .store_put(pool$calls, as.character(id), TRUE)
    as.integer(id)
  })
}

# .pool_poll on a mirai pool: the entries of the finished tasks among
# `ids`, waiting at most `timeout` seconds for one.
.engine_pool_poll <- function(pool, ids, timeout = 0) {
  .pool_check(pool)
  keys <- .store_present(pool$tasks, as.character(ids))
  look <- function() {
    ms <- .store_peek(pool$tasks, keys)
    done <- keys[!vapply(ms, mirai::unresolved, NA)]
    if (length(done)) done
  }
  done <- if (length(keys)) .wait_until(look, timeout, function(left) Sys.sleep(min(0.002, left)))
  if (is.null(done)) return(list())
  ms <- suspendInterrupts({
    .store_drop(pool$calls, .store_present(pool$calls, done))
    .store_take(pool$tasks, done)
  })
  out <- lapply(ms, .engine_mirai_value)
  names(out) <- done
  out
}

.engine_pool_cancel <- function(pool, ids) {
  keys <- .store_present(pool$tasks, as.character(ids))
  if (!length(keys)) return(invisible(NULL))
  suspendInterrupts({
    ms <- .store_take(pool$tasks, keys)
    .store_drop(pool$calls, .store_present(pool$calls, keys))
  })
  for (m in ms) .engine_mirai_cancel(m)
  invisible(NULL)
}

.engine_pool_wait <- function(pool, timeout) {
  keys <- .store_keys(pool$tasks)
  if (!length(keys)) return(Sys.sleep(min(timeout, 0.01)))
  look <- function() if (any(!vapply(.store_peek(pool$tasks, keys), mirai::unresolved, NA))) TRUE
  .wait_until(look, timeout, function(left) Sys.sleep(min(0.002, left)))
  invisible(NULL)
}

.engine_pool_free <- function(pool) {
  max(0L, .engine_mirai_size(pool) - .store_count(pool$calls))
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

# ---- progress, per chunk --------------------------------------------------

.engine_bar <- function(n) {
  bar <- new.env(parent = emptyenv())
  bar$id <- cli::cli_progress_bar("pool_map", total = n, clear = FALSE, .auto_close = FALSE,
                                  format = "{cli::pb_bar} {cli::pb_current}/{cli::pb_total} ETA {cli::pb_eta}",
                                  .envir = globalenv())
  bar$shown <- 0
  bar$closed <- FALSE
  bar
}

.engine_bar_update <- function(bar, done) {
  if (done != bar$shown) {
    cli::cli_progress_update(id = bar$id, set = done)
    bar$shown <- done
  }
  invisible(NULL)
}

.engine_bar_end <- function(bar, done = FALSE) {
  if (is.null(bar) || bar$closed) return(invisible(NULL))
  bar$closed <- TRUE
  if (done) cli::cli_progress_done(id = bar$id) else cli::cli_progress_done(id = bar$id, result = "clear")
  invisible(NULL)
}
