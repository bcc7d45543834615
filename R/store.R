# The pool's store: tables of entries keyed by task id, as the pool keeps
# them (finished results, relayed objects, standalone tasks, results to
# discard, lent workers) and as a map keeps its own (its tasks in flight,
# its chunks that came).
#
# A table is an environment; keys are character strings (task ids as
# as.character() writes them). An entry is dropped by binding NULL to its
# key: rm() costs about 25 µs a call here, more than the rest of a small map,
# so no entry may be NULL itself. The NULL bindings are removed in bulk now
# and then (.store_compact). Reading one key is `.subset2(tab, key)` (NULL
# for none); the rest goes through these functions.

.store_new <- function() new.env(parent = emptyenv())

.store_put <- function(tab, key, value) tab[[key]] <- value

# Puts `values` (a list) under `keys`, one each.
.store_put_all <- function(tab, keys, values) {
  names(values) <- keys
  list2env(values, envir = tab)
}

# The entries of `keys` (all present), as a list named by key; they leave
# the table.
.store_take <- function(tab, keys) {
  out <- mget(keys, envir = tab)
  for (k in keys) tab[[k]] <- NULL
  out
}

# The keys among `keys` that have an entry.
.store_present <- function(tab, keys) {
  if (!length(keys)) return(keys)
  keys[!vapply(mget(keys, envir = tab, ifnotfound = list(NULL)), is.null, TRUE)]
}

.store_drop <- function(tab, keys) for (k in keys) tab[[k]] <- NULL

# Every key that has an entry, and how many there are.
.store_keys <- function(tab) .store_present(tab, ls(tab, sorted = FALSE))
.store_count <- function(tab) length(.store_keys(tab))

# Removes the NULL bindings once there are keys enough for it to pay.
.store_compact <- function(tab) {
  keys <- ls(tab, sorted = FALSE)
  if (length(keys) < 256L) return(invisible())
  gone <- keys[vapply(mget(keys, envir = tab), is.null, TRUE)]
  if (length(gone)) rm(list = gone, envir = tab)
  invisible()
}
