# Named mutexes and recursive mutexes: thin wrappers over the native
# routines. Handles are external pointers; release closes this process's
# view, destroy removes the name from the system. Blocking waits run in
# slices (see wait.R) so that an interrupt or a time-out ends them.

#' @include wait.R
NULL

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
#' @section Owner-only objects:
#' Every named object (mutex, recursive mutex, semaphore, message queue,
#' task queue) is made readable and writable by its owner only (mode
#' 0600). Opening one uses only an object of this user's whose mode gives
#' group and others nothing: one that another user put under the name (to
#' read this user's messages, hand it objects to unserialize, or hold its
#' locks), or one whose mode was opened up to others, cannot be opened.
#' The open and get functions then fail as for a name that cannot be
#' opened: `mutex_open()` says the mutex was not found, `mutex_get()` that
#' it could not be opened ("Permission denied"), [queue_open()] gives
#' `NULL`. The check is made on the opened object itself, not on the name,
#' so nothing can be swapped in between. Names from [unique_name()] cannot
#' be guessed ahead by other users.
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
  .handle_named(h, name)
}
#' @rdname mutex
#' @export
mutex_open <- function(name) {
  h <- .Call(C_mutex_open, name)
  .handle_named(h, name)
}
#' @rdname mutex
#' @export
mutex_get <- function(name) {
  h <- .Call(C_mutex_get, name)
  .handle_named(h, name)
}
#' @rdname mutex
#' @export
mutex_release <- function(m) .Call(C_mutex_release, m)
#' @rdname mutex
#' @export
mutex_destroy <- function(name) .Call(C_mutex_destroy, name)
#' @rdname mutex
#' @export
mutex_lock <- .wait_timed("C_mutex_lockTimed", alist(m = ), pending = FALSE)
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
#' `rmutex_get()`, `rmutex_release()` and `rmutex_destroy()`. As every
#' named object it is owner-only: one that another user planted under the
#' name, or one open to group or others, cannot be opened (see the section
#' Owner-only objects of [mutex]).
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
  .handle_named(h, name)
}
#' @rdname rmutex
#' @export
rmutex_open <- function(name) {
  h <- .Call(C_rmutex_open, name)
  .handle_named(h, name)
}
#' @rdname rmutex
#' @export
rmutex_get <- function(name) {
  h <- .Call(C_rmutex_get, name)
  .handle_named(h, name)
}
#' @rdname rmutex
#' @export
rmutex_release <- function(m) .Call(C_rmutex_release, m)
#' @rdname rmutex
#' @export
rmutex_destroy <- function(name) .Call(C_rmutex_destroy, name)
#' @rdname rmutex
#' @export
rmutex_lock <- .wait_timed("C_rmutex_lockTimed", alist(m = ), pending = FALSE)
#' @rdname rmutex
#' @export
rmutex_lockTry <- function(m) .Call(C_rmutex_lockTry, m)
#' @rdname rmutex
#' @export
rmutex_unlock <- function(m) .Call(C_rmutex_unlock, m)
