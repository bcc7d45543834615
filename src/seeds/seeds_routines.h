// The .Call routines of the seeds of the elements of a map (streams.h).
#pragma once

#include "binding/r.h"

extern "C" {
// `n` L'Ecuyer-CMRG seeds, each a .Random.seed of seven integers with the
// kind code of `seed`: the first starts the next substream of `seed`, each
// further one the stream after the one before.
SEXP seeds_streams(SEXP seed, SEXP n);
}
