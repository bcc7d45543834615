// Routines that wait.
//
// A wait never blocks for long inside native code: the R side calls a
// waiting routine in short slices, and each call first takes an interrupt
// that arrived since the last one. The check comes before the body and
// before any C++ object exists, so R's jump out of an interrupted call
// skips no destructor, and a wait it ends has taken nothing.
#pragma once

#include <utility>

#include "binding/errors.h"

namespace norb {

template <class F>
SEXP waiting(F&& body) {
  R_CheckUserInterrupt();
  return boundary(std::forward<F>(body));
}

}  // namespace norb
