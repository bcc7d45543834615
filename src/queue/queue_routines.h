// The .Call routines of the task queue, exported under their own names.
#pragma once

#include "binding/r.h"

extern "C" {
SEXP q_create(SEXP name, SEXP tmp_dir, SEXP shm_size, SEXP queue_length, SEXP file_threshold);
SEXP q_open(SEXP name);
SEXP q_shutdown(SEXP queue);
SEXP q_release(SEXP queue);
SEXP q_destroy(SEXP queue);
SEXP q_enqueue(SEXP queue, SEXP data);
SEXP q_dequeue(SEXP queue);
SEXP q_getId(SEXP queue, SEXP object);
SEXP q_getTaskData(SEXP queue, SEXP task);
SEXP q_getTaskEnvironment(SEXP queue, SEXP task);
SEXP q_returnResult(SEXP queue, SEXP task, SEXP result);
SEXP q_checkResult(SEXP queue);
SEXP q_waitResult(SEXP queue);
SEXP q_getResultData(SEXP queue, SEXP result);
SEXP q_discardResult(SEXP queue, SEXP result);
SEXP q_setEnvironment(SEXP queue, SEXP data);
SEXP q_fork();
SEXP q_canFork();
// Waits of at most a given time, and the removal of a queue by name.
SEXP q_dequeue_timed(SEXP queue, SEXP seconds);
SEXP q_wait_result_timed(SEXP queue, SEXP seconds);
SEXP q_remove(SEXP name);
#ifdef NORBIPC_TESTING
// Only in the build the test suite installs.
SEXP q_armFault(SEXP point);
SEXP q_setNextId(SEXP queue, SEXP id);
#endif
}
