# The second process of a ping-pong (see primitives.R). Arguments:
#   <impl> <primitive> <name>...
# It opens the named objects, prints "ready" and loops until it is killed:
#   mutex - three mutexes taken hand over hand around a ring, one step
#           behind the master (it starts holding the second one);
#   sem   - waits on the first semaphore and posts the second;
#   mq    - receives from the first queue and sends the message back on
#           the second.
args <- commandArgs(trailingOnly = TRUE)
sem_post <- norbIPC::sem_post
impl <- args[1]
prim <- args[2]
nm <- args[-(1:2)]

ready <- function() {
  cat("ready\n")
  flush(stdout())
}

ring <- function(lock, unlock, m) {
  cur <- 2L
  lock(m[[cur]])
  ready()
  repeat {
    nxt <- cur %% 3L + 1L
    lock(m[[nxt]])
    unlock(m[[cur]])
    cur <- nxt
  }
}
pingpong <- function(take, give, a, b) {
  ready()
  repeat give(b, take(a))
}

switch(paste(impl, prim),
  "norbIPC mutex" = ring(norbIPC::mutex_lock, norbIPC::mutex_unlock,
                         lapply(nm, norbIPC::mutex_open)),
  "interprocess mutex" = ring(function(m) m$lock(), function(m) m$unlock(),
                              lapply(nm, interprocess::mutex, assert = "exists")),
  "synchronicity mutex" = ring(synchronicity::lock, synchronicity::unlock,
                               lapply(nm, function(n) synchronicity::boost.mutex(sharedName = n, create = FALSE))),
  "filelock mutex" = {
    held <- list()
    ring(function(p) held[[p]] <<- filelock::lock(p),
         function(p) filelock::unlock(held[[p]]), as.list(nm))
  },
  "norbIPC sem" = pingpong(norbIPC::sem_wait, function(s, x) sem_post(s),
                           norbIPC::sem_open(nm[1]), norbIPC::sem_open(nm[2])),
  "interprocess sem" = pingpong(function(s) s$wait(), function(s, x) s$post(),
                                interprocess::semaphore(nm[1], assert = "exists"),
                                interprocess::semaphore(nm[2], assert = "exists")),
  "norbIPC mq" = pingpong(norbIPC::mq_receive, norbIPC::mq_send,
                          norbIPC::mq_open(nm[1]), norbIPC::mq_open(nm[2])),
  "interprocess mq" = pingpong(function(q) q$receive(), function(q, x) q$send(x),
                               interprocess::msg_queue(nm[1], assert = "exists"),
                               interprocess::msg_queue(nm[2], assert = "exists")),
  stop("unknown partner ", impl, " ", prim))
