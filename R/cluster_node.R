# The node side of pool_cluster(): the service a lent worker runs for one
# node. Requests come through the node's inbox (src/pool/node_inbox.h),
# each a call task run by the runner of every call (.worker_call_run);
# each reply goes into the pool's queue as the result of that call (a
# "norbIPC_reply" that the master's routines store under the request's id).

# The pool task a lent worker runs: serves the node's requests until it is
# let go (its inbox closed) or the master is gone. `queue`: the name of the
# pool's queue (a session's own, for a pool attached to), where the
# replies go.
.cluster_node_serve <- function(name, queue) {
  q <- queue_open(queue)
  if (is.null(q)) return(invisible(FALSE))
  on.exit(queue_release(q))
  box <- .Call(C_pool_node_attach, name)
  if (is.null(box)) return(invisible(FALSE))
  repeat {
    got <- .Call(C_pool_node_next, box, 1)
    if (is.null(got)) {
      .Call(C_pool_interrupts)
      next
    }
    if (isFALSE(got)) break
    task <- got[[2L]]
    res <- if (is.null(task)) .node_unreadable() else .worker_call_run(list(), task)
    res$tag <- task$tag
    .node_reply(q, got[[1L]], res)
    task <- res <- NULL
    .worker_tidy()
  }
  invisible(TRUE)
}

# The result of a request that could not be read (its package is missing
# here, say).
.node_unreadable <- function() {
  list(ok = FALSE, condition = simpleError(paste("the node could not read the request:",
                                                 sub("^Error[^:]*: ", "", trimws(geterrmessage())))))
}

# Sends the result of request `id` to the master; waits as long as the
# pool's queue has no free slot (the master takes results in whenever it
# waits for a node). A result that cannot be sent fails the request with
# the reason.
.node_reply <- function(q, id, res) {
  reply <- list(task = id, result = res)
  oldClass(reply) <- "norbIPC_reply"
  repeat {
    sent <- tryCatch(.Call(C_pool_relay_send, q, reply), error = function(e) e)
    if (isTRUE(sent)) return(invisible(TRUE))
    if (inherits(sent, "error"))
      reply$result <- list(ok = FALSE, condition = simpleError(paste(
        "the node could not send its reply:", conditionMessage(sent))), tag = res$tag)
    else Sys.sleep(0.001)
    .Call(C_pool_interrupts)
  }
}

.node_error <- function(message) structure(message, class = c("snow-try-error", "try-error"))
