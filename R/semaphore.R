# Named counting semaphores: thin wrappers over the native routines, with
# the life cycle of the mutexes (mutex.R). A blocking wait runs in slices
# (see wait.R) so that an interrupt or a time-out ends it.

#' @include wait.R
NULL

#' Named counting semaphores
#'
#' A counter shared by name between the processes of the machine:
#' `sem_post()` adds one, `sem_wait()` waits until it is positive and takes
#' one.
#'
#' `sem_create()` makes a new semaphore with the initial `count` (an error
#' when the name is taken), `sem_open()` opens an existing one, `sem_get()`
#' opens or creates; `sem_release()` closes this process's handle and
#' `sem_destroy()` removes the name. As every named object it is
#' owner-only: one that another user planted under the name, or one open
#' to group or others, cannot be opened (see the section Owner-only objects
#' of [mutex]).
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
  .handle_named(h, name)
}
#' @rdname semaphore
#' @export
sem_open <- function(name) {
  h <- .Call(C_sem_open, name)
  .handle_named(h, name)
}
#' @rdname semaphore
#' @export
sem_get <- function(name, count = NULL) {
  h <- .Call(C_sem_get, name, count)
  .handle_named(h, name)
}
#' @rdname semaphore
#' @export
sem_release <- function(s) .Call(C_sem_release, s)
#' @rdname semaphore
#' @export
sem_destroy <- function(name) .Call(C_sem_destroy, name)
#' @rdname semaphore
#' @export
sem_wait <- .wait_timed("C_sem_waitTimed", alist(s = ), pending = FALSE)
#' @rdname semaphore
#' @export
sem_waitTry <- function(s) .Call(C_sem_waitTry, s)
#' @rdname semaphore
#' @export
sem_post <- function(s) .Call(C_sem_post, s)
