// The boundary of the CPU budget: the record is opened (or made, with the
// usable cores as its limit) on first use.
#include "budget/budget_routines.h"

#include <cmath>
#include <stdexcept>

#include "binding/coerce.h"
#include "binding/errors.h"
#include "budget/budget.h"
#include "platform/process.h"

using norb::RError;

namespace {

budget::Budget& the_budget() {
  return *norb::native({"Could not open the CPU budget: %s"},
                       [] { return &budget::Budget::get(platform::usable_cores()); });
}

}  // namespace

extern "C" {

SEXP budget_read() {
  return norb::boundary([&]() -> SEXP {
    budget::Budget& b = the_budget();
    const double v[3] = {static_cast<double>(b.limit()), static_cast<double>(b.running()),
                         static_cast<double>(b.held())};
    return norb::r_safe([&] {
      SEXP out = Rf_allocVector(REALSXP, 3);
      for (int i = 0; i < 3; ++i) REAL(out)[i] = v[i];
      return out;
    });
  });
}

SEXP budget_set(SEXP n) {
  return norb::boundary([&]() -> SEXP {
    const double v = (Rf_isNumeric(n) && Rf_length(n) == 1) ? Rf_asReal(n) : NAN;
    if (!(v >= 1 && v <= 1e6) || v != std::floor(v))
      throw RError("The CPU budget must be a whole number of at least 1.");
    the_budget().set_limit(static_cast<std::int32_t>(v));
    return R_NilValue;
  });
}

SEXP budget_take(SEXP seconds) {
  // Before any C++ object lives: an interrupt raised here unwinds nothing.
  R_CheckUserInterrupt();
  return norb::boundary([&]() -> SEXP {
    const double wait = norb::seconds_arg(seconds, "The wait must be a number of seconds.",
                                          norb::Negative::taken);
    budget::Budget& b = the_budget();
    budget::Taken got = budget::Taken::timed_out;
    try {
      got = b.take(wait);
    } catch (const std::runtime_error& e) {
      throw RError(e.what());
    }
    return norb::logical(got == budget::Taken::yes);
  });
}

// One slice of the wait for a token: the caller takes interrupts between
// two slices.
SEXP budget_hold() {
  return norb::boundary([&]() -> SEXP {
    budget::Budget& b = the_budget();
    budget::Taken got = budget::Taken::timed_out;
    try {
      got = b.take(0.05);
    } catch (const std::runtime_error& e) {
      throw RError(e.what());
    }
    return norb::logical(got == budget::Taken::yes);
  });
}

SEXP budget_give() {
  return norb::boundary([&]() -> SEXP {
    budget::Budget& b = the_budget();
    const bool had = b.held() > 0;
    b.give();
    return norb::logical(had);
  });
}

}  // extern "C"
