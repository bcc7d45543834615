# What handles say about themselves, and names nobody else uses.

.handle_kinds <- c(norbIPC_mutex = "mutex", norbIPC_rmutex = "recursive mutex",
                  norbIPC_semaphore = "semaphore", norbIPC_message_queue = "message queue",
                  norbIPC_task_queue = "task queue", norbIPC_task = "task or result object")

# Records the name a handle was made for (shown by print); NULL stays NULL.
.handle_named <- function(h, name) {
  if (!is.null(h)) attr(h, "name") <- name
  h
}

.handle_format <- function(x) {
  kind <- .handle_kinds[[class(x)[1L]]]
  name <- attr(x, "name", exact = TRUE)
  state <- if (.Call(C_handle_released, x)) "released" else "open"
  label <- if (is.null(name)) kind else sprintf("%s \"%s\"", kind, name)
  sprintf("<norbIPC %s, %s>", label, state)
}

#' Print a handle
#'
#' Every handle has a class of its kind (`norbIPC_mutex`, `norbIPC_rmutex`,
#' `norbIPC_semaphore`, `norbIPC_message_queue`, `norbIPC_task_queue`, and
#' `norbIPC_task` for task and result objects); printing one shows its
#' kind, the name it was made for, and whether it is still open or has been
#' released (for task and result objects: consumed).
#'
#' @param x A handle.
#' @param ... Not used.
#' @return `x`, invisibly.
#' @examples
#' name <- unique_name("example")
#' s <- sem_create(name, 0)
#' print(s)
#' sem_release(s)
#' print(s)
#' sem_destroy(name)
#' @name print_handle
NULL

.handle_print <- function(x, ...) {
  cat(.handle_format(x), "\n", sep = "")
  invisible(x)
}

#' @rdname print_handle
#' @export
print.norbIPC_mutex <- .handle_print
#' @rdname print_handle
#' @export
print.norbIPC_rmutex <- .handle_print
#' @rdname print_handle
#' @export
print.norbIPC_semaphore <- .handle_print
#' @rdname print_handle
#' @export
print.norbIPC_message_queue <- .handle_print
#' @rdname print_handle
#' @export
print.norbIPC_task_queue <- .handle_print
#' @rdname print_handle
#' @export
print.norbIPC_task <- .handle_print

.name_made <- new.env(parent = emptyenv())
.name_made$count <- 0L

# This process's start time (clock ticks since boot): with the process id it
# names this process among every process the machine has run since boot.
.name_process_start <- function() {
  stat <- tryCatch(readLines("/proc/self/stat", warn = FALSE), error = function(e) "")
  fields <- strsplit(sub("^.*\\) ", "", stat[1L]), " ", fixed = TRUE)[[1L]]
  if (length(fields) >= 20L) fields[[20L]] else "0"
}

#' A name no other process uses
#'
#' Gives a name for a named object or task queue that no other process on
#' the machine is using: the prefix, this process's id and start time, a
#' count, and a random part (16 hexadecimal digits drawn from the system,
#' not from R's random number generator, so `.Random.seed` does not move),
#' so that no other user can take the name ahead. Each candidate is
#' claimed with an exclusive create (and let go at once) and checked
#' against the names of every kind in `/dev/shm`; one that is taken is
#' skipped.
#'
#' @param prefix The start of the name: letters, digits, `.`, `_` and `-`.
#' @return A string.
#' @examples
#' unique_name("jobs")
#' @export
unique_name <- function(prefix = "norbIPC") {
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix) ||
      !grepl("^[A-Za-z0-9._-]*$", prefix)) {
    stop("'prefix' must be one string of letters, digits, '.', '_' and '-'.", call. = FALSE)
  }
  stem <- sprintf("%s_%d_%s_", prefix, Sys.getpid(), .name_process_start())
  for (attempt in 1:1000) {
    .name_made$count <- .name_made$count + 1L
    name <- paste0(stem, .name_made$count, "_", .name_token())
    if (.Call(C_name_claim, name)) return(name)
  }
  stop("unique_name: every name tried was taken.", call. = FALSE)
}

# The random part of a name: 16 hexadecimal digits from the system.
.name_token <- function() .Call(C_name_token)
