# What pool workers print: the output of a map's elements travels with
# their chunk's result and is printed in the master in the order of the
# elements, between the chunk's warnings and messages as they came; all
# other output of a worker (outside elements, a standalone task's, what an
# element writes to standard error, what a child process writes) goes to
# the worker's standard output and error: the pool's log, or /dev/null.
#
# A worker's standard output and its messages stream go, for the whole
# life of the worker, into two raw connections (one sink each, set once:
# a sink set and removed per chunk costs some 20 µs, more than a one-element
# map's whole work in the worker). A chunk takes the bytes printed from its
# start to its end (a read of the connection, about a microsecond); a
# condition or a failing element notes the position it came at. Bytes
# printed outside elements are written to the descriptors after each task
# in one write (the messages stream up to its last complete line), so that
# the lines of workers appending to one log do not mix: R writes every
# piece of a line by itself.

# The capture of standard output (`out`) and of messages (`err`).
.worker_out_start <- function() {
  .worker$out <- rawConnection(raw(0), "w")
  .worker$out_mark <- 0L
  sink(.worker$out)
  .worker$out_level <- sink.number()
  .worker$err <- rawConnection(raw(0), "w")
  .worker$err_mark <- 0L
  sink(.worker$err, type = "message")
  invisible(NULL)
}

# Ends the capture: what is left is written out.
.worker_out_stop <- function() {
  if (is.null(.worker$out)) return(invisible(NULL))
  .worker_out_flush(final = TRUE)
  try(sink(type = "message"), silent = TRUE)
  if (sink.number() >= .worker$out_level) try(sink(), silent = TRUE)
  try(close(.worker$out), silent = TRUE)
  try(close(.worker$err), silent = TRUE)
  .worker$out <- .worker$err <- NULL
  invisible(NULL)
}

# Bytes printed since the mark.
.worker_out_at <- function() {
  con <- .worker$out
  if (is.null(con)) 0L else length(rawConnectionValue(con)) - .worker$out_mark
}

# The bytes printed since the mark (NULL when none); the mark moves to the
# end.
.worker_out_take <- function() {
  con <- .worker$out
  if (is.null(con)) return(NULL)
  v <- rawConnectionValue(con)
  n <- length(v)
  m <- .worker$out_mark
  if (n == m) return(NULL)
  .worker$out_mark <- n
  out <- v[(m + 1L):n]
  if (n > 65536L) .worker_out_renew("out")
  out
}

# Writes what was printed outside elements to the descriptors: all of the
# standard output (the next chunk's output starts after it), the complete
# lines of the messages stream (all of it with `final`). Called after every
# task: when nothing was printed it costs two reads of the connections.
.worker_out_flush <- function(final = FALSE) {
  con <- .worker$out
  if (is.null(con)) return(invisible(NULL))
  v <- rawConnectionValue(con)
  if (length(v) != .worker$out_mark) .worker_out_write("out", v, TRUE)
  v <- rawConnectionValue(.worker$err)
  if (length(v) != .worker$err_mark) .worker_out_write("err", v, final)
  invisible(NULL)
}

# Writes the bytes of `v` (the stream's whole buffer) after its mark: all,
# or up to the last end of line.
.worker_out_write <- function(which, v, all) {
  mark <- paste0(which, "_mark")
  m <- .worker[[mark]]
  n <- length(v)
  if (!all) {
    nl <- which(v[(m + 1L):n] == as.raw(10L))
    if (!length(nl)) return(invisible(NULL))
    n <- m + nl[length(nl)]
  }
  .Call(C_pool_write_fd, if (which == "out") 1L else 2L, v[(m + 1L):n])
  .worker[[mark]] <- n
  if (n > 65536L && n == length(v)) .worker_out_renew(which)
  invisible(NULL)
}

# A fresh connection in place of one that has grown (its bytes all taken).
.worker_out_renew <- function(which) {
  old <- .worker[[which]]
  con <- rawConnection(raw(0), "w")
  if (which == "err") {
    sink(con, type = "message")
  } else {
    # Only when the capture's sink is the one in use: an element may have
    # left one of its own above it (see .worker_out_check).
    if (sink.number() != .worker$out_level) {
      close(con)
      return(invisible(NULL))
    }
    sink()
    sink(con)
  }
  .worker[[which]] <- con
  .worker[[paste0(which, "_mark")]] <- 0L
  close(old)
  invisible(NULL)
}

# After a chunk whose elements failed (an error between sink() and its
# undoing): sinks they left are removed, and a capture they removed is
# set again.
.worker_out_check <- function() {
  if (is.null(.worker$out)) return(invisible(NULL))
  level <- sink.number()
  if (level > .worker$out_level) {
    for (i in seq_len(level - .worker$out_level)) sink()
  } else if (level < .worker$out_level) {
    .worker$out_mark <- length(rawConnectionValue(.worker$out))
    sink(.worker$out)
    .worker$out_level <- sink.number()
  }
  invisible(NULL)
}

# In the master: prints a chunk's output `out` (raw) and signals its
# conditions `conds` (each with the position `at` it came at) in the order
# they came; with `upto`, only the output before that position.
.output_replay_chunk <- function(conds, out, upto = NULL) {
  pos <- 0L
  for (c in conds) {
    at <- c$at
    if (!is.null(at) && at > pos) {
      .output_print_bytes(out, pos, at)
      pos <- at
    }
    .map_resignal(c$cond)
  }
  end <- if (is.null(upto)) length(out) else min(upto, length(out))
  if (end > pos) .output_print_bytes(out, pos, end)
  invisible(NULL)
}

.output_print_bytes <- function(out, from, to) {
  b <- out[(from + 1L):to]
  b <- b[b != as.raw(0L)]
  if (length(b)) cat(rawToChar(b))
}
