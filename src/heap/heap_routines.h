// The .Call routines of the heap watch of a pool worker.
#pragma once

#include "binding/r.h"

extern "C" {
SEXP heap_watch_set(SEXP limit_mb);
SEXP heap_watch_due();
SEXP heap_watch_collected();
#ifdef NORBIPC_TESTING
// Only in the build the test suite installs.
SEXP heap_watch_info();
#endif
}
