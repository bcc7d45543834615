# A %dopar% backend for foreach on the worker pool.
#
# The iterations are taken from foreach's iterator in the master, cut into
# chunks and sent as standalone pool tasks: each task carries the loop body,
# the exported variables and its chunk of argument lists, and gives back one
# value (or error condition) per iteration. foreach's own accumulator
# combines the values (.combine, .multicombine, .maxcombine, .inorder) and
# applies .errorhandling.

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
#' `.multicombine`, `.maxcombine` and `.inorder` behave as with every other
#' backend. doRNG's `%dorng%` gives the same numbers as with any backend.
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

# Evaluated by a worker: the loop body over one chunk of argument lists, in
# an environment holding the exports (a child of the global environment).
# Each iteration gives its value or its error condition. The body comes
# wrapped in a list, which do.call() passes on without evaluating it.
.doNorb_chunk <- function(body, chunk, exports, packages) {
  expr <- body[[1]]
  for (p in packages) library(p, character.only = TRUE)
  exportenv <- new.env(parent = globalenv())
  if (length(exports)) list2env(exports, envir = exportenv)
  lapply(chunk, function(args) {
    env <- new.env(parent = exportenv)
    list2env(args, envir = env)
    tryCatch(eval(expr, envir = env), error = function(e) e)
  })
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
  it <- iterators::iter(obj)
  accumulate <- foreach::makeAccum(it)
  args <- list()
  repeat {
    a <- tryCatch(iterators::nextElem(it), error = function(e) {
      if (identical(conditionMessage(e), "StopIteration")) NULL else stop(e)
    })
    if (is.null(a)) break
    args[[length(args) + 1L]] <- a
  }
  n <- length(args)
  if (n > 0L) {
    stop_on_error <- identical(obj$errorHandling, "stop")
    if (.pool_in_worker()) {
      # Inside a worker: run here, one iteration after another.
      values <- .doNorb_chunk(list(expr), args, .doNorb_exports(obj, expr, envir), obj$packages)
      for (i in seq_len(n)) {
        accumulate(values[i], i)
        if (stop_on_error && inherits(values[[i]], "error")) break
      }
    } else {
      .doNorb_run(obj, expr, envir, data, args, accumulate, stop_on_error)
    }
  }
  error_value <- foreach::getErrorValue(it)
  error_index <- foreach::getErrorIndex(it)
  if (identical(obj$errorHandling, "stop") && !is.null(error_value)) {
    stop(simpleError(sprintf("task %d failed - \"%s\"", error_index,
                             conditionMessage(error_value)), call = expr))
  }
  foreach::getResult(it)
}

.doNorb_run <- function(obj, expr, envir, data, args, accumulate, stop_on_error) {
  pool <- .doNorb_pool(data)
  n <- length(args)
  size <- .doNorb_chunk_size(obj, n, .pool_size(pool))
  starts <- seq.int(1L, n, by = size)
  exports <- .doNorb_exports(obj, expr, envir)
  packages <- obj$packages
  ids <- integer(length(starts))
  first <- list()
  on.exit(if (length(pending <- ids[ids != 0L])) .pool_cancel(pool, pending))
  for (k in seq_along(starts)) {
    idx <- starts[k]:min(n, starts[k] + size - 1L)
    ids[k] <- .pool_submit(pool, .doNorb_chunk,
                           list(list(expr), args[idx], exports, packages))
    first[[as.character(ids[k])]] <- starts[k]
  }
  while (any(ids != 0L)) {
    done <- .pool_poll(pool, ids[ids != 0L], timeout = 0.1)
    for (key in names(done)) {
      ids[ids == as.integer(key)] <- 0L
      entry <- done[[key]]
      from <- first[[key]]
      if (!isTRUE(entry$ok)) {
        cond <- entry$condition
        stop(sprintf("a doNorb task failed: %s", conditionMessage(cond)), call. = FALSE)
      }
      values <- entry$value
      tags <- seq.int(from, length.out = length(values))
      accumulate(values, tags)
      if (stop_on_error && any(vapply(values, inherits, logical(1), "error")))
        return(invisible())
    }
  }
  invisible()
}
