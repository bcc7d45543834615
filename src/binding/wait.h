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

namespace detail {
inline void take_interrupt(void*) { R_CheckUserInterrupt(); }
}  // namespace detail

// Takes an interrupt that R has pending without raising it anywhere (a
// task's interrupt that came as the task ended): R takes it in a top-level
// context of its own, which ends there.
inline void drop_interrupt() { R_ToplevelExec(detail::take_interrupt, nullptr); }

}  // namespace norb
