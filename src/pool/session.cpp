// The pool's routines for the master's own R session: work on R objects
// alone, no queue involved.
#include "pool/routines.h"

extern "C" {

// Takes an interrupt that came while interrupts were suspended (the pool
// suspends them while it moves results between the queue and its store):
// R looks for one only now and then, and in a loop whose work is mostly
// suspended it would hardly ever look outside. No C++ object is alive here.
SEXP pool_interrupts() {
  R_CheckUserInterrupt();
  return R_NilValue;
}

}  // extern "C"
