# Named pools: a pool that other R sessions of the same user attach to
# (pool_start(name = ), pool_attach()), and the sessions record that pools
# under the CPU budget have too.
#
# Every session brings its own task queue: the owner's is the pool's own,
# an attached session makes one of its own, named as any pool's queue
# (after the session's process id and start time, so that the stale sweep
# of .pool_remove_stale knows it once the session has ended), and lists it
# in the pool's sessions record (src/pool/sessions.h). The workers serve
# the listed queues and the owner's in turn. So each session's maps have
# their own environment slot (function, `...`, globals, packages), their
# own results, their own cancels; a session that ends takes its queue with
# it and the workers drop it.
#
# The sessions record is named after the pool's queue:
# <queue>_sessions_<uid>_<name> for a named pool (a session finds it by
# name and user), <queue>_sessions for a pool that is only under the
# budget.

.named_pattern <- "^[A-Za-z0-9._-]{1,64}$"

.named_check_name <- function(name, what) {
  if (!is.character(name) || length(name) != 1L || is.na(name) || !grepl(.named_pattern, name, perl = TRUE))
    stop(what, ": a pool's name must be 1 to 64 letters, digits, '.', '_' or '-'", call. = FALSE)
  name
}

.named_suffix <- function(name) sprintf("_sessions_%.0f_%s", .Call(C_pool_sessions_uid), name)

# The sessions records in /dev/shm of this user's pools named `name`:
# list(live = infos of running ones, foreign = records that are not this
# user's). A record found is opened with the owner check of every object
# of ours.
.named_find <- function(name) {
  suffix <- .named_suffix(name)
  entries <- list.files("/dev/shm", pattern = "^norbpool_[0-9]+_[0-9]+_[0-9]+_[0-9a-f]+_sessions_")
  queues <- substr(entries, 1L, nchar(entries) - nchar(suffix))
  entries <- entries[paste0(queues, suffix) == entries &
                       grepl("^norbpool_[0-9]+_[0-9]+_[0-9]+_[0-9a-f]+$", queues)]
  live <- list()
  foreign <- character()
  for (e in sort(entries)) {
    h <- tryCatch(.Call(C_pool_sessions_open, e), error = function(err) err)
    if (inherits(h, "error")) {
      foreign <- c(foreign, e)
      next
    }
    if (is.null(h)) next
    info <- .Call(C_pool_sessions_info, h)
    if (!info$stopped &&
        .Call(C_pool_processes_alive, as.integer(info$owner[1L]), info$owner[2L]))
      live[[length(live) + 1L]] <- c(info, list(record = e, handle = h))
  }
  list(live = live, foreign = foreign)
}

# pool_start(name = ): refuses a name that a running pool of this user has.
.named_start_check <- function(name) {
  if (is.null(name)) return(invisible(NULL))
  .named_check_name(name, "pool_start")
  live <- .named_find(name)$live
  if (length(live))
    stop(sprintf("pool_start: a pool named '%s' runs already (process %.0f); pool_attach(\"%s\") uses it",
                 name, live[[1L]]$owner[1L], name), call. = FALSE)
  invisible(NULL)
}

# Makes the sessions record of a named pool or of one under the budget,
# before the workers start (they join it). Of two pools of one name started
# at the same moment, the one whose record sorts first stays.
.named_setup <- function(pool, name, budget) {
  if (is.null(name) && !budget) return(invisible(pool))
  flags <- (if (is.null(name)) 0L else 1L) + (if (budget) 2L else 0L)
  record <- paste0(pool$name, if (is.null(name)) "_sessions" else .named_suffix(name))
  pool$sessions <- .Call(C_pool_sessions_create, record, pool$name, flags, pool$q, pool$size)
  pool$sessions_name <- record
  pool$label <- name
  pool$sweep_next <- 0
  .pool_on_stop(pool, .named_owner_stop)
  # At R's exit the finalizers run newest first, the record handle's before
  # the pool's own (which stops the pool): this one, newer still, stops the
  # record while its handle is there, so that attached sessions see the
  # pool stopped when its owner quits.
  reg.finalizer(pool, .named_owner_exit, onexit = TRUE)
  if (!is.null(name)) {
    others <- vapply(.named_find(name)$live, function(i) i$record, "")
    if (any(others < record))
      stop(sprintf("pool_start: a pool named '%s' runs already", name), call. = FALSE)
  }
  invisible(pool)
}

# The owner's pool stops: attached sessions learn it from the record, the
# queues of ended sessions go, and so does the record.
.named_owner_exit <- function(pool) {
  # A fork of the owner (a worker, a child of mclapply) holds a copy.
  if (.pool_owned(pool)) try(.named_owner_stop(pool), silent = TRUE)
}

.named_owner_stop <- function(pool) {
  h <- pool$sessions
  if (is.null(h)) return(invisible())
  for (q in .Call(C_pool_sessions_sweep, h)) .named_remove_queue(q)
  .Call(C_pool_sessions_stop, h)
  .Call(C_pool_sessions_remove, pool$sessions_name)
  pool$sessions <- NULL
  invisible()
}

# Removes what the session whose queue is `q` left, once it has ended.
.named_remove_queue <- function(q) {
  if (!grepl("^norbpool_[0-9]+_[0-9]+_[0-9]+_[0-9a-f]+$", q)) return(invisible(FALSE))
  entries <- list.files("/dev/shm", pattern = paste0("^(sem\\.)?", q, "(\\(.*\\)|_ready)$"))
  .pool_remove_left(q, entries)
}

#' Attaches to a named pool of another session
#'
#' `pool_attach(name)` gives this session a handle on the pool that another
#' R session of the same user on this machine started with
#' `pool_start(name = )`. The handle works with [pool_map()],
#' `plan(norbIPC::shm_multisession, pool = p)` and `registerDoNorb(p)`, and
#' becomes this session's default pool.
#'
#' The session brings its own task queue, which the pool's workers serve in
#' turn with the owner's and those of other attached sessions: sessions
#' that have work queued take turns chunk by chunk, so a short map is not
#' held up behind a long one of another session. Each map carries its own
#' function, `...`, globals and packages; no session sees another's. A
#' session that ends (killed, too) loses only its own work: its queued
#' chunks are dropped, its running ones finish, and the other sessions' maps
#' go on.
#'
#' [pool_eval()] is refused on an attached pool: what it evaluates changes
#' the workers' global environment, which every session's maps see, so only
#' the owner may. [pool_stop()] on an attached handle detaches this session
#' (its queue goes); the owner's pool runs on. The pool stops when its owner
#' stops it or ends; a map of an attached session then fails (also one in
#' flight) with an error of class `norbIPC_pool_stopped`.
#'
#' @param name The pool's name (as given to [pool_start()]).
#' @return The pool, an object of class `norbIPC_pool`.
#' @examples
#' \dontrun{
#' # In one R session:
#' p <- pool_start(2, name = "lab")
#' # In another session of the same user:
#' q <- pool_attach("lab")
#' pool_map(1:4, function(i) i^2, .pool = q)
#' pool_stop(q)  # detaches; the owner's pool runs on
#' }
#' @export
pool_attach <- function(name) {
  .named_check_name(name, "pool_attach")
  if (.pool_in_worker()) stop("pool_attach: cannot attach inside a pool worker", call. = FALSE)
  found <- .named_find(name)
  if (!length(found$live)) {
    if (length(found$foreign))
      stop(sprintf("pool_attach: the pool record found for '%s' is not this user's: not used", name),
           call. = FALSE)
    stop(sprintf("pool_attach: no pool named '%s' runs for this user on this machine", name),
         call. = FALSE)
  }
  info <- found$live[[1L]]
  .pool_remove_stale()
  pool <- .pool_new(info$workers, FALSE, list())
  .pool_new_queue(pool, list())
  pool$attached <- list(sessions = info$handle, label = name, owner = info$owner,
                        pool = info$pool, index = -1L)
  reg.finalizer(pool, function(p) try(pool_stop(p, timeout = 0), silent = TRUE), onexit = TRUE)
  ok <- FALSE
  on.exit(if (!ok) pool_stop(pool, timeout = 0))
  .pool_on_stop(pool, .named_detach)
  pool$status <- tryCatch(.Call(C_pool_sessions_status, paste0(info$pool, "_status")),
                          error = function(e) NULL)
  listed <- .Call(C_pool_sessions_list, info$handle, pool$q, pool$name)
  index <- listed[[1L]]
  # The slot of a session that ended: what it left goes.
  if (nzchar(listed[[2L]])) .named_remove_queue(listed[[2L]])
  if (index < 0L) stop(sprintf("pool_attach: the pool '%s' has no room for another session", name),
                       call. = FALSE)
  pool$attached$index <- index
  ok <- TRUE
  .pools$default <- pool
  .pools_add(pool)
  pool
}

# pool_stop() of an attached handle: the session leaves the record; the
# owner's status record is let go without being removed.
.named_detach <- function(pool) {
  a <- pool$attached
  try(.Call(C_pool_sessions_unlist, a$sessions, a$index, pool$q), silent = TRUE)
  .Call(C_pool_sessions_release, a$sessions)
  pool$status <- NULL
  invisible()
}

# Called with the check of the workers (every 0.1 s while a session waits
# for results): an attached session fails once the owner has stopped the
# pool or ended; the owner removes what ended sessions left (once a
# second).
.named_check <- function(pool) {
  a <- .subset2(pool, "attached")
  if (is.null(a)) return(.named_owner_sweep(pool))
  state <- .named_owner_state(a)
  if (state == "running") return(invisible())
  stop(structure(class = c("norbIPC_pool_stopped", "error", "condition"), list(
    message = sprintf("the pool '%s' %s; pool_stop() detaches this session", a$label,
                      .named_ending(a, state)),
    call = NULL)))
}

# What became of the pool of an attached handle `a`: "running", "stopped"
# (its owner stopped it, or quit) or "ended" (its owner ended without
# stopping it: killed, or crashed).
.named_owner_state <- function(a) {
  if (.Call(C_pool_sessions_info, a$sessions)$stopped) return("stopped")
  if (.Call(C_pool_processes_alive, as.integer(a$owner[1L]), a$owner[2L])) "running" else "ended"
}

.named_ending <- function(a, state) {
  sprintf(if (state == "stopped") "has been stopped by its owner (process %s)"
          else "has ended: its owner (process %s) ended without stopping it",
          format(a$owner[1L], scientific = FALSE))
}

# How a pool calls itself in print(): by the name sessions attach by, for a
# named pool.
.named_title <- function(x) {
  label <- .subset2(x, "label")
  if (is.null(label)) .subset2(x, "name") else sprintf("'%s'", label)
}

.named_owner_sweep <- function(pool) {
  h <- .subset2(pool, "sessions")
  now <- proc.time()[[3L]]
  if (is.null(h) || now < .subset2(pool, "sweep_next")) return(invisible())
  pool$sweep_next <- now + 1
  for (q in .Call(C_pool_sessions_sweep, h)) .named_remove_queue(q)
  invisible()
}

# pool_eval() on an attached handle.
.named_refuse_eval <- function(pool) {
  if (is.null(pool$attached)) return(invisible())
  stop("pool_eval: refused on a pool attached with pool_attach(): it would change the workers ",
       "of every session; only the pool's owner may", call. = FALSE)
}

.named_print <- function(x) {
  a <- x$attached
  state <- if (isTRUE(x$stopped)) "detached" else .named_owner_state(a)
  cat("<norbIPC pool '", a$label, "' attached", if (state != "running") paste0(": ", state), ">\n",
      sep = "")
  if (state %in% c("stopped", "ended"))
    cat("  the pool '", a$label, "' ", .named_ending(a, state), "; pool_stop() detaches this session\n",
        sep = "")
  if (state != "running") return(invisible(x))
  held <- .Call(C_pool_held, x$q)
  cat("  owner:   process ", format(a$owner[1L], scientific = FALSE), ", ", x$size, " workers\n", sep = "")
  cat("  tasks:   ", held[length(held)], " queued, ", length(held) - 1L,
      " running for this session\n", sep = "")
  invisible(x)
}

# ---- The worker's side.

# Joins the pool's sessions record, when it has one: a named pool's worker
# serves the sessions in turn, one under the budget takes a token per task.
.named_worker_join <- function(name) {
  entries <- list.files("/dev/shm", pattern = paste0("^", name, "_sessions"))
  if (!length(entries)) return(invisible(FALSE))
  flags <- .Call(C_pool_sessions_join, entries[1L])
  if (is.null(flags)) return(invisible(FALSE))
  .worker$named <- bitwAnd(flags, 1L) > 0L
  .worker$budget <- bitwAnd(flags, 2L) > 0L
  .worker$sessions <- new.env(parent = emptyenv())
  invisible(TRUE)
}

# The worker's state (environment of the map, setups) for the session
# whose task runs: the owner's is `home`. States of sessions whose queue
# is gone are dropped when a new session comes.
.named_worker_state <- function(home) {
  key <- .Call(C_pool_session_current)
  if (!nzchar(key)) return(home)
  states <- .worker$sessions
  st <- states[[key]]
  if (!is.null(st)) return(st)
  for (k in ls(states, all.names = TRUE)) {
    if (!file.exists(file.path("/dev/shm", paste0(k, "(Shm)")))) rm(list = k, envir = states)
  }
  st <- new.env(parent = emptyenv())
  st$env <- NULL
  assign(key, st, envir = states)
  st
}
