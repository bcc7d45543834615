# Two R processes share a mutex, a semaphore and two message queues by name:
# this process hands out tasks while holding the lock, a second R process
# (started with callr) takes the lock in turn, does the task, replies through
# a queue and signals with the semaphore. Every name is removed at the end.
suppressPackageStartupMessages(library(norbIPC))

tag <- sprintf("norbdemo_%d", Sys.getpid())
nm <- list(lock = paste0(tag, "_lock"), done = paste0(tag, "_done"),
           tasks = paste0(tag, "_tasks"), replies = paste0(tag, "_replies"))
say <- function(...) cat(sprintf("[master %d] ", Sys.getpid()), ..., "\n", sep = "")

# Waits for a unit of the semaphore without blocking for good: gives up
# after `timeout` seconds (the peer may have died).
wait_for <- function(s, timeout = 30) {
  deadline <- Sys.time() + timeout
  while (!sem_waitTry(s)) {
    if (Sys.time() > deadline) stop("the peer did not answer within ", timeout, " s")
    Sys.sleep(0.01)
  }
}

peer_main <- function(nm) {
  library(norbIPC)
  lock <- mutex_open(nm$lock)
  done <- sem_open(nm$done)
  tasks <- mq_open(nm$tasks)
  replies <- mq_open(nm$replies)
  sem_post(done)  # ready
  repeat {
    task <- rawToChar(mq_receive(tasks))
    if (task == "stop") break
    waited <- !mutex_lockTry(lock)
    if (waited) mutex_lock(lock)  # blocks until the master unlocks
    result <- sprintf("%s done by process %d (the lock was %s)", task, Sys.getpid(),
                      if (waited) "held by the master, so it waited its turn" else "free")
    mutex_unlock(lock)
    mq_send(replies, charToRaw(result))
    sem_post(done)
  }
  "peer finished"
}

run_demo <- function() {
  lock <- mutex_create(nm$lock)
  done <- sem_create(nm$done, 0)
  tasks <- mq_create(nm$tasks, 8, 256)
  replies <- mq_create(nm$replies, 8, 256)
  say("created mutex, semaphore and queues under the prefix ", tag)
  peer <- callr::r_bg(peer_main, args = list(nm), libpath = .libPaths())
  on.exit(if (peer$is_alive()) peer$kill(), add = TRUE)
  wait_for(done)
  say("peer process ", peer$get_pid(), " has opened them by name")
  for (i in 1:3) {
    mutex_lock(lock)
    say("holds the lock and sends task ", i)
    mq_send(tasks, charToRaw(sprintf("task %d", i)), priority = i)
    Sys.sleep(0.3)
    say("unlocks")
    mutex_unlock(lock)
    wait_for(done)
    say("signalled; reply: ", rawToChar(mq_receive(replies)))
  }
  mq_send(tasks, charToRaw("stop"))
  peer$wait(10000)
  say("peer says: ", peer$get_result())
  say("queue empty: ", is.null(mq_receiveTry(replies)), ", lock free: ", mutex_lockTry(lock))
  mutex_unlock(lock)
}

tryCatch(run_demo(), finally = {
  mutex_destroy(nm$lock)
  sem_destroy(nm$done)
  mq_destroy(nm$tasks)
  mq_destroy(nm$replies)
  say("removed every name")
})
