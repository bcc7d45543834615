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
# pool task (.cluster_node_serve) that serves a request queue of its own (a
# named message queue) and sends its replies back as objects relayed through
# the pool. Waiting for a reply is waiting for the pool's results, so the
# first reply of any node comes with one wait, and a node whose worker dies
# is known by its task failing. A worker serving a node is lent: the pool's
# other users run on the other workers (and are refused, not left waiting,
# when every worker is lent). stopCluster() lets the workers go; so do the
# garbage collector (the cluster's finalizer) and pool_stop().
#
# The master's record of a cluster (`st`, an environment shared by its
# nodes) counts per node the requests sent and the replies that came, and
# keeps the replies not yet taken in arrival order. A wait for a reply that
# ends without one (an interrupt, an error) gives up every reply the
# cluster still owes: they are dropped when they come, so the next call
# does not take a stale reply for its own.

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
#' the objects the session had when the pool was started. Requests longer
#' than 64 KiB (a large `clusterExport()`, say) travel through shared
#' memory, and data made with [share()] as references to it.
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
  .pool_on_stop(pool, .cluster_on_pool_stop(st$names))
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
  st$queues <- vector("list", n)
  st$ids <- rep(NA_integer_, n)     # the nodes' pool tasks
  st$pids <- rep(NA_real_, n)       # their workers
  st$inbox <- rep(list(list()), n)  # replies not yet taken: list(at =, reply =)
  st$sent <- integer(n)             # requests sent
  st$came <- integer(n)             # replies that came
  st$skip <- integer(n)             # replies to drop when they come
  st$dead <- vector("list", n)      # why a node's task ended
  st$closed <- logical(n)           # let go
  st$held <- rep(list(list()), n)   # shared requests: list(number =, data =)
  class(st) <- "norbIPC_cluster_state"
  st
}

# Makes each node's queue, submits its task, and waits until every node has
# said which worker it is.
.cluster_start <- function(st, timeout) {
  pool <- st$pool
  for (i in seq_along(st$names)) {
    q <- mq_create(st$names[i], max_msgs = .node_slots, max_size = .node_part)
    if (is.null(q)) stop("pool_cluster: could not create the message queue ", st$names[i], call. = FALSE)
    st$queues[[i]] <- q
    st$ids[i] <- .pool_submit(pool, .cluster_node_serve, list(st$names[i]))
  }
  deadline <- proc.time()[[3L]] + timeout
  repeat {
    .cluster_take_in(st)
    failed <- which(!vapply(st$dead, is.null, TRUE))
    if (length(failed))
      stop(sprintf("pool_cluster: node %d did not start: %s", failed[1L],
                   conditionMessage(st$dead[[failed[1L]]])), call. = FALSE)
    if (!anyNA(st$pids)) return(invisible(st))
    if (proc.time()[[3L]] > deadline)
      stop(sprintf("pool_cluster: %d of %d nodes started within %g s (the other workers of the pool are busy)",
                   sum(!is.na(st$pids)), length(st$pids), timeout), call. = FALSE)
    .pool_wait(pool, 0.05)
  }
}

# Takes in what the nodes sent, without waiting. No interrupt is taken in
# the middle, so that the counts stay true to what came.
.cluster_take_in <- function(st) {
  .cluster_tidy()
  pool <- st$pool
  live <- !is.na(st$ids) & !st$closed & vapply(st$dead, is.null, TRUE)
  if (isTRUE(pool$stopped) || !any(live)) return(invisible(NULL))
  suspendInterrupts({
    done <- .pool_poll(pool, st$ids[live], 0, on_relay = function(id, obj) .cluster_arrive(st, id, obj))
    for (key in names(done)) {
      i <- match(as.integer(key), st$ids)
      e <- done[[key]]
      st$dead[[i]] <- if (isTRUE(e$ok)) simpleError("its service ended") else e$condition
      .cluster_unhold(st$held[[i]])
      st$held[i] <- list(list())
      .pool_unlend(pool, st$ids[i])
    }
  })
  invisible(NULL)
}

.cluster_arrive <- function(st, id, obj) {
  i <- match(id, st$ids)
  if (is.na(i) || !is.list(obj)) return(invisible(NULL))
  if (identical(obj$kind, "hello")) {
    st$pids[i] <- obj$pid
    .pool_lend(st$pool, id, obj$pid)
    return(invisible(NULL))
  }
  st$came[i] <- st$came[i] + 1L
  held <- st$held[[i]]
  if (length(held) && held[[1L]]$number <= st$came[i]) {
    st$held[[i]] <- held[-1L]
    .cluster_unhold(held[1L])
  }
  if (st$skip[i] > 0L) {
    st$skip[i] <- st$skip[i] - 1L
    return(invisible(NULL))
  }
  .clusters$arrivals <- .clusters$arrivals + 1
  st$inbox[[i]] <- c(st$inbox[[i]], list(list(at = .clusters$arrivals, reply = obj$reply)))
  invisible(NULL)
}

# Shared requests a node has done with: their segments' names go now (the
# memory goes with the last mapping).
.cluster_unhold <- function(held) {
  for (h in held) {
    info <- .share_info(h$data)
    if (!is.null(info)) .Call(C_share_remove, info$segment)
  }
}

.cluster_pop <- function(st, i) {
  box <- st$inbox[[i]]
  st$inbox[[i]] <- box[-1L]
  box[[1L]]$reply
}

# Replies a node still owes (beyond those waiting in its inbox).
.cluster_owed <- function(st, i) max(0L, st$sent[i] - st$came[i] - st$skip[i])

# Gives up every reply the cluster owes or holds.
.cluster_abandon <- function(st) {
  st$skip <- pmax(0L, st$sent - st$came)
  st$inbox <- rep(list(list()), length(st$names))
  invisible(NULL)
}
