# Named message queues: thin wrappers over the native routines, with the
# life cycle of the mutexes (mutex.R). Blocking sends and receives run in
# slices (see wait.R) so that an interrupt or a time-out ends them.

#' @include wait.R
NULL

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
#' A queue is made readable and writable by its owner only (mode 0600),
#' and only such a queue of this user's is opened: one that another user
#' planted under the name (to read the messages sent to it, or to hand this
#' process objects whose unserialization or promises would run that user's
#' code) or one open to group or others cannot be opened. `mq_open()` then
#' says the queue was not found and `mq_get()` that it could not be opened
#' ("Permission denied"); `mq_destroy()` leaves it in place. See the
#' section Owner-only objects of [mutex].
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
  .handle_named(h, name)
}
#' @rdname message_queue
#' @export
mq_open <- function(name) {
  h <- .Call(C_mq_open, name)
  .handle_named(h, name)
}
#' @rdname message_queue
#' @export
mq_get <- function(name, max_msgs = NULL, max_size = NULL) {
  h <- .Call(C_mq_get, name, max_msgs, max_size)
  .handle_named(h, name)
}
#' @rdname message_queue
#' @export
mq_release <- function(q) .Call(C_mq_release, q)
#' @rdname message_queue
#' @export
mq_destroy <- function(name) .Call(C_mq_destroy, name)
#' @rdname message_queue
#' @export
mq_send <- .wait_timed("C_mq_sendTimed", alist(q = , msg = , priority = NULL), pending = FALSE)
#' @rdname message_queue
#' @export
mq_sendTry <- function(q, msg, priority = NULL) .Call(C_mq_sendTry, q, msg, priority)
#' @rdname message_queue
#' @export
mq_receive <- .wait_timed("C_mq_receiveTimed", alist(q = ), pending = NULL)
#' @rdname message_queue
#' @export
mq_receiveTry <- function(q) .Call(C_mq_receiveTry, q)
#' @rdname message_queue
#' @export
mq_sendObject <- .wait_timed("C_mq_sendObjectTimed", alist(q = , obj = , priority = NULL),
                            pending = FALSE)
#' @rdname message_queue
#' @export
mq_sendObjectTry <- function(q, obj, priority = NULL) {
  .Call(C_mq_sendObjectTimed, q, obj, priority, 0)
}
#' @rdname message_queue
#' @export
# The routine gives the object in a list, so that a received NULL is not
# taken for the end of a slice.
mq_receiveObject <- .wait_timed("C_mq_receiveObjectTimed", alist(q = ), pending = NULL,
                               value = quote(if (is.null(got)) NULL else got[[1L]]))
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
