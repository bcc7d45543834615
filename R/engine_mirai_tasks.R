# The mirai engine (engine_mirai.R): its standalone tasks (the calls of
# futures and foreach loops on a pool of mirai's daemons, under task ids of
# the pool's own), and the progress bar of its maps, which moves per chunk.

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
