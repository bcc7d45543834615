# The pool's store: tables of entries keyed by task id, as the pool keeps
# them (finished results, relayed objects, standalone tasks, results to
# discard, lent workers) and as a map keeps its own (its tasks in flight,
# its chunks that came).
#
# A table is a handle (class norbIPC_store) over a native index and a list
# of entries: no R symbol is made for a key, and nothing is left behind
# when an entry goes. Keys are character strings or whole numbers, one
# space for both: a number is its decimal string (as as.character() writes
# an integer), so 12L and "12" are one key. An entry is never NULL.

.store_new <- function() .Call(C_pool_store_new)

.store_put <- function(tab, key, value) invisible(.Call(C_pool_store_put, tab, key, list(value)))

# Puts `values` (a list) under `keys`, one each.
.store_put_all <- function(tab, keys, values) invisible(.Call(C_pool_store_put, tab, keys, values))

# The entry of `key`, or NULL.
.store_get <- function(tab, key) .Call(C_pool_store_get, tab, key, FALSE)[[1L]]

# The entries of `keys`, as a list named by key (NULL for a key without
# one); .store_take's leave the table.
.store_peek <- function(tab, keys) .Call(C_pool_store_get, tab, keys, FALSE)
.store_take <- function(tab, keys) .Call(C_pool_store_get, tab, keys, TRUE)

# The keys among `keys` that have an entry (as given: character or
# numbers).
.store_present <- function(tab, keys) .Call(C_pool_store_present, tab, keys)

.store_drop <- function(tab, keys) invisible(.Call(C_pool_store_drop, tab, keys))

# Every key that has an entry (character, in the order they came), and how
# many there are.
.store_keys <- function(tab) .Call(C_pool_store_keys, tab)
.store_count <- function(tab) .Call(C_pool_store_count, tab)
