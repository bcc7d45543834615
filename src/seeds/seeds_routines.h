// The .Call routines of the seeds of the elements of a map (streams.h).
#pragma once

#include "binding/r.h"

extern "C" {
// The L'Ecuyer-CMRG seeds of the elements `from` to `from + n - 1` of a
// map whose first seed is `seed`, each a .Random.seed of seven integers
// with the kind code of `seed`: element 1 starts the next substream of
// `seed`, each further element the stream after the one before.
SEXP seeds_streams(SEXP seed, SEXP from, SEXP n);
}
