# parallel's methods for the clusters of pool_cluster(): sending a request
# to a node, waiting for a node's reply or the first reply of any node,
# stopping, printing; and letting nodes go.

# The cluster record of a node that can still be used.
.cluster_state_of <- function(node) {
  st <- node$state
  i <- node$index
  if (!is.environment(st) || !is.numeric(i) || length(i) != 1L)
    stop("not a node of a cluster from pool_cluster()", call. = FALSE)
  .cluster_check_own(st)
  if (st$closed[i]) stop(sprintf("node %d of the cluster has been stopped", i), call. = FALSE)
  if (isTRUE(st$pool$stopped)) stop("the pool of the cluster has been stopped", call. = FALSE)
  st
}

# Copies of a cluster record in other processes (a request's placeholder;
# a fork's copy, finalizer included) do nothing to the cluster.
.cluster_check_own <- function(st) {
  if (is.null(st$names) || !.Call(C_pool_owned, st$owner))
    .foreign_process_error(sprintf("a cluster from pool_cluster() works only in the session that made it (process %.0f)",
                                   st$owner[[1L]]), st$owner[[1L]])
  invisible(TRUE)
}

# An error for a node whose task ended (its worker died, mostly).
.cluster_check_alive <- function(st, i) {
  why <- st$dead[[i]]
  if (is.null(why)) return(invisible(TRUE))
  stop(sprintf("node %d of the cluster (process %.0f) is gone: %s", i, st$pids[i],
               conditionMessage(why)), call. = FALSE)
}

#' @exportS3Method parallel::sendData
sendData.norbIPC_node <- function(node, data) {
  st <- .cluster_state_of(node)
  i <- node$index
  if (identical(data$type, "DONE")) {
    .cluster_release(st, i)
    return(invisible(NULL))
  }
  ok <- FALSE
  on.exit(if (!ok) .cluster_abandon(st))
  .cluster_check_alive(st, i)
  .cluster_send(st, i, data)
  ok <- TRUE
  invisible(NULL)
}

# Sends one request: in the message itself, or, when longer, as a shared
# raw vector held until the node has replied to it (.cluster_arrive).
.cluster_send <- function(st, i, data) {
  bytes <- serialize(data, NULL, xdr = FALSE, refhook = .cluster_persist)
  if (length(bytes) < .node_part) return(.cluster_put(st, i, c(as.raw(0L), bytes)))
  shared <- share(bytes)
  bytes <- NULL
  st$held[[i]] <- c(st$held[[i]], list(list(number = st$sent[i] + 1L, data = shared)))
  sent <- FALSE
  on.exit(if (!sent) st$held[[i]] <- st$held[[i]][-length(st$held[[i]])])
  .cluster_put(st, i, c(as.raw(1L), .Call(C_pool_serialize, shared)))
  sent <- TRUE
  invisible(NULL)
}

# Pools and cluster records that a request reaches (a function made where a
# cluster or pool is in sight has them in its environment) travel as names
# only: they are of no use in another process, and a pool's record holds
# every result it has taken in.
.cluster_persist <- function(x) {
  if (inherits(x, "norbIPC_pool")) return("norbIPC_pool")
  if (inherits(x, "norbIPC_cluster_state")) return("norbIPC_cluster_state")
  NULL
}

# Queues one message, and counts it sent in the same step; while the
# node's queue is full, takes the pool's results in (the node may be
# waiting for room there to reply).
.cluster_put <- function(st, i, msg) {
  q <- st$queues[[i]]
  wait <- 0
  repeat {
    sent <- suspendInterrupts({
      sent <- if (wait == 0) mq_sendTry(q, msg) else mq_send(q, msg, timeout = wait)
      if (sent) st$sent[i] <- st$sent[i] + 1L
      sent
    })
    if (sent) return(invisible(NULL))
    .cluster_take_in(st)
    .cluster_check_alive(st, i)
    wait <- 0.05
  }
}

#' @exportS3Method parallel::recvData
recvData.norbIPC_node <- function(node) {
  st <- .cluster_state_of(node)
  i <- node$index
  ok <- FALSE
  on.exit(if (!ok) .cluster_abandon(st))
  repeat {
    .cluster_take_in(st)
    if (length(st$inbox[[i]])) {
      ok <- TRUE
      return(.cluster_pop(st, i))
    }
    .cluster_check_alive(st, i)
    if (.cluster_owed(st, i) == 0L)
      stop(sprintf("node %d of the cluster has no call to answer", i), call. = FALSE)
    .pool_wait(st$pool, 0.1)
  }
}

#' @exportS3Method parallel::recvOneData
recvOneData.norbIPC_cluster <- function(cl) {
  states <- list()
  for (node in cl) {
    st <- .cluster_state_of(node)
    if (!any(vapply(states, identical, TRUE, st))) states[[length(states) + 1L]] <- st
  }
  ok <- FALSE
  on.exit(if (!ok) for (st in states) .cluster_abandon(st))
  repeat {
    for (st in states) .cluster_take_in(st)
    k <- .cluster_first_reply(cl)
    if (k > 0L) {
      ok <- TRUE
      return(list(node = k, value = .cluster_pop(cl[[k]]$state, cl[[k]]$index)))
    }
    owing <- Filter(function(k) .cluster_owed(cl[[k]]$state, cl[[k]]$index) > 0L, seq_along(cl))
    if (!length(owing)) stop("no node of the cluster has a call to answer", call. = FALSE)
    for (k in owing) .cluster_check_alive(cl[[k]]$state, cl[[k]]$index)
    if (length(states) == 1L) .pool_wait(states[[1L]]$pool, 0.1) else Sys.sleep(0.002)
  }
}

# The position in `cl` of the node whose reply came first; 0 when none.
.cluster_first_reply <- function(cl) {
  best <- 0L
  at <- Inf
  for (k in seq_along(cl)) {
    box <- cl[[k]]$state$inbox[[cl[[k]]$index]]
    if (length(box) && box[[1L]]$at < at) {
      best <- k
      at <- box[[1L]]$at
    }
  }
  best
}

#' @importFrom parallel stopCluster
#' @exportS3Method parallel::stopCluster
stopCluster.norbIPC_cluster <- function(cl = NULL) {
  for (node in cl) {
    st <- node$state
    if (!is.environment(st)) next
    .cluster_check_own(st)
    .cluster_release(st, node$index)
  }
  invisible(NULL)
}

# Lets nodes go: each gets a DONE ahead of the requests still waiting, its
# queue's name goes (a node whose queue was full sees that within a
# second), and what its task still sends is dropped.
.cluster_release <- function(st, which) {
  ids <- .cluster_let_go(st, which)
  if (length(ids) && !isTRUE(st$pool$stopped)) .pool_cancel(st$pool, ids)
  invisible(NULL)
}

# The part of letting go that touches no table of the pool but the lent
# workers' (a finalizer may run in the middle of the pool's own code).
# Gives the ids of the tasks let go.
.cluster_let_go <- function(st, which) {
  # A fork, or a later process of the same id, is not the owner.
  if (!identical(st$owner, .Call(C_pool_self))) return(integer())
  which <- which[!st$closed[which]]
  for (i in which) {
    st$closed[i] <- TRUE
    q <- st$queues[[i]]
    if (!is.null(q)) {
      try(mq_sendTry(q, .node_done(), priority = 1L), silent = TRUE)
      try(mq_release(q), silent = TRUE)
      st$queues[i] <- list(NULL)
    }
    try(mq_destroy(st$names[i]), silent = TRUE)
    st$inbox[i] <- list(list())
    .cluster_unhold(st$held[[i]])
    st$held[i] <- list(list())
  }
  ids <- st$ids[which]
  ids <- ids[!is.na(ids)]
  if (length(ids) && !isTRUE(st$pool$stopped)) .pool_unlend(st$pool, ids)
  ids
}

# A cluster nobody holds any more: its nodes are let go now, their tasks'
# results dropped at the next cluster call (.cluster_tidy).
.cluster_finalize <- function(st) {
  ids <- .cluster_let_go(st, seq_along(st$names))
  if (length(ids)) .clusters$orphans <- c(.clusters$orphans, list(list(pool = st$pool, ids = ids)))
  invisible(NULL)
}

.cluster_tidy <- function() {
  orphans <- .clusters$orphans
  if (!length(orphans)) return(invisible(NULL))
  .clusters$orphans <- list()
  for (o in orphans) if (!isTRUE(o$pool$stopped)) .pool_cancel(o$pool, o$ids)
  invisible(NULL)
}

# Run by pool_stop(): the nodes leave and their queues' names go. Holds the
# names only, so that the pool does not keep the cluster from its finalizer.
.cluster_on_pool_stop <- function(names) {
  force(names)
  function(pool) {
    for (name in names) {
      q <- mq_open(name)
      if (is.null(q)) next
      try(mq_sendTry(q, .node_done(), priority = 1L), silent = TRUE)
      mq_release(q)
      mq_destroy(name)
    }
  }
}

#' @export
print.norbIPC_cluster <- function(x, ...) {
  open <- vapply(x, function(node) {
    st <- node$state
    is.environment(st) && !st$closed[node$index] && !isTRUE(st$pool$stopped)
  }, TRUE)
  pool <- if (length(x)) x[[1L]]$state$pool$name else "none"
  cat(sprintf("<norbIPC cluster of %d node%s on pool %s: %d open>\n", length(x),
              if (length(x) == 1L) "" else "s", pool, sum(open)))
  invisible(x)
}

#' @export
print.norbIPC_node <- function(x, ...) {
  st <- x$state
  i <- x$index
  state <- if (st$closed[i]) "stopped" else if (isTRUE(st$pool$stopped)) "pool stopped" else
    if (!is.null(st$dead[[i]])) "gone" else "open"
  cat(sprintf("<norbIPC cluster node %d, process %.0f, on pool %s: %s>\n", i, st$pids[i],
              st$pool$name, state))
  invisible(x)
}
