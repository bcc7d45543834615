# Named primitives, per operation: lock+unlock, waitTry+post, and
# send+receive of a 100-byte message, within one process; and the same
# objects as a ping-pong between two processes, per round trip:
#   lock hand-off - three mutexes taken hand over hand around a ring by the
#                   two processes, one step apart, so that every step of
#                   one waits for a step of the other (a round trip is one
#                   step of each);
#   sem ping-pong - post to the partner's semaphore, wait on one's own;
#   mq ping-pong  - send 100 bytes, receive them back.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))
rec <- new_recorder("primitives")
# A peer's named mutexes leave empty files in the working directory; they
# go to this session's temporary directory, which R removes at exit.
setwd(tempdir())

msg_raw <- as.raw(rep_len(0:255, 100L))
msg_chr <- strrep("x", 100L)   # interprocess queues carry strings

# Names: letters and digits only (interprocess accepts nothing else).
uniq <- local({
  n <- 0L
  function(k = 1L) {
    vapply(seq_len(k), function(i) {
      n <<- n + 1L
      sprintf("nbp%d%s%d", Sys.getpid(), paste(sample(letters, 4), collapse = ""), n)
    }, "")
  }
})

# Each object family: `make(names)` creates them and returns a list of
# handles, `drop(names, handles)` removes them, and the operations.
families <- list()

families[["norbIPC mutex"]] <- list(
  pkg = "norbIPC", prim = "mutex",
  make = function(nm) lapply(nm, norbIPC::mutex_create),
  drop = function(nm, h) for (n in nm) norbIPC::mutex_destroy(n),
  lock = norbIPC::mutex_lock, unlock = norbIPC::mutex_unlock)
families[["norbIPC rmutex"]] <- list(
  pkg = "norbIPC", prim = "rmutex",
  make = function(nm) lapply(nm, norbIPC::rmutex_create),
  drop = function(nm, h) for (n in nm) norbIPC::rmutex_destroy(n),
  lock = norbIPC::rmutex_lock, unlock = norbIPC::rmutex_unlock)
families[["interprocess mutex"]] <- list(
  pkg = "interprocess", prim = "mutex",
  make = function(nm) lapply(nm, interprocess::mutex, assert = "create"),
  drop = function(nm, h) for (m in h) m$remove(),
  lock = function(m) m$lock(), unlock = function(m) m$unlock())
families[["synchronicity mutex"]] <- list(
  pkg = "synchronicity", prim = "mutex",
  make = function(nm) lapply(nm, function(n) synchronicity::boost.mutex(sharedName = n)),
  drop = function(nm, h) NULL,  # removed when the handles are collected
  lock = function(m) synchronicity::lock(m), unlock = function(m) synchronicity::unlock(m))
families[["filelock mutex"]] <- local({
  held <- list()
  list(pkg = "filelock", prim = "mutex",
       make = function(nm) as.list(file.path(tempdir(), paste0(nm, ".lock"))),
       drop = function(nm, h) unlink(unlist(h)),
       lock = function(p) held[[p]] <<- filelock::lock(p),
       unlock = function(p) filelock::unlock(held[[p]]))
})
families[["norbIPC sem"]] <- list(
  pkg = "norbIPC", prim = "sem",
  make = function(nm) lapply(nm, norbIPC::sem_create, 0L),
  drop = function(nm, h) for (n in nm) norbIPC::sem_destroy(n),
  post = norbIPC::sem_post, wait = norbIPC::sem_wait, try = norbIPC::sem_waitTry)
families[["interprocess sem"]] <- list(
  pkg = "interprocess", prim = "sem",
  make = function(nm) lapply(nm, interprocess::semaphore, assert = "create", value = 0),
  drop = function(nm, h) for (s in h) s$remove(),
  post = function(s) s$post(), wait = function(s) s$wait(),
  try = function(s) s$wait(timeout_ms = 0))
families[["norbIPC mq"]] <- list(
  pkg = "norbIPC", prim = "mq", msg = msg_raw,
  make = function(nm) lapply(nm, norbIPC::mq_create, max_msgs = 16L, max_size = 128L),
  drop = function(nm, h) for (n in nm) norbIPC::mq_destroy(n),
  send = norbIPC::mq_send, receive = norbIPC::mq_receive)
families[["interprocess mq"]] <- list(
  pkg = "interprocess", prim = "mq", msg = msg_chr,
  make = function(nm) lapply(nm, interprocess::msg_queue, assert = "create",
                             max_count = 16, max_nchar = 128),
  drop = function(nm, h) for (q in h) q$remove(),
  send = function(q, m) q$send(m), receive = function(q) q$receive())

impl_of <- function(key) {
  f <- families[[key]]
  if (f$prim == "rmutex") "norbIPC (recursive mutex)" else f$pkg
}

with_objects <- function(fam, k, body) {
  nm <- uniq(k)
  h <- fam$make(nm)
  on.exit(fam$drop(nm, h))
  body(nm, h)
}

# --- within one process -----------------------------------------------------
for (key in names(families)) {
  fam <- families[[key]]
  if (!peer_available(fam$pkg)) { say("skipped ", key, ": not installed"); next }
  attempt(paste(key, "in one process"), with_objects(fam, 1L, function(nm, h) {
    o <- h[[1]]
    if (fam$prim %in% c("mutex", "rmutex")) {
      case <- "lock+unlock, one process"
      batch <- function(k) for (i in seq_len(k)) { fam$lock(o); fam$unlock(o) }
    } else if (fam$prim == "sem") {
      case <- "post+waitTry, one process"
      batch <- function(k) {
        for (i in seq_len(k)) { fam$post(o); ok <- fam$try(o) }
        check(isTRUE(ok) && !isTRUE(fam$try(o)), paste(key, "waitTry"))
      }
    } else {
      case <- "send+receive 100 B, one process"
      msg <- fam$msg
      batch <- function(k) {
        for (i in seq_len(k)) { fam$send(o, msg); got <- fam$receive(o) }
        check(identical(got, msg), paste(key, "message"))
      }
    }
    m <- measure(batch)
    rec$add(case, impl_of(key), m$seconds, m$ops, m$cpu)
  }))
}

# --- between two processes ------------------------------------------------------
for (key in names(families)) {
  fam <- families[[key]]
  if (fam$prim == "rmutex" || !peer_available(fam$pkg)) next
  attempt(paste(key, "between two processes"), {
    k <- if (fam$prim == "mutex") 3L else 2L
    with_objects(fam, k, function(nm, h) {
      if (fam$prim == "mutex") {
        case <- "lock hand-off, two processes"
        cur <- 1L
        fam$lock(h[[1]])
        partner <- start_partner(c(fam$pkg, "mutex", nm))
        on.exit(stop_partner(partner))
        batch <- function(k) for (i in seq_len(k)) {
          nxt <- cur %% 3L + 1L
          fam$lock(h[[nxt]])
          fam$unlock(h[[cur]])
          cur <<- nxt
        }
      } else if (fam$prim == "sem") {
        case <- "post/wait ping-pong, two processes"
        partner <- start_partner(c(fam$pkg, "sem", nm))
        on.exit(stop_partner(partner))
        batch <- function(k) for (i in seq_len(k)) { fam$post(h[[1]]); fam$wait(h[[2]]) }
      } else {
        case <- "send/receive 100 B ping-pong, two processes"
        partner <- start_partner(c(fam$pkg, "mq", nm))
        on.exit(stop_partner(partner))
        msg <- fam$msg
        batch <- function(k) {
          for (i in seq_len(k)) { fam$send(h[[1]], msg); got <- fam$receive(h[[2]]) }
          check(identical(got, msg), paste(key, "echo"))
        }
      }
      m <- measure(batch)
      rec$add(case, impl_of(key), m$seconds, m$ops, m$cpu)
      if (!partner$is_alive()) stop("partner died: ", paste(partner$read_all_error_lines(), collapse = " "))
    })
  })
}

rec$save()
