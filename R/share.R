# Large read-only data shared once: written into a shared-memory segment by
# share(), read in place by every process that unserializes the result.

#' Share read-only data with other R processes of this machine
#'
#' `share(x)` copies `x` once into a named shared-memory segment (readable
#' and writable by its owner only) and returns an object that behaves like
#' `x`: same type, values and attributes (`identical(x[], share(x)[])`).
#' Sent through norbIPC's own transports (the pool, object messages), it
#' travels as a small reference to the segment (a few hundred bytes plus
#' the attributes), so passing it to `pool_map()` or to another process of
#' the same user costs almost nothing; unserialized there, it maps the
#' segment and reads the same pages in place. Stored or serialized any
#' other way (`saveRDS()`, `save()`, `serialize()`, another package), it
#' is written in full, as the ordinary vector it equals (see the section
#' Serialization).
#'
#' @section Supported data:
#' Atomic vectors, matrices and arrays of type double, integer, logical,
#' raw, complex and character; factors; data frames of such columns (a
#' data frame is shared as one segment, its columns as shared vectors).
#' Character strings are stored as their bytes with their encoding mark and
#' are made into R strings when read. Lists of other objects, environments,
#' functions and S4 objects are refused.
#'
#' @section Value semantics:
#' A change never reaches the shared pages, the creator or another process.
#' Every shared vector has a private copy-on-write mapping of its region:
#' pages it only reads are the segment's own, a page written is copied for
#' that vector alone. A vector that has been written to duplicates as an
#' ordinary vector and travels in full also through norbIPC's transports;
#' an unchanged one travels as a reference, also after operations that
#' asked R for a writable pointer without writing.
#'
#' What common operations cost on a shared 76 MB double matrix `x` in a
#' worker (R 4.2; anonymous memory the worker added, i.e. memory of its own
#' beyond the shared pages; `bench/share.R` measures it again into
#' `bench/results/share_ops.csv`):
#'
#' | operation | memory added | note |
#' |---|---|---|
#' | `x[]` | 0 | the shared object itself |
#' | `x[, 1:10]`, `x[1:100, ]` | the result only (0.8 MB) | reads in place |
#' | `sum(x)`, `mean(x)`, `max(x)`, `colSums(x)`, `rowSums(x)`, `x %*% v` | 0 | read in place |
#' | `x > 0` | the result only (38 MB logical) | R asks for a writable pointer; nothing is copied |
#' | `x * 2`, `log(x)` | the result only (76 MB) | likewise |
#' | `x[x > 0.99]` | the logical index (38 MB) and the result | |
#' | `range(x)` | a full copy (76 MB), freed at once | `range.default` combines its arguments with `c()`, which copies any vector |
#' | `y <- x` then `y[1] <- 0` | one page (4 kB) | `y` is a fresh copy-on-write mapping; `x` unchanged |
#' | `x[1] <- 0` | one page (4 kB) | `x` changed for this process only; it now travels in full |
#' | `mq_sendObject(q, x)`, `x` in `pool_map(...)` | 0 | a reference of about 200 bytes while `x` is unchanged |
#' | `serialize(x, NULL)` | 124 MB: the result (76 MB) and R's buffer while writing | the data in full, as for an ordinary vector; `saveRDS(x)` and `save(x)` write them too |
#'
#' @section Serialization:
#' A reference is written only where the reader is a process of this
#' machine that can map the segment while its creator holds it:
#'
#' * the pool's tasks, environments and results: the arguments in `...`
#'   and the globals of [pool_map()], which also shares large ones by
#'   itself, futures of [shm_multisession] and loops of [registerDoNorb()],
#'   and what the workers return;
#' * object messages: [mq_sendObject()] and [mq_receiveObject()].
#'
#' Everything else writes the data: `saveRDS()`, `save()`, a saved
#' workspace, `serialize()` (so also the RAW payloads of the task queue,
#' [queue_enqueue()], [queue_setEnvironment()], [queue_worker()], and
#' [mq_send()] of bytes made by `serialize()`), and every other package's
#' serialization (parallel's clusters, callr, mirai). What is written there
#' reads back anywhere and at any time as an ordinary vector, the same bytes
#' as the ordinary vector's. This holds for every shared object, also one
#' the user never shared: a map whose elements return a column of a large
#' argument that `pool_map()` shared gives shared vectors, and saving them
#' stores their values. A data frame of shared columns is written column by
#' column the same way.
#'
#' The package is loaded in a receiving process when it unserializes a
#' reference, if it was not loaded yet, so norbIPC must be installed in one
#' of that process's libraries (R would otherwise warn and give a vector of
#' length zero).
#'
#' How: R asks a shared vector's class for its serialized state on every
#' serialization. The class gives its reference only while one of
#' norbIPC's transports serializes (a count of this process, raised around
#' that serialization and lowered on every way out, an R error included);
#' at any other time it gives none, and R then writes the elements as for
#' an ordinary vector.
#'
#' @section Lifetime:
#' The segment lives while the creating process holds the shared object (or
#' any vector over it, including ones unserialized back into the creator).
#' It is removed when they are garbage collected or the session ends. A
#' process that unserializes a reference after that (a message left in a
#' queue, say) gets an error. What `saveRDS()`, `save()` or a saved
#' workspace stored holds the data and does not depend on the segment.
#' Segments left
#' by a creator that crashed carry its process id in their name
#' (`norbshare_<pid>_<start time>_<n>_<random>` in `/dev/shm`) and are
#' removed by [pool_start()] (through `.share_remove_stale()`).
#'
#' @section Owner-only segments:
#' A segment is readable and writable by its owner only (mode 0600), and a
#' reference is read only from a complete segment of this user's whose
#' mode gives group and others nothing: a segment another user planted
#' under the name, or one open to others, gives an error instead of data.
#' The random part of the name (16 hexadecimal digits from the system, not
#' from R's random number generator) keeps other users from taking the
#' names of a session's coming segments ahead; a name that is taken anyway
#' is skipped for another.
#'
#' With `pool`, the segment also goes when that pool stops. The vectors of
#' this process keep their values (their mappings stay), but travel in full
#' from then on, since no other process can map the segment any more.
#'
#' @param x An atomic vector, matrix or array, a factor, or a data frame of
#'   such columns.
#' @param pool A pool from [pool_start()] whose stop removes the segment, or
#'   NULL (the default): the segment lives as long as the shared object.
#' @return An object identical in value to `x` whose data live in shared
#'   memory.
#' @examples
#' m <- matrix(runif(1e4), 100)
#' s <- share(m)
#' identical(m, s[])
#' length(serialize(s, NULL))  # the data in full: 80 kB
#' name <- unique_name("example")
#' q <- mq_create(name, 1, 1024)
#' mq_sendObject(q, s)          # a reference of a few hundred bytes
#' identical(mq_receiveObject(q), m)
#' mq_release(q)
#' mq_destroy(name)
#' colSums(s)[1:3]
#' rm(s); invisible(gc())      # removes the segment
#' @export
share <- function(x, pool = NULL) {
  if (!is.null(pool) && (!inherits(pool, "norbIPC_pool") || isTRUE(pool$stopped)))
    stop("share: 'pool' must be a running pool from pool_start(), or NULL", call. = FALSE)
  if (is.data.frame(x)) {
    columns <- unclass(x)
    attributes(columns) <- NULL
    for (i in seq_along(columns)) check_shareable(columns[[i]], sprintf("column %d of 'x'", i))
    out <- .Call(C_share_create, columns)
    attributes(out) <- attributes(x)
    # attributes() gives automatic row names as 1:n, which would make them
    # names of their own (as.matrix() would show them): kept as they are.
    attr(out, "row.names") <- .row_names_info(x, type = 0L)
    first <- if (length(out)) out[[1L]]
  } else {
    check_shareable(x, "'x'")
    out <- first <- .Call(C_share_create, list(x))[[1L]]
  }
  if (!is.null(pool) && !is.null(first)) {
    # The clean-up holds the name only, not the data.
    segment <- .Call(C_share_info, first)$segment
    .pool_on_stop(pool, function(p) .Call(C_share_remove, segment))
  }
  out
}

shareable_types <- c("double", "integer", "logical", "raw", "complex", "character")

check_shareable <- function(x, what) {
  if (isS4(x) || !is.atomic(x) || is.null(x) || !typeof(x) %in% shareable_types) {
    kind <- if (is.environment(x)) "an environment" else if (is.function(x)) "a function"
            else if (is.list(x)) "a list" else if (is.null(x)) "NULL" else if (isS4(x)) "an S4 object"
            else sprintf("of type %s", typeof(x))
    stop(sprintf(paste("share: %s is %s; only atomic vectors, matrices and arrays (double, integer,",
                       "logical, raw, complex, character), factors and data frames of such columns",
                       "can be shared."), what, kind), call. = FALSE)
  }
  invisible(TRUE)
}

#' An ordinary copy of shared data
#'
#' @param x A shared object from [share()] (other objects are returned as
#'   they are).
#' @return `x` with its values in ordinary R memory. Storing does not need
#'   it (`saveRDS()` and `save()` write shared data in full); use it for a
#'   copy that does not keep the segment alive and travels in full through
#'   norbIPC's transports too.
#' @examples
#' s <- share(1:10 * 2)
#' u <- unshare(s)
#' is_shared(u)
#' rm(s); invisible(gc())
#' @export
unshare <- function(x) {
  if (is.data.frame(x)) {
    y <- x
    for (i in seq_along(y)) y[[i]] <- unshare(x[[i]])
    return(y)
  }
  if (is.null(.Call(C_share_info, x))) return(x)
  y <- vector(typeof(x), length(x))
  y[] <- x
  attributes(y) <- attributes(x)
  y
}

#' Is an object shared data?
#'
#' @param x Any R object.
#' @return TRUE when `x` is a vector created by [share()] (or unserialized
#'   from one), or a data frame whose columns all are; FALSE otherwise.
#' @examples
#' s <- share(1:10 + 0.5)
#' is_shared(s)
#' is_shared(s + 1)
#' rm(s); invisible(gc())
#' @export
is_shared <- function(x) {
  if (is.data.frame(x)) {
    return(length(x) > 0L && all(vapply(unclass(x), function(col) !is.null(.Call(C_share_info, col)), NA)))
  }
  !is.null(.Call(C_share_info, x))
}

# Where a shared vector's data live: segment name, offset and size of its
# region, whether this process created it, and whether this vector has been
# changed (then it travels in full). NULL for other objects.
.share_info <- function(x) .Call(C_share_info, x)

# Removes the shared-data segments of this user whose creating process has
# ended; returns how many were removed, invisibly.
.share_remove_stale <- function() invisible(.Call(C_share_remove_stale))

# `values` (a list) with its large shareable elements replaced by shared
# copies (see share()); the others, and any that cannot be shared (a full
# /dev/shm, an unsupported column), as they are.
.share_large <- function(values) {
  if (!length(values)) return(values)
  threshold <- getOption("norbIPC.share_threshold", 1e6)
  if (!is.numeric(threshold) || length(threshold) != 1L || is.na(threshold)) threshold <- 1e6
  for (i in seq_along(values)) {
    v <- values[[i]]
    if (.share_data_bytes(v) >= threshold && !is_shared(v))
      values[i] <- list(tryCatch(share(v), error = function(e) v))
  }
  values
}

# Bytes of the data of an atomic vector or of a data frame's atomic
# columns, without walking character strings; 0 for anything else.
.share_data_bytes <- function(v) {
  if (is.data.frame(v)) return(sum(vapply(unclass(v), .share_data_bytes, 0)))
  if (!is.atomic(v) || is.null(v) || isS4(v)) return(0)
  width <- switch(typeof(v), double = 8, integer = 4, logical = 4, raw = 1, complex = 16,
                  character = 8, 0)
  width * length(v)
}
