# The node side of pool_cluster(): the service a lent worker runs for one
# node. Requests come through the node's inbox (src/pool/node_inbox.h),
# each a call task run by the runner of every call (.worker_call_run);
# each reply goes into the pool's queue as the result of that call (a
# list(norbIPC_reply = id, result =) that the master's routines store under
# the request's id).

# The pool task a lent worker runs: serves the node's requests until it is
# let go (its inbox closed) or the master is gone. `queue`: the name of the
# pool's queue (a session's own, for a pool attached to), where the
# replies go. What fails outside a request's call (a reply that cannot be
# sent) answers that request with the error, and the node serves on.
.cluster_node_serve <- function(name, queue) {
  q <- queue_open(queue)
  if (is.null(q)) return(invisible(FALSE))
  on.exit(queue_release(q))
  box <- .Call(C_pool_node_attach, name)
  if (is.null(box)) return(invisible(FALSE))
  # The function the node keeps (see .cluster_send), as a worker's state
  # holds a map's; `got` is the request being answered: list(id, task).
  state <- new.env(parent = emptyenv())
  state$env <- NULL
  repeat {
    out <- tryCatch(.node_serve(box, q, state), error = function(e) e)
    if (!inherits(out, "error")) break
    if (!is.null(got <- state$got))
      .node_reply(q, got[[1L]], list(ok = FALSE, condition = simpleError(conditionMessage(out)),
                                     tag = got[[2L]]$tag))
    state$got <- NULL
  }
  invisible(TRUE)
}

.node_serve <- function(box, q, state) {
  repeat {
    got <- .Call(C_pool_node_next, box, 1)
    if (is.null(got)) {
      .Call(C_pool_interrupts)
      next
    }
    if (isFALSE(got)) break
    state$got <- got
    task <- .subset2(got, 2L)
    res <- if (is.null(task)) .node_unreadable() else .worker_call_run(state, task)
    if (!is.null(key <- .subset2(task, "hold"))) {
      state$env <- list(map = key)
      state$fun <- task$fn$f
    }
    if (!is.null(tag <- .subset2(task, "tag"))) res$tag <- tag
    if (!.Call(C_pool_node_reply, q, id <- .subset2(got, 1L), res)) .node_reply(q, id, res)
    state$got <- NULL
    task <- res <- NULL
    .worker_tidy()
  }
}

# The result of a request that could not be read (its package is missing
# here, say).
.node_unreadable <- function() {
  list(ok = FALSE, condition = simpleError(paste("the node could not read the request:",
                                                 sub("^Error[^:]*: ", "", trimws(geterrmessage())))))
}

# Sends the result of request `id` to the master; waits as long as the
# pool's queue has no free slot (the master takes results in whenever it
# waits for a node).
.node_reply <- function(q, id, res) {
  while (!.Call(C_pool_node_reply, q, id, res)) {
    Sys.sleep(0.001)
    .Call(C_pool_interrupts)
  }
  invisible(TRUE)
}

.node_error <- function(message) structure(message, class = c("snow-try-error", "try-error"))
