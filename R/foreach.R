# A %dopar% backend for foreach on the worker pool.
#
# The values of the loop variables are taken in the master (plain vectors
# and lists as they are, iterators, filters and nested loops through
# foreach's iterator), cut into chunks and sent as standalone pool tasks:
# each task carries the loop body, its globals (found as pool_map finds
# those of its function) and its chunk of values, and gives back one value
# (or error condition) per iteration. The master then applies
# .errorhandling and combines the values in the order of the iterations
# (.init, .combine, .multicombine, .maxcombine, .final) the way foreach's
# sequential backend does; foreach's own iterator and accumulator cost tens
# of microseconds per iteration, more than the whole trip through the pool,
# and are used only for what needs them: the accumulator for nested loops.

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
#' iterations per task instead. The variables and functions the loop body
#' uses are found as [pool_map()] finds the globals of its function (also
#' through the functions it calls that live outside packages), with those
#' named in `.export` and without those in `.noexport`, and are sent with
#' each chunk; large data among them travel as shared memory, written once
#' per loop. The packages they come from and `.packages` are attached in
#' the workers. `.errorhandling` is `"stop"` (the first failing iteration
#' stops the loop, the chunks after it are dropped, and the error names it
#' as `%do%` does), `"remove"` or `"pass"`, and `.combine`,
#' `.multicombine`, `.maxcombine`, `.init` and `.final` behave as with every
#' other backend, in nested `%:%` loops too. Values are always combined in
#' the order of the iterations, which `.inorder = FALSE` allows too. doRNG's
#' `%dorng%` gives the same numbers as with any backend.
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
  foreach::setDoPar(fun = .foreach_backend, data = list(pool = pool), info = .foreach_info)
  invisible(NULL)
}

.foreach_pool <- function(data) {
  if (is.null(data$pool)) .pool_default(start = TRUE) else data$pool
}

.foreach_info <- function(data, item) {
  switch(item,
         workers = .pool_size(.foreach_pool(data)),
         name = "doNorb",
         version = as.character(utils::packageVersion("norbIPC")),
         NULL)
}

.foreach_backend <- function(obj, expr, envir, data) {
  if (!inherits(obj, "foreach")) stop("obj must be a foreach object", call. = FALSE)
  iters <- .foreach_iterations(obj)
  values <- if (iters$n == 0L) {
    list()
  } else if (.pool_in_worker()) {
    # Inside a worker: run here, one iteration after another.
    .worker_load(obj$packages)
    .foreach_eval(expr, iters, envir)
  } else {
    .foreach_run(obj, expr, envir, data, iters)
  }
  if (is.null(iters$it)) .foreach_combine(values, iters$base, obj$errorHandling, expr)
  else .foreach_accumulate(iters$it, values, obj$errorHandling, expr)
}

# Evaluated by a worker: the loop body over one chunk of iterations, each in
# an environment of its own under the loop's globals (see .foreach_globals).
# The body comes wrapped in a list, which do.call() passes on unevaluated.
.foreach_chunk <- function(body, iters, globals, locals, packages) {
  .worker_load(packages)
  env <- .globals_env(globals)
  if (length(locals)) env <- .globals_env(locals, parent = env, hook = env)
  .foreach_eval(body[[1]], iters, env)
}

# The body once per iteration, in a child of `parent` holding the loop
# variables; each iteration gives its value or its error condition.
.foreach_eval <- function(expr, iters, parent) {
  cols <- iters$cols
  vars <- names(cols)
  out <- vector("list", iters$n)
  for (k in seq_len(iters$n)) {
    env <- new.env(parent = parent)
    for (v in vars) assign(v, cols[[v]][[k]], envir = env)
    value <- tryCatch(eval(expr, envir = env), error = function(e) e)
    if (!is.null(value)) out[[k]] <- value
  }
  out
}

# The iterations: their number `n` and, for each named loop variable, its
# values (one vector or list per variable). Plain vectors and lists are
# taken as they are (the shortest sets the count, as foreach does; unnamed
# ones count but bind nothing); iterators, `when()` filters and nested
# loops go through foreach's own iterator. A loop that is not nested is
# combined here (`base` is the foreach object that has its combine
# settings); a nested one keeps the iterator `it`, whose accumulator
# combines the inner and the outer loops as %do% does.
.foreach_iterations <- function(obj) {
  named <- nzchar(obj$argnames)
  if (identical(class(obj), "foreach")) {
    vals <- lapply(as.list(obj$args), eval, envir = obj$evalenv)
    if (all(vapply(vals, .foreach_plain, NA))) {
      n <- min(lengths(vals))
      cols <- lapply(vals[named], function(v) unname(if (length(v) == n) v else v[seq_len(n)]))
      names(cols) <- obj$argnames[named]
      return(list(n = n, cols = cols, it = NULL, base = obj))
    }
    # The iterator takes the values already computed: the arguments are
    # evaluated once, as with %do%.
    quoted <- lapply(vals, function(v) call("quote", v))
    obj$args <- as.call(c(list(as.name("list")), quoted))[-1L]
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
  vars <- unique(obj$argnames[named])
  cols <- lapply(vars, function(v) lapply(rows, `[[`, v))
  names(cols) <- vars
  nested <- .foreach_nested(obj)
  base <- obj
  while (is.null(base$combineInfo) && !is.null(base$e1)) base <- base$e1
  list(n = length(rows), cols = cols, it = if (nested) it, base = if (!nested) base)
}

.foreach_plain <- function(v) {
  is.null(dim(v)) && !is.object(v) && (is.atomic(v) || is.list(v)) && !is.null(v)
}

.foreach_nested <- function(obj) {
  inherits(obj, "xforeach") || (inherits(obj, "filteredforeach") && .foreach_nested(obj$e1))
}

# What the loop body needs in the workers, found as for pool_map(): the
# globals of the body (the loop variables are its own), through the
# functions it calls that live outside packages, with the names in .export
# (which must exist) and without those in .noexport. `locals` are the ones
# found in the frames between the loop's environment and the global
# environment: the body sees them first, then the `globals` (those of the
# global environment), which are all that the functions of the global
# environment see. The frames of the other closures travel with them.
.foreach_globals_cache <- new.env(parent = emptyenv())

.foreach_globals <- function(obj, expr, envir) {
  for (name in obj$export) {
    if (!exists(name, envir = envir))
      stop(sprintf("unable to find variable \"%s\"", name), call. = FALSE)
  }
  vars <- unique(obj$argnames[nzchar(obj$argnames)])
  args <- rep(alist(x = ), length(vars))
  names(args) <- vars
  body <- if (length(obj$export)) as.call(c(as.name("{"), lapply(obj$export, as.name), list(expr)))
          else expr
  g <- .globals_find(as.function(c(args, list(body)), envir = envir), .foreach_globals_cache)
  keep <- function(v) if (length(v)) v[!(names(v) %in% obj$noexport)]
  list(globals = keep(g$path), locals = keep(g$locals),
       packages = unique(c(obj$packages, g$packages)))
}

# The chunk size: .options.norb$chunkSize, else at most four chunks a worker.
.foreach_chunk_size <- function(obj, n, workers) {
  size <- obj$options$norb$chunkSize
  if (is.null(size)) return(max(1L, as.integer(ceiling(n / (4 * workers)))))
  if (!is.numeric(size) || length(size) != 1L || is.na(size) || size < 1)
    stop("'.options.norb$chunkSize' must be one number of at least 1", call. = FALSE)
  as.integer(size)
}

# The error of a loop with .errorhandling = "stop", as %do% words it.
.foreach_failed <- function(k, cond, expr) {
  stop(simpleError(sprintf("task %d failed - \"%s\"", k, conditionMessage(cond)), call = expr))
}

# The loop's value from the iterations' values (a list, one per
# iteration, in their order): .errorhandling, then .init, .combine
# (.multicombine taking up to .maxcombine values a call) and .final. The
# combine function is called on the values in the groups foreach's
# accumulator makes, on variables named accum and result.<iteration> as
# foreach does, so that rbind and cbind label what they bind the same way.
# Concatenations are done in one call where that gives the same value
# (.foreach_concat), which keeps a loop's combining linear in its length.
.foreach_combine <- function(values, obj, how, expr) {
  keep <- seq_along(values)
  failed <- which(vapply(values, inherits, NA, "error"))
  if (length(failed)) {
    if (identical(how, "stop")) .foreach_failed(failed[1], values[[failed[1]]], expr)
    if (identical(how, "remove")) keep <- keep[-failed]
  }
  info <- obj$combineInfo
  init <- if (isTRUE(info$has.init)) list(eval(info$init, envir = obj$evalenv))
  if (!length(init) && !length(keep)) return(NULL)
  acc <- .foreach_concat(info, init, values[keep])
  if (is.null(acc)) acc <- .foreach_fold(info, init, values, keep)
  else acc <- acc[[1L]]
  if (!is.null(info$final)) acc <- info$final(acc)
  acc
}

# The combine calls in the accumulator's groups: the first takes up to
# `per_call` values (or the initial value and `per_call - 1` values), each
# further one the value so far and up to `per_call - 1` more.
.foreach_fold <- function(info, init, values, keep) {
  env <- new.env(parent = baseenv())
  combine <- function(with_accum, ks) {
    names <- sprintf("result.%d", ks)
    for (i in seq_along(ks)) assign(names[i], values[[ks[i]]], envir = env)
    on.exit(rm(list = names, envir = env))
    syms <- lapply(c(if (with_accum) "accum", names), as.name)
    eval(as.call(c(list(info$fun), syms)), env)
  }
  per_call <- if (isTRUE(info$multi.combine)) max(2L, as.integer(info$max.combine)) else 2L
  n <- length(keep)
  done <- 0L
  if (length(init)) {
    assign("accum", init[[1L]], envir = env)
  } else if (n == 1L) {
    return(values[[keep]])
  } else {
    done <- min(n, per_call)
    assign("accum", combine(FALSE, keep[seq_len(done)]), envir = env)
  }
  while (done < n) {
    ks <- keep[(done + 1L):min(n, done + per_call - 1L)]
    assign("accum", combine(TRUE, ks), envir = env)
    done <- done + length(ks)
  }
  get("accum", envir = env)
}

# The concatenation of foreach's default combine (a list of the values) and
# of `c`, made in one call, as list(value); NULL where the calls in groups
# could give another value: a combine of another kind, fewer than two values
# to concatenate, a value with a class of its own (its methods see each
# group), or values of more than one type (a group's value is coerced once,
# then again with the next: TRUE becomes 1, then "1").
.foreach_concat <- function(info, init, vals) {
  if (!length(vals) || (!length(init) && length(vals) < 2L)) return(NULL)
  fun <- info$fun
  if (identical(fun, .foreach_default_combine())) {
    if (!length(init) || !identical(init[[1L]], list())) return(NULL)
    return(list(vals))
  }
  if (!identical(fun, c)) return(NULL)
  all <- c(init, vals)
  types <- unique(vapply(all, typeof, ""))
  types <- types[types != "NULL"]
  if (length(types) > 1L || !all(types %in% .foreach_vector_types) ||
      any(vapply(all, is.object, NA))) return(NULL)
  list(do.call(c, all))
}

.foreach_vector_types <- c("logical", "integer", "double", "complex", "character", "raw", "list")

# foreach's combine when .combine is not given (NULL if foreach has it no
# longer: the loop then combines in groups).
.foreach_default_combine <- function() {
  get0("defcombine", envir = asNamespace("foreach"), inherits = FALSE)
}

# A nested loop's value: foreach's accumulator takes the values one
# iteration at a time, as under %do%, and numbers a failure within its
# inner loop.
.foreach_accumulate <- function(it, values, how, expr) {
  accumulate <- foreach::makeAccum(it)
  for (k in seq_along(values)) accumulate(values[k], k)
  err <- foreach::getErrorValue(it)
  if (identical(how, "stop") && !is.null(err)) .foreach_failed(foreach::getErrorIndex(it), err, expr)
  foreach::getResult(it)
}

# The globals of a loop with their large data as shared memory, written
# once instead of travelling with every chunk. The pool keeps the shared
# copies of its last loop and gives them again while the globals are the
# same objects, so that a loop run over and over on the same data writes it
# once (and leaves no segments for the garbage collector to find).
.foreach_share <- function(pool, values) {
  last <- .subset2(pool, "doNorb_shared")
  if (!is.null(last) && identical(last$key, values)) return(last$sent)
  pool$doNorb_shared <- NULL
  sent <- lapply(values, .share_large)
  pool$doNorb_shared <- list(key = values, sent = sent)
  sent
}

# Sends the chunks and gathers their values. With .errorhandling = "stop"
# (in a loop that is not nested) the first failing iteration ends the
# loop: the chunks after it are dropped, the ones before it are waited for,
# so that the failure reported is the first one, as with %do%.
.foreach_run <- function(obj, expr, envir, data, iters) {
  pool <- .foreach_pool(data)
  n <- iters$n
  size <- .foreach_chunk_size(obj, n, .pool_size(pool))
  g <- .foreach_globals(obj, expr, envir)
  sent <- .foreach_share(pool, list(g$globals, g$locals))
  globals <- sent[[1L]]
  locals <- sent[[2L]]
  stop_early <- is.null(iters$it) && identical(obj$errorHandling, "stop")
  starts <- seq.int(1L, n, by = size)
  values <- vector("list", n)
  ids <- integer(length(starts))
  on.exit(if (length(pending <- ids[ids != 0L])) .pool_cancel(pool, pending))
  for (k in seq_along(starts)) {
    idx <- starts[k]:min(n, starts[k] + size - 1L)
    chunk <- list(n = length(idx), cols = lapply(iters$cols, `[`, idx))
    ids[k] <- .pool_submit(pool, .foreach_chunk,
                           list(list(expr), chunk, globals, locals, g$packages))
  }
  limit <- n
  while (any(ids != 0L)) {
    done <- .pool_poll(pool, ids[ids != 0L], timeout = 0.1)
    for (key in names(done)) {
      k <- match(as.integer(key), ids)
      ids[k] <- 0L
      entry <- done[[key]]
      if (!isTRUE(entry$ok))
        stop(sprintf("a doNorb task failed: %s", conditionMessage(entry$condition)), call. = FALSE)
      got <- entry$value
      at <- starts[k] - 1L + seq_along(got)
      values[at] <- got
      bad <- if (stop_early) at[vapply(got, inherits, NA, "error")]
      if (length(bad) && bad[1] < limit) {
        limit <- bad[1]
        later <- which(ids != 0L & starts > limit)
        if (length(later)) {
          .pool_cancel(pool, ids[later])
          ids[later] <- 0L
        }
      }
    }
  }
  values[seq_len(limit)]
}
