// A map's chunks, packed and placed in C (chunks.cpp), and the worker's
// loop over a chunk's elements (worker_loop.cpp).
#pragma once

#include "binding/r.h"

namespace pool_chunks {
// Element i of a chunk: of a list, the element; of an atomic vector (a
// packed chunk), a new plain scalar of it.
SEXP scalar_at(SEXP x, R_xlen_t i);
}  // namespace pool_chunks

extern "C" {
// The elements of the list `x` at the 1-based positions `idx` (NULL: all),
// when they are plain scalars of one type, as one atomic vector of that
// type; else NULL.
SEXP pool_map_pack(SEXP x, SEXP idx);
// Writes `values` (a list, or packed scalars) into `out` at the 1-based
// positions `idx`; gives `out`.
SEXP pool_map_place(SEXP out, SEXP idx, SEXP values);
// The runs 1..n in order: `count` runs of `first` elements, then runs of
// `rest` (the last one shorter), as a list of integer vectors.
SEXP pool_map_runs(SEXP n, SEXP first, SEXP count, SEXP rest);
// The chunk runner (see worker_loop.cpp): its loop made, run on (until an
// element fails or the end), an element failed, and its result.
SEXP pool_chunk_new(SEXP env, SEXP x, SEXP seeds, SEXP control, SEXP pos);
SEXP pool_chunk_run(SEXP loop);
SEXP pool_chunk_fail(SEXP loop, SEXP cond);
SEXP pool_chunk_result(SEXP loop);
}
