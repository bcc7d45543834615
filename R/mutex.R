# Named synchronisation objects: thin wrappers over the native routines.
# Handles are external pointers; release closes this process's view,
# destroy removes the name from the system. Blocking waits run in slices
# (see wait.R) so that an interrupt or a time-out ends them.

# Records the name a handle was made for (shown by print); NULL stays NULL.
named_handle <- function(h, name) {
  if (!is.null(h)) attr(h, "name") <- name
  h
}

#' Named mutexes
#'
#' A mutex shared by name between the processes of the machine. It has no
#' owner: any process may unlock it, and unlocking an unlocked mutex changes
#' nothing.
#'
#' `mutex_create()` makes a new mutex (an error when the name is taken),
#' `mutex_open()` opens an existing one (an error when there is none) and
#' `mutex_get()` opens or creates. `mutex_release()` closes this process's
#' handle (the garbage collector does it too); `mutex_destroy()` removes
#' the name, which otherwise lives until the machine restarts.
#'
#' @param name The mutex's name: a string, shared by every process of the
#'   user on the machine. See [unique_name()].
#' @param m A mutex handle.
#' @param timeout `NULL` (the default) to wait as long as it takes, or the
#'   most seconds to wait. An interrupt (Ctrl-C) ends the wait either way,
#'   leaving the mutex as it was.
#' @return `mutex_create()`, `mutex_open()` and `mutex_get()` give a handle
#'   of class `norbIPC_mutex`. `mutex_lock()` gives `TRUE` once it holds the
#'   lock, or `FALSE` when `timeout` ran out; `mutex_lockTry()` gives `TRUE`
#'   or, when the mutex is locked, `FALSE` at once. `mutex_unlock()` gives
#'   `TRUE`, `mutex_destroy()` whether a mutex of that name was removed, and
#'   `mutex_release()` `NULL`.
#' @seealso [with_lock()] to hold a lock for the time of an expression,
#'   [rmutex_create()] for a recursive mutex.
#' @examples
#' name <- unique_name("example")
#' m <- mutex_create(name)
#' mutex_lock(m)
#' mutex_lockTry(m)              # FALSE: it is locked
#' mutex_lock(m, timeout = 0.1)  # FALSE after a tenth of a second
#' mutex_unlock(m)
#' mutex_release(m)
#' mutex_destroy(name)
#' @name mutex
NULL

#' @rdname mutex
#' @export
mutex_create <- function(name) {
  h <- .Call(C_mutex_create, name)
  named_handle(h, name)
}
#' @rdname mutex
#' @export
mutex_open <- function(name) {
  h <- .Call(C_mutex_open, name)
  named_handle(h, name)
}
#' @rdname mutex
#' @export
mutex_get <- function(name) {
  h <- .Call(C_mutex_get, name)
  named_handle(h, name)
}
#' @rdname mutex
#' @export
mutex_release <- function(m) .Call(C_mutex_release, m)
#' @rdname mutex
#' @export
mutex_destroy <- function(name) .Call(C_mutex_destroy, name)
#' @rdname mutex
#' @export
mutex_lock <- function(m, timeout = NULL) {
  got <- .Call(C_mutex_lockTimed, m,
               if (is.null(timeout)) wait_slice else first_slice(timeout))
  if (is.logical(got) && !got) {
    got <- rest_of_wait(function(s) .Call(C_mutex_lockTimed, m, s), timeout, FALSE)
  }
  got
}
#' @rdname mutex
#' @export
mutex_lockTry <- function(m) .Call(C_mutex_lockTry, m)
#' @rdname mutex
#' @export
mutex_unlock <- function(m) .Call(C_mutex_unlock, m)

#' Named recursive mutexes
#'
#' A mutex shared by name between the processes of the machine, held by one
#' process at a time, which may lock it again (each lock needs its unlock).
#' Only the holder may unlock it. A recursive mutex whose holder died is
#' taken by the next locker like a free one.
#'
#' The life cycle is that of [mutex]: `rmutex_create()`, `rmutex_open()`,
#' `rmutex_get()`, `rmutex_release()` and `rmutex_destroy()`.
#'
#' @inheritParams mutex
#' @param m A recursive mutex handle.
#' @return As for [mutex]; handles are of class `norbIPC_rmutex`.
#'   `rmutex_unlock()` raises an error, changing nothing, in a process that
#'   does not hold the mutex.
#' @seealso [with_lock()]
#' @examples
#' name <- unique_name("example")
#' r <- rmutex_create(name)
#' rmutex_lock(r)
#' rmutex_lock(r, timeout = 1)  # TRUE at once: this process holds it
#' rmutex_unlock(r)
#' rmutex_unlock(r)
#' rmutex_release(r)
#' rmutex_destroy(name)
#' @name rmutex
NULL

#' @rdname rmutex
#' @export
rmutex_create <- function(name) {
  h <- .Call(C_rmutex_create, name)
  named_handle(h, name)
}
#' @rdname rmutex
#' @export
rmutex_open <- function(name) {
  h <- .Call(C_rmutex_open, name)
  named_handle(h, name)
}
#' @rdname rmutex
#' @export
rmutex_get <- function(name) {
  h <- .Call(C_rmutex_get, name)
  named_handle(h, name)
}
#' @rdname rmutex
#' @export
rmutex_release <- function(m) .Call(C_rmutex_release, m)
#' @rdname rmutex
#' @export
rmutex_destroy <- function(name) .Call(C_rmutex_destroy, name)
#' @rdname rmutex
#' @export
rmutex_lock <- function(m, timeout = NULL) {
  got <- .Call(C_rmutex_lockTimed, m,
               if (is.null(timeout)) wait_slice else first_slice(timeout))
  if (is.logical(got) && !got) {
    got <- rest_of_wait(function(s) .Call(C_rmutex_lockTimed, m, s), timeout, FALSE)
  }
  got
}
#' @rdname rmutex
#' @export
rmutex_lockTry <- function(m) .Call(C_rmutex_lockTry, m)
#' @rdname rmutex
#' @export
rmutex_unlock <- function(m) .Call(C_rmutex_unlock, m)

#' Named counting semaphores
#'
#' A counter shared by name between the processes of the machine:
#' `sem_post()` adds one, `sem_wait()` waits until it is positive and takes
#' one.
#'
#' `sem_create()` makes a new semaphore with the initial `count` (an error
#' when the name is taken), `sem_open()` opens an existing one, `sem_get()`
#' opens or creates; `sem_release()` closes this process's handle and
#' `sem_destroy()` removes the name.
#'
#' @inheritParams mutex
#' @param count The initial count (default 0), used only when the call
#'   creates the semaphore.
#' @param s A semaphore handle.
#' @return Handles of class `norbIPC_semaphore`. `sem_wait()` gives `TRUE`
#'   once it took a count, or `FALSE` when `timeout` ran out;
#'   `sem_waitTry()` gives `TRUE` or, when the count is 0, `FALSE` at once.
#'   `sem_post()` gives `TRUE`, `sem_destroy()` whether a semaphore of that
#'   name was removed, `sem_release()` `NULL`.
#' @examples
#' name <- unique_name("example")
#' s <- sem_create(name, 1)
#' sem_wait(s)                # TRUE: takes the one count
#' sem_wait(s, timeout = 0.1) # FALSE: none left
#' sem_post(s)
#' sem_waitTry(s)             # TRUE
#' sem_release(s)
#' sem_destroy(name)
#' @name semaphore
NULL

#' @rdname semaphore
#' @export
sem_create <- function(name, count = NULL) {
  h <- .Call(C_sem_create, name, count)
  named_handle(h, name)
}
#' @rdname semaphore
#' @export
sem_open <- function(name) {
  h <- .Call(C_sem_open, name)
  named_handle(h, name)
}
#' @rdname semaphore
#' @export
sem_get <- function(name, count = NULL) {
  h <- .Call(C_sem_get, name, count)
  named_handle(h, name)
}
#' @rdname semaphore
#' @export
sem_release <- function(s) .Call(C_sem_release, s)
#' @rdname semaphore
#' @export
sem_destroy <- function(name) .Call(C_sem_destroy, name)
#' @rdname semaphore
#' @export
sem_wait <- function(s, timeout = NULL) {
  got <- .Call(C_sem_waitTimed, s,
               if (is.null(timeout)) wait_slice else first_slice(timeout))
  if (is.logical(got) && !got) {
    got <- rest_of_wait(function(t) .Call(C_sem_waitTimed, s, t), timeout, FALSE)
  }
  got
}
#' @rdname semaphore
#' @export
sem_waitTry <- function(s) .Call(C_sem_waitTry, s)
#' @rdname semaphore
#' @export
sem_post <- function(s) .Call(C_sem_post, s)

#' Named message queues
#'
#' A bounded queue of messages shared by name between the processes of the
#' machine; a message of higher priority is received first, messages of
#' one priority in the order they were sent. Messages are RAW vectors
#' (`mq_send()`, `mq_receive()`), or R objects, which travel serialized
#' (`mq_sendObject()`, `mq_receiveObject()`).
#'
#' `mq_create()` makes a new queue (an error when the name is taken),
#' `mq_open()` opens an existing one, `mq_get()` opens or creates;
#' `mq_release()` closes this process's handle and `mq_destroy()` removes
#' the name.
#'
#' @inheritParams mutex
#' @param max_msgs The most messages the queue holds at once (default 128),
#'   used only when the call creates the queue.
#' @param max_size The largest message in bytes (default 16384), used only
#'   when the call creates the queue. An object sent with `mq_sendObject()`
#'   must fit in it once serialized.
#' @param q A message queue handle.
#' @param msg A RAW vector.
#' @param obj Any R object that can be serialized.
#' @param priority An integer priority, 0 (the default) or more.
#' @return Handles of class `norbIPC_message_queue`. `mq_send()` and
#'   `mq_sendObject()` give `TRUE` once the message is queued, or `FALSE`
#'   when `timeout` ran out while the queue was full; the `Try` forms give
#'   `FALSE` at once when it is full. `mq_receive()` gives the RAW message
#'   and `mq_receiveObject()` the R object, or `NULL` when `timeout` ran out
#'   while the queue was empty; the `Try` forms give `NULL` at once when it
#'   is empty (so a sent `NULL` cannot be told from an empty queue there).
#'   A message that does not hold a serialized R object (one sent as RAW
#'   bytes, say) is taken from the queue and gives an error.
#'   `mq_getMaxMsgs()`, `mq_getNumMsgs()` and `mq_getMaxSize()` give the
#'   capacity, the number of messages waiting and the largest message size.
#'   `mq_destroy()` gives `TRUE`, `mq_release()` `NULL`.
#' @examples
#' name <- unique_name("example")
#' q <- mq_create(name, max_msgs = 10, max_size = 1024)
#' mq_send(q, charToRaw("hello"))
#' rawToChar(mq_receive(q))
#' mq_sendObject(q, list(a = 1, b = "two"), priority = 2)
#' mq_receiveObject(q, timeout = 1)
#' mq_receiveTry(q)               # NULL: the queue is empty
#' mq_receive(q, timeout = 0.1)   # NULL after a tenth of a second
#' try(mq_sendObject(q, runif(1000)))  # does not fit in 1024 bytes
#' mq_release(q)
#' mq_destroy(name)
#' @name message_queue
NULL

#' @rdname message_queue
#' @export
mq_create <- function(name, max_msgs = NULL, max_size = NULL) {
  h <- .Call(C_mq_create, name, max_msgs, max_size)
  named_handle(h, name)
}
#' @rdname message_queue
#' @export
mq_open <- function(name) {
  h <- .Call(C_mq_open, name)
  named_handle(h, name)
}
#' @rdname message_queue
#' @export
mq_get <- function(name, max_msgs = NULL, max_size = NULL) {
  h <- .Call(C_mq_get, name, max_msgs, max_size)
  named_handle(h, name)
}
#' @rdname message_queue
#' @export
mq_release <- function(q) .Call(C_mq_release, q)
#' @rdname message_queue
#' @export
mq_destroy <- function(name) .Call(C_mq_destroy, name)
#' @rdname message_queue
#' @export
mq_send <- function(q, msg, priority = NULL, timeout = NULL) {
  got <- .Call(C_mq_sendTimed, q, msg, priority,
               if (is.null(timeout)) wait_slice else first_slice(timeout))
  if (is.logical(got) && !got) {
    got <- rest_of_wait(function(s) .Call(C_mq_sendTimed, q, msg, priority, s), timeout, FALSE)
  }
  got
}
#' @rdname message_queue
#' @export
mq_sendTry <- function(q, msg, priority = NULL) .Call(C_mq_sendTry, q, msg, priority)
#' @rdname message_queue
#' @export
mq_receive <- function(q, timeout = NULL) {
  got <- .Call(C_mq_receiveTimed, q,
               if (is.null(timeout)) wait_slice else first_slice(timeout))
  if (is.null(got)) {
    got <- rest_of_wait(function(s) .Call(C_mq_receiveTimed, q, s), timeout, NULL)
  }
  got
}
#' @rdname message_queue
#' @export
mq_receiveTry <- function(q) .Call(C_mq_receiveTry, q)
#' @rdname message_queue
#' @export
mq_sendObject <- function(q, obj, priority = NULL, timeout = NULL) {
  got <- .Call(C_mq_sendObjectTimed, q, obj, priority,
               if (is.null(timeout)) wait_slice else first_slice(timeout))
  if (is.logical(got) && !got) {
    got <- rest_of_wait(function(s) .Call(C_mq_sendObjectTimed, q, obj, priority, s),
                        timeout, FALSE)
  }
  got
}
#' @rdname message_queue
#' @export
mq_sendObjectTry <- function(q, obj, priority = NULL) {
  .Call(C_mq_sendObjectTimed, q, obj, priority, 0)
}
#' @rdname message_queue
#' @export
mq_receiveObject <- function(q, timeout = NULL) {
  got <- .Call(C_mq_receiveObjectTimed, q,
               if (is.null(timeout)) wait_slice else first_slice(timeout))
  if (is.null(got)) {
    got <- rest_of_wait(function(s) .Call(C_mq_receiveObjectTimed, q, s), timeout, NULL)
  }
  if (is.null(got)) NULL else got[[1L]]
}
#' @rdname message_queue
#' @export
mq_receiveObjectTry <- function(q) {
  got <- .Call(C_mq_receiveObjectTimed, q, 0)
  if (is.null(got)) NULL else got[[1L]]
}
#' @rdname message_queue
#' @export
mq_getMaxMsgs <- function(q) .Call(C_mq_getMaxMsgs, q)
#' @rdname message_queue
#' @export
mq_getNumMsgs <- function(q) .Call(C_mq_getNumMsgs, q)
#' @rdname message_queue
#' @export
mq_getMaxSize <- function(q) .Call(C_mq_getMaxSize, q)
