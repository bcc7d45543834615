// The task-queue routines that wait at most a given time, and the removal
// of a queue by name.
#pragma once

#include "binding/r.h"

extern "C" {
SEXP q_dequeue_timed(SEXP queue, SEXP seconds);
SEXP q_wait_result_timed(SEXP queue, SEXP seconds);
SEXP q_remove(SEXP name);
}
