# Clusters of the parallel package on a pool: pool_cluster() lends workers
# of a pool to a `cluster` object, so that code written for parLapply,
# clusterExport, clusterEvalQ, clusterSetRNGStream or doParallel runs on the
# pool unchanged.
#
# parallel talks to a cluster through three methods: sendData(node, msg),
# recvData(node) and recvOneData(cluster) (the first reply of any node).
# Its calls mean "on each node": what clusterExport() puts on node i is
# seen by later calls on node i. So each node is one worker process, kept
# by the node for as long as the cluster is open: the node is a standalone
# pool task (.cluster_node_serve) that serves an inbox of its own (a small
# shared-memory ring beside the pool's queue, src/pool/node_inbox.h). A
# request is a call task, the kind pool_submit() queues, run by the same
# runner (.worker_call_run); its reply takes the result route of every
# call: it comes into the pool's store under the request's id, where the
# one wait of calls finds it. A node whose worker dies is known by its
# task failing. A worker serving a node is lent: the pool's other users
# run on the other workers (and are refused, not left waiting, when every
# worker is lent). stopCluster() lets the workers go; so do the garbage
# collector (the cluster's finalizer) and pool_stop().
#
# The inbox keeps the ids of the requests not answered yet, in the order
# they were sent (the master's ring): a node answers in that order. A wait
# for a reply that ends without one (an interrupt, an error) gives up every
# reply the cluster still owes: those in the store go, those to come are
# dropped when they come, so the next call does not take a stale reply for
# its own.

.clusters <- new.env(parent = emptyenv())
.clusters$counter <- 0L
.clusters$arrivals <- 0
.clusters$orphans <- list()

#' A parallel cluster on a worker pool
#'
#' Returns a `cluster` object of the parallel package whose nodes are
#' workers of a norbIPC pool, so that code written against parallel
#' (`parLapply()`, `parSapply()`, `clusterApply()`, `clusterApplyLB()`,
#' `clusterMap()`, `clusterExport()`, `clusterEvalQ()`, `clusterCall()`,
#' `clusterSetRNGStream()`, and `doParallel::registerDoParallel(cl)` for
#' foreach) runs on the pool unchanged.
#'
#' Each node is one worker process of the pool, the same for the life of
#' the cluster: what `clusterExport()` or `clusterEvalQ()` leave in a node's
#' global environment is seen by later calls on that node, and
#' `clusterSetRNGStream(cl, iseed)` gives each node the same stream, and the
#' same numbers, as on a socket cluster of as many nodes
#' (`parallel::makePSOCKcluster()`). A call is evaluated as on a socket
#' node, `do.call(fun, args)`, in the node's global environment; an error
#' comes back as its message, which parallel's functions raise as "one node
#' produced an error: ...". With `fork = TRUE` pools the nodes start with
#' the objects the session had when the pool was started. Requests and
#' replies travel as the pool's calls do: long ones (a large
#' `clusterExport()`, say) through shared memory, and data made with
#' [share()] as references to it.
#'
#' While the cluster is open its workers serve it only: `pool_map()`, the
#' future and foreach back ends and further clusters on the same pool run
#' on the other workers, and give an error instead of waiting when there is
#' none. `parallel::stopCluster(cl)` gives the workers back to the pool,
#' which keeps running; the cluster cannot be used afterwards. A cluster
#' that is no longer referenced gives its workers back when it is garbage
#' collected, and stopping the pool ends the cluster. A node whose worker
#' dies fails the call waiting for it with an error naming the node; the
#' pool starts a replacement worker, which serves the pool, not the
#' cluster. An interrupt (Ctrl-C) while a call waits returns at once; the
#' nodes finish what they run, and their replies are dropped, so the next
#' call gets its own results.
#'
#' @param pool A pool from [pool_start()], or `NULL` for the default pool
#'   (started when there is none).
#' @param nodes Number of nodes; by default every worker of the pool that
#'   serves no other cluster.
#' @param timeout Seconds to wait for the nodes to start, which they do as
#'   soon as enough workers of the pool are free.
#' @return An object of classes `norbIPC_cluster` and `cluster`, a list of
#'   nodes of class `norbIPC_node`.
#' @examples
#' pool <- pool_start(2)
#' cl <- pool_cluster(pool)
#' print(cl)
#' offset <- 10
#' parallel::clusterExport(cl, "offset")
#' parallel::clusterEvalQ(cl, count <- 0)      # state of each node
#' parallel::parSapply(cl, 1:6, function(i) i + offset)
#' parallel::clusterSetRNGStream(cl, 123)      # as on a socket cluster
#' parallel::clusterEvalQ(cl, runif(1))
#' parallel::stopCluster(cl)
#' pool_map(1:2, sqrt, .pool = pool)           # the pool still runs
#' pool_stop(pool)
#' @export
pool_cluster <- function(pool = NULL, nodes = NULL, timeout = 60) {
  if (.pool_in_worker()) stop("pool_cluster: cannot make a cluster inside a pool worker", call. = FALSE)
  pool <- if (is.null(pool)) .pool_default() else .pool_check(pool)
  if (.engine_is_mirai(pool))
    stop("pool_cluster: a pool of mirai's daemons makes no cluster (mirai::make_cluster() does)", call. = FALSE)
  .cluster_tidy()
  free <- .pool_size(pool) - .pool_lent(pool)
  if (is.null(nodes)) nodes <- max(free, 1L)
  if (!is.numeric(nodes) || length(nodes) != 1L || is.na(nodes) || nodes < 1 || nodes != round(nodes))
    stop("pool_cluster: 'nodes' must be a positive whole number", call. = FALSE)
  if (nodes > free)
    stop(sprintf("pool_cluster: %d node(s) asked for, but %d worker(s) of the pool serve no other cluster",
                 as.integer(nodes), as.integer(free)), call. = FALSE)
  if (!is.numeric(timeout) || length(timeout) != 1L || is.na(timeout) || timeout < 0)
    stop("pool_cluster: 'timeout' must be a non-negative number of seconds", call. = FALSE)
  st <- .cluster_new(pool, as.integer(nodes))
  ok <- FALSE
  on.exit(if (!ok) .cluster_release(st, seq_along(st$names)))
  .cluster_start(st, timeout)
  .pool_on_stop(pool, .cluster_on_pool_stop(st$h))
  reg.finalizer(st, .cluster_finalize, onexit = TRUE)
  ok <- TRUE
  nodes <- lapply(seq_along(st$names), function(i) {
    structure(list(state = st, index = i), class = "norbIPC_node")
  })
  structure(nodes, class = c("norbIPC_cluster", "cluster"))
}

.cluster_new <- function(pool, n) {
  .clusters$counter <- .clusters$counter + 1L
  st <- new.env(parent = emptyenv())
  st$pool <- pool
  st$owner <- .Call(C_pool_self)    # id and start time: forks of this session hold copies
  st$names <- sprintf("%s_cl%d_%d", pool$name, .clusters$counter, seq_len(n))
  # The nodes' inboxes, in an environment of their own that pool_stop()
  # reaches too (.cluster_on_pool_stop) without holding the cluster.
  st$h <- new.env(parent = emptyenv())
  st$h$boxes <- vector("list", n)
  st$ids <- rep(NA_integer_, n)     # the nodes' pool tasks
  st$pids <- rep(NA_real_, n)       # their workers
  st$dead <- vector("list", n)      # why a node's task ended
  st$closed <- logical(n)           # let go
  class(st) <- "norbIPC_cluster_state"
  st
}

# Makes each node's inbox, submits its task, and waits until every node
# serves (its worker's process id is in its inbox).
.cluster_start <- function(st, timeout) {
  pool <- st$pool
  for (i in seq_along(st$names)) {
    st$h$boxes[[i]] <- .Call(C_pool_node_create, st$names[i], pool$q)
    st$ids[i] <- .pool_submit(pool, .cluster_node_serve, list(st$names[i], pool$name))
  }
  deadline <- proc.time()[[3L]] + timeout
  repeat {
    .cluster_look(st)
    failed <- which(!vapply(st$dead, is.null, TRUE))
    if (length(failed))
      stop(sprintf("pool_cluster: node %d did not start: %s", failed[1L],
                   conditionMessage(st$dead[[failed[1L]]])), call. = FALSE)
    for (i in which(is.na(st$pids))) {
      pid <- .Call(C_pool_node_pid, st$h$boxes[[i]])
      if (pid > 0L) {
        st$pids[i] <- pid
        .pool_lend(pool, st$ids[i], pid)
      }
    }
    if (!anyNA(st$pids)) return(invisible(st))
    if (proc.time()[[3L]] > deadline)
      stop(sprintf("pool_cluster: %d of %d nodes started within %g s (the other workers of the pool are busy)",
                   sum(!is.na(st$pids)), length(st$pids), timeout), call. = FALSE)
    .pool_wait(pool, 0.01)
  }
}

# Takes the pool's results in without waiting (every 0.1 s also failing
# the tasks of dead workers), and notes the nodes whose task ended. The
# notes are taken with interrupts held back, so that they stay true to
# what came.
.cluster_look <- function(st) {
  .cluster_tidy()
  pool <- st$pool
  if (isTRUE(pool$stopped)) return(invisible(NULL))
  .pool_pump(pool, 0)
  live <- !is.na(st$ids) & !st$closed & vapply(st$dead, is.null, TRUE)
  ended <- if (any(live)) .store_present(pool$store, st$ids[live])
  if (length(ended)) suspendInterrupts(for (id in ended) .cluster_ended(st, id))
  invisible(NULL)
}

# The task of a node ended: its worker died, mostly. The replies it owed
# never come.
.cluster_ended <- function(st, id) {
  pool <- st$pool
  key <- as.character(id)
  i <- match(id, st$ids)
  e <- .store_take(pool$store, key)[[1L]]
  .store_drop(pool$calls, key)
  .store_drop(pool$relays, key)
  st$dead[[i]] <- if (isTRUE(e$ok)) simpleError("its service ended") else e$condition
  box <- st$h$boxes[[i]]
  if (!is.null(box)) .store_drop(pool$store, .Call(C_pool_node_abandon, box))
  .pool_unlend(pool, id)
}

# Replies given up (`ids`): those in the store go, those to come are
# dropped when they come.
.cluster_give_up <- function(pool, ids) {
  if (!length(ids) || isTRUE(pool$stopped)) return(invisible(NULL))
  keys <- as.character(ids)
  here <- .store_present(pool$store, keys)
  .store_drop(pool$store, here)
  gone <- setdiff(keys, here)
  if (length(gone)) .store_put_all(pool$discard, gone, rep(list(TRUE), length(gone)))
  invisible(NULL)
}

# Gives up every reply the cluster owes.
.cluster_abandon <- function(st) {
  suspendInterrupts(for (i in which(!st$closed & vapply(st$dead, is.null, TRUE))) {
    box <- st$h$boxes[[i]]
    if (!is.null(box)) .cluster_give_up(st$pool, .Call(C_pool_node_abandon, box))
  })
  invisible(NULL)
}

# A reply as parallel's nodes send it, from a call's entry: an error gives
# its message as a "try-error" value.
.cluster_value <- function(e) {
  if (!is.null(.subset2(e, "stale")))
    e <- list(ok = FALSE, condition = simpleError(
      "the node could not read an earlier request, which carried the function of this one"))
  if (isTRUE(.subset2(e, "ok")))
    return(list(type = "VALUE", value = .subset2(e, "value"), success = TRUE, time = NULL,
                tag = .subset2(e, "tag")))
  list(type = "VALUE", value = .node_error(conditionMessage(e$condition)), success = FALSE,
       time = NULL, tag = e$tag)
}
