# A %dopar% backend for foreach on the worker pool.
#
# The values of the loop variables are taken in the master (plain vectors
# and lists as they are, iterators through foreach's iterator), cut into
# chunks and sent as standalone pool tasks: each task carries the loop body,
# the exported variables and its chunk of values, and gives back one value
# (or error condition) per iteration. The master then applies
# .errorhandling and combines the values in the order of the iterations
# (.init, .combine, .multicombine, .maxcombine, .final) the way foreach's
# sequential backend does; foreach's own iterator and accumulator cost tens
# of microseconds per iteration, more than the whole trip through the pool.

#' Register the norbIPC pool as foreach's parallel backend
#'
#' After `registerDoNorb()`, `foreach(...) %dopar% { }` runs on a norbIPC
#' worker pool. Moving the same loop to a cluster takes one line, for example
#' `doMPI::registerDoMPI(cl)` or `doFuture::registerDoFuture()` with a
#' cluster plan.
#'
#' Iterations travel in chunks: by default the iterations are cut into four
#' chunks per worker (at most), which keeps the cost per iteration low and
#' the load balanced; `.options.norb = list(chunkSize = k)` sends `k`
#' iterations per task instead. `.export` and the variables the loop body
#' uses are sent with each chunk, `.packages` are loaded in the workers,
#' `.errorhandling` is `"stop"` (the first error stops the loop and drops
#' the chunks not yet started), `"remove"` or `"pass"`, and `.combine`,
#' `.multicombine`, `.maxcombine`, `.init` and `.final` behave as with every
#' other backend. Values are always combined in the order of the iterations,
#' which `.inorder = FALSE` allows too. doRNG's `%dorng%` gives the same
#' numbers as with any backend.
#' A `%dopar%` inside a pool worker runs sequentially in that worker.
#'
#' @param pool A pool from [pool_start()], or `NULL` for the default pool
#'   (started at the first loop when there is none).
#' @return `registerDoNorb()` returns `NULL`, invisibly.
#' @examples
#' if (requireNamespace("foreach", quietly = TRUE)) {
#'   pool <- pool_start(2)
#'   registerDoNorb(pool)
#'   foreach::getDoParName()                 # "doNorb"
#'   `%dopar%` <- foreach::`%dopar%`
#'   squares <- foreach::foreach(i = 1:10, .combine = c) %dopar% i^2
#'   foreach::registerDoSEQ()
#'   pool_stop(pool)
#'   squares
#' }
#' @export
registerDoNorb <- function(pool = NULL) {
  if (!is.null(pool) && !inherits(pool, "norbIPC_pool"))
    stop("'pool' must be NULL or a pool from pool_start()", call. = FALSE)
  if (!requireNamespace("foreach", quietly = TRUE))
    stop("registerDoNorb() needs the foreach package", call. = FALSE)
  foreach::setDoPar(fun = .doNorb, data = list(pool = pool), info = .doNorb_info)
  invisible(NULL)
}

.doNorb_pool <- function(data) {
  if (is.null(data$pool)) .pool_default(start = TRUE) else data$pool
}

.doNorb_info <- function(data, item) {
  switch(item,
         workers = .pool_size(.doNorb_pool(data)),
         name = "doNorb",
         version = as.character(utils::packageVersion("norbIPC")),
         NULL)
}

# Evaluated by a worker: the loop body over one chunk of iterations, each in
# an environment of its own under one holding the exports (a child of the
# global environment). `cols` holds, for each loop variable, its values in
# the chunk. Each iteration gives its value or its error condition. The
# body comes wrapped in a list, which do.call() passes on unevaluated.
.doNorb_chunk <- function(body, cols, exports, packages) {
  expr <- body[[1]]
  for (p in packages) library(p, character.only = TRUE)
  exportenv <- new.env(parent = globalenv())
  if (length(exports)) list2env(exports, envir = exportenv)
  vars <- names(cols)
  n <- if (length(cols)) length(cols[[1]]) else 0L
  out <- vector("list", n)
  for (k in seq_len(n)) {
    env <- new.env(parent = exportenv)
    for (v in vars) assign(v, cols[[v]][[k]], envir = env)
    value <- tryCatch(eval(expr, envir = env), error = function(e) e)
    if (!is.null(value)) out[[k]] <- value
  }
  out
}

# The values of the loop variables, one vector or list per variable with
# one element per iteration. Plain vectors and lists are taken as they are
# (the shortest sets the count, as foreach does); iterators and `when()`
# filters go through foreach's own iterator.
.doNorb_columns <- function(obj) {
  plain <- is.null(obj$qcond) && is.call(obj$args)
  if (plain) {
    exprs <- as.list(obj$args)
    vals <- lapply(exprs, eval, envir = obj$evalenv)
    names(vals) <- names(exprs)
    plain <- length(vals) > 0L && all(nzchar(names(vals))) &&
      all(vapply(vals, function(v) is.null(dim(v)) && !is.object(v) &&
                   (is.atomic(v) || is.list(v)), NA))
  }
  if (plain) {
    n <- min(lengths(vals))
    return(lapply(vals, function(v) if (length(v) == n) unname(v) else unname(v[seq_len(n)])))
  }
  it <- iterators::iter(obj)
  rows <- list()
  repeat {
    a <- tryCatch(iterators::nextElem(it), error = function(e) {
      if (identical(conditionMessage(e), "StopIteration")) NULL else stop(e)
    })
    if (is.null(a)) break
    rows[[length(rows) + 1L]] <- a
  }
  cols <- lapply(obj$argnames, function(v) lapply(rows, `[[`, v))
  names(cols) <- obj$argnames
  cols
}

# The variables a loop body needs in the workers: what foreach finds in the
# calling frame (less .noexport), the names of the body found in the
# frames around it up to the global environment (workers have a global
# environment of their own), and .export.
.doNorb_exports <- function(obj, expr, envir) {
  exportenv <- new.env(parent = emptyenv())
  foreach::getexports(expr, exportenv, envir, bad = obj$noexport)
  wanted <- setdiff(all.names(expr), c(ls(exportenv, all.names = TRUE), obj$noexport,
                                       obj$argnames))
  env <- envir
  while (length(wanted) && !identical(env, emptyenv())) {
    if (!identical(env, envir)) {
      here <- wanted[vapply(wanted, exists, NA, envir = env, inherits = FALSE)]
      for (name in here) assign(name, get(name, envir = env), envir = exportenv)
      wanted <- setdiff(wanted, here)
    }
    if (identical(env, globalenv())) break
    env <- parent.env(env)
  }
  for (name in obj$export) {
    if (!exists(name, envir = envir, inherits = TRUE))
      stop(sprintf("unable to find variable \"%s\"", name), call. = FALSE)
    assign(name, get(name, envir = envir, inherits = TRUE), envir = exportenv)
  }
  as.list(exportenv, all.names = TRUE)
}

# The chunk size: .options.norb$chunkSize, else at most four chunks a worker.
.doNorb_chunk_size <- function(obj, n, workers) {
  size <- obj$options$norb$chunkSize
  if (is.null(size)) return(max(1L, as.integer(ceiling(n / (4 * workers)))))
  if (!is.numeric(size) || length(size) != 1L || is.na(size) || size < 1)
    stop("'.options.norb$chunkSize' must be one number of at least 1", call. = FALSE)
  as.integer(size)
}

.doNorb <- function(obj, expr, envir, data) {
  if (!inherits(obj, "foreach")) stop("obj must be a foreach object", call. = FALSE)
  cols <- .doNorb_columns(obj)
  n <- if (length(cols)) length(cols[[1]]) else 0L
  stop_on_error <- identical(obj$errorHandling, "stop")
  values <- if (n == 0L) {
    list()
  } else if (.pool_in_worker()) {
    # Inside a worker: run here, one iteration after another.
    .doNorb_chunk(list(expr), cols, .doNorb_exports(obj, expr, envir), obj$packages)
  } else {
    .doNorb_run(obj, expr, envir, data, cols, n, stop_on_error)
  }
  .doNorb_combine(values, obj, expr)
}

# The loop's value from the iterations' values, in the order of the
# iterations: .errorhandling, then .init, .combine (.multicombine taking up
# to .maxcombine values a call) and .final. As foreach does, the combine
# function is called on variables named accum and result.<iteration>, so
# that rbind and cbind label what they bind the same way.
.doNorb_combine <- function(values, obj, expr) {
  keep <- seq_along(values)
  failed <- which(vapply(values, inherits, NA, "error"))
  if (length(failed)) {
    how <- obj$errorHandling
    if (identical(how, "stop")) {
      k <- failed[1]
      stop(simpleError(sprintf("task %d failed - \"%s\"", k,
                               conditionMessage(values[[k]])), call = expr))
    }
    if (identical(how, "remove")) keep <- keep[-failed]
  }
  info <- obj$combineInfo
  env <- new.env(parent = baseenv())
  combine <- function(with_accum, ks) {
    names <- sprintf("result.%d", ks)
    for (i in seq_along(ks)) assign(names[i], values[[ks[i]]], envir = env)
    on.exit(rm(list = names, envir = env))
    syms <- lapply(c(if (with_accum) "accum", names), as.name)
    eval(as.call(c(list(info$fun), syms)), env)
  }
  per_call <- if (isTRUE(info$multi.combine)) max(2L, as.integer(info$max.combine)) else 2L
  if (isTRUE(info$has.init)) {
    assign("accum", eval(info$init, envir = obj$evalenv), envir = env)
  } else if (length(keep) == 0L) {
    return(NULL)
  } else if (length(keep) == 1L) {
    assign("accum", values[[keep]], envir = env)
    keep <- integer()
  } else {
    first <- keep[seq_len(min(length(keep), per_call))]
    assign("accum", combine(FALSE, first), envir = env)
    keep <- keep[-seq_along(first)]
  }
  while (length(keep)) {
    ks <- keep[seq_len(min(length(keep), per_call - 1L))]
    assign("accum", combine(TRUE, ks), envir = env)
    keep <- keep[-seq_along(ks)]
  }
  acc <- get("accum", envir = env)
  if (!is.null(info$final)) acc <- info$final(acc)
  acc
}

.doNorb_run <- function(obj, expr, envir, data, cols, n, stop_on_error) {
  pool <- .doNorb_pool(data)
  size <- .doNorb_chunk_size(obj, n, .pool_size(pool))
  starts <- seq.int(1L, n, by = size)
  exports <- .doNorb_exports(obj, expr, envir)
  packages <- obj$packages
  values <- vector("list", n)
  ids <- integer(length(starts))
  first <- list()
  on.exit(if (length(pending <- ids[ids != 0L])) .pool_cancel(pool, pending))
  for (k in seq_along(starts)) {
    idx <- starts[k]:min(n, starts[k] + size - 1L)
    chunk <- lapply(cols, `[`, idx)
    ids[k] <- .pool_submit(pool, .doNorb_chunk, list(list(expr), chunk, exports, packages))
    first[[as.character(ids[k])]] <- starts[k]
  }
  while (any(ids != 0L)) {
    done <- .pool_poll(pool, ids[ids != 0L], timeout = 0.1)
    for (key in names(done)) {
      ids[ids == as.integer(key)] <- 0L
      entry <- done[[key]]
      if (!isTRUE(entry$ok))
        stop(sprintf("a doNorb task failed: %s", conditionMessage(entry$condition)), call. = FALSE)
      got <- entry$value
      from <- first[[key]]
      values[from - 1L + seq_along(got)] <- got
      if (stop_on_error && any(vapply(got, inherits, NA, "error")))
        return(values[seq_len(from - 1L + length(got))])
    }
  }
  values
}
