# The node side of pool_cluster(): the service a lent worker runs for one
# node, and the messages requests travel in.
#
# A node's requests come through a named message queue of its own. A
# request is parallel's message (a list with `type`, `data`, `tag`),
# serialized, after one byte saying how it travels: 0, in the message
# itself; 1, in shared memory (a request longer than a message: the message
# holds a shared raw vector, see share(), which the master keeps until the
# node has replied). Replies go back relayed through the pool's queue,
# where payloads of any size travel.

.node_part <- 65536L   # bytes of one message
.node_slots <- 8L      # messages waiting at most

# The request that makes a node let its worker go (sent with priority 1, so
# that it comes before the requests still waiting).
.node_done <- function() c(as.raw(0L), serialize(list(type = "DONE"), NULL, xdr = FALSE))

# The pool task a lent worker runs: serves the node's requests until it is
# let go (a DONE request, or its queue's name is gone). Evaluations happen
# as on a socket node: do.call(fun, args) with its errors as values.
.cluster_node_serve <- function(name) {
  q <- mq_open(name)
  if (is.null(q)) return(invisible(FALSE))
  on.exit(mq_release(q))
  .node_reply(list(kind = "hello", pid = Sys.getpid()))
  repeat {
    m <- .node_next(q)
    if (is.null(m)) {
      if (!.node_queue_exists(name)) break
      next
    }
    msg <- .node_read(m)
    m <- NULL
    if (identical(msg$type, "DONE")) break
    if (identical(msg$type, "EXEC")) {
      reply <- .node_exec(msg$data)
      msg <- NULL
      .node_reply(list(kind = "value", reply = reply))
      reply <- NULL
    } else if (identical(msg$type, "UNREADABLE")) {
      .node_reply(list(kind = "value", reply = .node_value(.node_error(msg$message), FALSE, NULL, NULL)))
    }
    .worker_tidy()
  }
  invisible(TRUE)
}

# The node's next request: one that follows within a moment (the next call
# of a loop of the master's) is taken without a sleep and a wake-up; else
# a wait of at most a second (NULL then).
.node_next <- function(q) {
  until <- proc.time()[[3L]] + .node_spin
  repeat {
    m <- mq_receiveTry(q)
    if (!is.null(m) || proc.time()[[3L]] >= until) break
  }
  if (is.null(m)) mq_receive(q, timeout = 1) else m
}

# How long a node looks for its next request before it sleeps, in seconds.
.node_spin <- 1e-4

.node_queue_exists <- function(name) {
  h <- mq_open(name)
  if (is.null(h)) return(FALSE)
  mq_release(h)
  TRUE
}

# Sends one object to the master; waits as long as the pool's queue has no
# free slot (the master takes results in whenever it waits for a node).
.node_reply <- function(object) {
  if (!.pool_relay(object, timeout = Inf)) stop("the node could not send its reply")
  invisible(TRUE)
}

.node_error <- function(message) structure(message, class = c("snow-try-error", "try-error"))

.node_value <- function(value, success, time, tag) {
  list(type = "VALUE", value = value, success = success, time = time, tag = tag)
}

# Evaluates one call in the worker's global environment, as parallel's
# nodes do; an error gives its message as a "try-error" value.
.node_exec <- function(data) {
  success <- TRUE
  started <- proc.time()
  value <- tryCatch(do.call(data$fun, data$args, quote = TRUE, envir = globalenv()),
                    error = function(e) {
                      success <<- FALSE
                      .node_error(conditionMessage(e))
                    })
  .node_value(value, success, proc.time() - started, data$tag)
}

# The request a message holds. One that cannot be unserialized (its
# package is missing here, say) gives an "UNREADABLE" request, answered with
# an error value.
.node_read <- function(m) {
  tryCatch({
    bytes <- m[-1L]
    if (m[1L] == as.raw(1L)) bytes <- unserialize(bytes)
    unserialize(bytes, refhook = .node_restore)
  }, error = function(e) {
    list(type = "UNREADABLE",
         message = paste("the node could not read the request:", conditionMessage(e)))
  })
}

# What stands for a pool or a cluster record of the master here (see
# .cluster_persist): a pool that says it is stopped, an empty record.
.node_restore <- function(name) {
  if (!identical(name, "norbIPC_pool")) return(new.env(parent = emptyenv()))
  pool <- .pool_new()
  pool$name <- "of another process"
  pool$stopped <- TRUE
  pool
}
