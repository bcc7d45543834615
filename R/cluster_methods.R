# parallel's methods for the clusters of pool_cluster(): sending a request
# to a node, waiting for a node's reply or the first reply of any node,
# stopping, printing; and letting nodes go.

# The cluster record of a node that can still be used (written for a low
# fixed cost: it runs for every request and every reply).
.cluster_state_of <- function(node) {
  st <- .subset2(node, "state")
  i <- .subset2(node, "index")
  if (!is.environment(st) || !is.numeric(i) || length(i) != 1L)
    stop("not a node of a cluster from pool_cluster()", call. = FALSE)
  if (is.null(owner <- .subset2(st, "owner")) || !.Call(C_pool_owned, owner)) .cluster_check_own(st)
  if (.subset2(st, "closed")[i]) stop(sprintf("node %d of the cluster has been stopped", i), call. = FALSE)
  if (.subset2(.subset2(st, "pool"), "stopped")) stop("the pool of the cluster has been stopped", call. = FALSE)
  st
}

# Copies of a cluster record in other processes (a fork's copy, finalizer
# included; one a request reached) do nothing to the cluster.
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

# A node can take requests: its cluster is this process's, the node and
# its pool are not stopped (.cluster_state_of gives the error otherwise).
# The methods below make this check in their own bodies: it runs for every
# request and every reply.

#' @exportS3Method parallel::sendData
sendData.norbIPC_node <- function(node, data) {
  st <- .subset2(node, "state")
  i <- .subset2(node, "index")
  if (!is.environment(st) || !.Call(C_pool_owned, .subset2(st, "owner")) || .subset2(st, "closed")[i] ||
      .subset2(.subset2(st, "pool"), "stopped"))
    st <- .cluster_state_of(node)
  d <- .subset2(data, "data")
  # At once when the node serves and its inbox has room.
  if (is.null(.subset2(st, "dead")[[i]]) && identical(.subset2(data, "type"), "EXEC") &&
      is.function(f <- .subset2(d, "fun")) &&
      .Call(C_pool_node_send, .subset2(.subset2(st, "h"), "boxes")[[i]], f, .subset2(d, "args"),
            .subset2(d, "tag")) < 0L)
    return(invisible(NULL))
  if (identical(.subset2(data, "type"), "DONE")) {
    .cluster_release(st, i)
    return(invisible(NULL))
  }
  .cluster_check_alive(st, i)
  .cluster_send(st, i, data)
  invisible(NULL)
}

# Sends one of parallel's requests (list(type = "EXEC", data = list(fun,
# args, return, tag))) to node `i` as a call task (made by the routine,
# see src/pool/node_inbox_routines.h): its function evaluated as on a
# socket node, do.call(fun, args) in the node's global environment, with
# its warnings and messages left to the worker's log; the node sends the
# tag back with the result. A function of the global environment or of a
# package that the node holds already (that of an earlier request, which
# the node keeps as a worker keeps a map's function) is not sent again.
# While the node's inbox is full, the pool's results are taken in (the
# node may be waiting for room there to reply). An error (an interrupt)
# gives up the replies the cluster owes.
.cluster_send <- function(st, i, data) {
  if (!identical(.subset2(data, "type"), "EXEC"))
    stop("a node of pool_cluster() takes EXEC requests only", call. = FALSE)
  d <- .subset2(data, "data")
  f <- .subset2(d, "fun")
  if (!is.function(f)) f <- .cluster_named(f)
  repeat {
    id <- .Call(C_pool_node_send, .subset2(.subset2(st, "h"), "boxes")[[i]], f, .subset2(d, "args"),
                .subset2(d, "tag"))
    if (id < 0L) return(invisible(NULL))
    if (id == 1L) stop(sprintf("node %d of the cluster has been stopped", i), call. = FALSE)
    if (id == 2L) stop(sprintf("node %d of the cluster has too many calls waiting to be answered", i),
                       call. = FALSE)
    ok <- FALSE
    on.exit(if (!ok) .cluster_abandon(st))
    .cluster_look(st)
    .cluster_check_alive(st, i)
    .pool_pump(st$pool, 0.01)
    ok <- TRUE
  }
}

# A function given by name, found on the node as do.call() finds it.
.cluster_named <- function(name) {
  f <- function(...) do.call(name, list(...), quote = TRUE)
  environment(f) <- list2env(list(name = name), parent = globalenv())
  f
}

#' @exportS3Method parallel::recvData
recvData.norbIPC_node <- function(node) {
  st <- .subset2(node, "state")
  i <- .subset2(node, "index")
  if (!is.environment(st) || !.Call(C_pool_owned, .subset2(st, "owner")) || .subset2(st, "closed")[i] ||
      .subset2(.subset2(st, "pool"), "stopped"))
    st <- .cluster_state_of(node)
  pool <- .subset2(st, "pool")
  box <- .subset2(.subset2(st, "h"), "boxes")[[i]]
  tables <- .subset2(pool, "tables") %||% .pool_tables(pool)
  ok <- FALSE
  on.exit(if (!ok) .cluster_abandon(st))
  repeat {
    got <- .Call(C_pool_node_wait, box, .subset2(pool, "q"), .wait_slice, tables)
    if (is.null(got)) {
      ok <- TRUE
      .cluster_check_alive(st, i)
      stop(sprintf("node %d of the cluster has no call to answer", i), call. = FALSE)
    }
    if (.subset2(got, 2L)) pool$took <- .subset2(pool, "took") + 1
    if (!is.null(e <- .subset2(got, 1L))) {
      ok <- TRUE
      if (identical(.subset2(e, "ok"), TRUE))
        return(list(type = "VALUE", value = .subset2(e, "value"), success = TRUE, time = NULL,
                    tag = .subset2(e, "tag")))
      if (!is.null(.subset2(e, "stale"))) .Call(C_pool_node_forget, box)
      return(.cluster_value(e))
    }
    .cluster_look(st)
    .cluster_check_alive(st, i)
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
    ids <- vapply(cl, function(node) .Call(C_pool_node_owed, node$state$h$boxes[[node$index]]), 1L)
    if (!any(ids != 0L)) stop("no node of the cluster has a call to answer", call. = FALSE)
    k <- .cluster_first_reply(cl, ids)
    if (k > 0L) {
      ok <- TRUE
      return(list(node = k, value = .cluster_value(.cluster_take(cl[[k]]))))
    }
    for (st in states) .cluster_look(st)
    for (k in which(ids != 0L)) .cluster_check_alive(cl[[k]]$state, cl[[k]]$index)
    pools <- unique(lapply(states, `[[`, "pool"))
    if (length(pools) == 1L) {
      pool <- pools[[1L]]
      got <- .Call(C_pool_results_take, pool$q, .wait_slice, .pool_tables(pool), ids[ids != 0L])
      if (got$took) pool$took <- .subset2(pool, "took") + 1
    } else Sys.sleep(0.002)
  }
}

# The position in `cl` of the node whose reply is in, sent first; 0 when
# none is. `ids`: the id each node owes (0: none).
.cluster_first_reply <- function(cl, ids) {
  best <- 0L
  for (k in which(ids != 0L)) {
    pool <- cl[[k]]$state$pool
    if (length(.store_present(pool$store, ids[k])) && (best == 0L || ids[k] > ids[best])) best <- k
  }
  best
}

# The entry of the reply node `node` owes, which is in the store.
.cluster_take <- function(node) {
  st <- node$state
  box <- st$h$boxes[[node$index]]
  suspendInterrupts({
    e <- .store_take(st$pool$store, .Call(C_pool_node_owed, box))[[1L]]
    .Call(C_pool_node_answered, box)
  })
  if (!is.null(e$stale)) .Call(C_pool_node_forget, box)
  e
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

# Lets nodes go: each inbox is closed and its name goes (the node sees that
# at once, or after the call it runs, which is interrupted), and the
# replies still to come are dropped.
.cluster_release <- function(st, which) {
  gone <- .cluster_let_go(st, which)
  pool <- st$pool
  if (!isTRUE(pool$stopped)) {
    .cluster_give_up(pool, gone$replies)
    if (length(gone$ids)) .pool_cancel(pool, gone$ids)
  }
  invisible(NULL)
}

# The part of letting go that touches no table of the pool but the lent
# workers' (a finalizer may run in the middle of the pool's own code).
# Gives the ids of the tasks let go and of the replies given up.
.cluster_let_go <- function(st, which) {
  # A fork, or a later process of the same id, is not the owner.
  if (!identical(st$owner, .Call(C_pool_self))) return(list(ids = integer(), replies = integer()))
  which <- which[!st$closed[which]]
  replies <- integer()
  for (i in which) {
    st$closed[i] <- TRUE
    box <- st$h$boxes[[i]]
    if (!is.null(box)) {
      replies <- c(replies, tryCatch(.Call(C_pool_node_close, box), error = function(e) integer()))
      st$h$boxes[i] <- list(NULL)
    }
  }
  ids <- st$ids[which]
  ids <- ids[!is.na(ids)]
  if (length(ids) && !isTRUE(st$pool$stopped)) .pool_unlend(st$pool, ids)
  list(ids = ids, replies = replies)
}

# A cluster nobody holds any more: its nodes are let go now, their tasks
# cancelled and their replies dropped at the next cluster call
# (.cluster_tidy).
.cluster_finalize <- function(st) {
  gone <- .cluster_let_go(st, seq_along(st$names))
  if (length(gone$ids) || length(gone$replies))
    .clusters$orphans <- c(.clusters$orphans, list(c(list(pool = st$pool), gone)))
  invisible(NULL)
}

.cluster_tidy <- function() {
  orphans <- .clusters$orphans
  if (!length(orphans)) return(invisible(NULL))
  .clusters$orphans <- list()
  for (o in orphans) if (!isTRUE(o$pool$stopped)) {
    .cluster_give_up(o$pool, o$replies)
    if (length(o$ids)) .pool_cancel(o$pool, o$ids)
  }
  invisible(NULL)
}

# Run by pool_stop(): the nodes' inboxes close and their names go. Holds
# the inboxes only (`h`), so that the pool does not keep the cluster from
# its finalizer.
.cluster_on_pool_stop <- function(h) {
  force(h)
  function(pool) {
    for (box in h$boxes) if (!is.null(box)) try(.Call(C_pool_node_close, box), silent = TRUE)
    h$boxes[seq_along(h$boxes)] <- list(NULL)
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
