// The pool's store: tables of entries under keys (task ids, or names such
// as a worker's "host pid"). A table is a handle (kind norbIPC_store) over
// one of R's hash tables, keyed by the address of the key's string (R
// keeps one copy of each string, so equal keys are one address): no symbol
// is made for a key, and the table is ordinary R memory, which no
// finalizer frees before another finalizer that still reads it. A whole
// number key is its decimal string (as R's as.character() writes an
// integer). The functions below serve the routines of calls (call.cpp)
// too; those that may allocate run inside norb::r_safe or a boundary.
#pragma once

#include <string>

#include "binding/r.h"

namespace pool::store {

// Refuses a value that is not a table.
void check(SEXP table);
// The key of task `id`, a cached R string (allocates).
SEXP int_key(long long id);
// The entry of `key`, or R_NilValue (no allocation).
SEXP get(SEXP table, SEXP key);
// Puts `value` under `key` (allocates).
void put(SEXP table, SEXP key, SEXP value);
// The entry of `key`, which leaves the table; R_NilValue when none.
SEXP take(SEXP table, SEXP key);

}  // namespace pool::store

extern "C" {
SEXP pool_store_new();
// Puts values[[i]] under keys[i] (keys: character, integer or double).
SEXP pool_store_put(SEXP table, SEXP keys, SEXP values);
// list of the entries of `keys` named by key (NULL for none); with `take`
// they leave the table.
SEXP pool_store_get(SEXP table, SEXP keys, SEXP take);
// The keys among `keys` that have an entry (of the type given).
SEXP pool_store_present(SEXP table, SEXP keys);
SEXP pool_store_drop(SEXP table, SEXP keys);
// Every key (character): whole numbers first, in increasing order, then
// the others in the order of their bytes.
SEXP pool_store_keys(SEXP table);
SEXP pool_store_count(SEXP table);
}
