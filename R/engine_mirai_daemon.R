# The daemon's side of the mirai engine (engine_mirai.R): what a daemon
# keeps per pool, and its runners of a map's chunk, of a standalone task
# and of pool_eval()'s setups. A chunk runs in the chunk runner of the
# pool's workers (.worker_run_chunk, worker.R), inside a task window of its
# own for the elements' deadlines.

.engine <- new.env(parent = emptyenv())
.engine$states <- new.env(parent = emptyenv())  # on a daemon: pool name -> state
.engine$elements <- 0                            # on a daemon: elements run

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
  # Element deadlines as in a worker (the chunk runner arms them), in a
  # task window of this chunk's; a daemon never kills itself for one.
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

