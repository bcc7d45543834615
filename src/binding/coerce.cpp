/*
 * Checks the type and length of an R argument before reading its first element. The integer and
 * string conversions throw a textless invalid_cast, which the header's wrappers turn into the
 * caller's message, while the seconds conversion throws that message itself.
 */
#include "binding/coerce.h"

#include <cmath>
#include <limits>

namespace norb {

std::int32_t arg_as_int(SEXP value, std::int32_t fallback) {
  switch (TYPEOF(value)) {
    case INTSXP:
      if (XLENGTH(value) == 0) throw invalid_cast();
      return INTEGER(value)[0];
    case REALSXP: {
      if (XLENGTH(value) == 0) throw invalid_cast();
      // Adding one half before truncating rounds positive halves up: 2.5 becomes 3.0 and gives 3,
      // while -2.7 becomes -2.2 and gives -2.
      const double sum = REAL(value)[0] + 0.5;
      constexpr double lo = static_cast<double>(std::numeric_limits<std::int32_t>::min());
      constexpr double hi = static_cast<double>(std::numeric_limits<std::int32_t>::max());
      // Truncation toward zero keeps values in (lo - 1, hi + 1) in range.
      if (std::isnan(sum) || !(sum > lo - 1.0) || !(sum < hi + 1.0)) {
        // This value is also R's NA_integer_.
        return std::numeric_limits<std::int32_t>::min();
      }
      return static_cast<std::int32_t>(std::trunc(sum));
    }
    case NILSXP:
      return fallback;
    default:
      throw invalid_cast();
  }
}

const char* arg_as_string(SEXP value) {
  if (TYPEOF(value) == STRSXP) {
    if (XLENGTH(value) != 1) throw invalid_cast();
    value = STRING_ELT(value, 0);
  }
  if (TYPEOF(value) != CHARSXP || LENGTH(value) < 1) throw invalid_cast();
  return R_CHAR(value);
}

double seconds_arg(SEXP value, const char* message, Negative negative) {
  double out;
  if (TYPEOF(value) == INTSXP && XLENGTH(value) == 1) {
    // NA_INTEGER is an ordinary int to C++, so without this test it would pass as a huge negative
    // number.
    if (INTEGER(value)[0] == NA_INTEGER) throw RError(message);
    out = INTEGER(value)[0];
  } else if (TYPEOF(value) == REALSXP && XLENGTH(value) == 1) {
    out = REAL(value)[0];
  } else {
    throw RError(message);
  }
  if (std::isnan(out)) throw RError(message);  // NA too
  if (negative == Negative::refused && out < 0) throw RError(message);
  return out;
}

}  // namespace norb
