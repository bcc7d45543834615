// Conversions of R arguments to native values, and of native results to R
// values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "binding/r.h"
#include "binding/errors.h"

namespace norb {

// Thrown by the conversions; it carries no text, the caller knows which
// argument it was converting and picks the message.
struct invalid_cast {};

// NULL gives `fallback`; the first element of a non-empty integer vector is
// returned as it is (NA included); the first element of a non-empty double
// vector x gives (int32)(x + 0.5) truncated toward zero, with NaN and sums
// outside the 32-bit range giving INT32_MIN. Anything else throws.
std::int32_t arg_as_int(SEXP value, std::int32_t fallback);

// A character vector of length exactly 1, or a CHARSXP, with at least one
// character. The pointer is R's own storage, valid while `value` is.
const char* arg_as_string(SEXP value);

// Runs a conversion and turns `invalid_cast` into the argument's message.
template <class F>
auto convert_or(const char* message, F&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (const invalid_cast&) {
    throw RError(message);
  }
}

inline std::int32_t int_arg(SEXP value, std::int32_t fallback, const char* message) {
  return convert_or(message, [&] { return arg_as_int(value, fallback); });
}

inline const char* string_arg(SEXP value, const char* message) {
  return convert_or(message, [&] { return arg_as_string(value); });
}

// The refusal of a time-out that is not a non-negative number.
constexpr const char* kTimeoutMsg = "The time-out must be a non-negative number of seconds.";

// Whether a time-out may be negative.
enum class Negative {
  refused,
  taken,  // passed on as it is: the caller takes it as no wait at all
};

// A time-out in seconds: one number (integer or double), not NA or NaN, and
// not negative unless `negative` is Negative::taken. Anything else throws
// RError(message).
double seconds_arg(SEXP value, const char* message, Negative negative = Negative::refused);

// R values of a routine's results; an allocation failure leaves the body as
// a C++ exception (see r_safe).
inline SEXP logical(bool value) {
  return r_safe([&] { return Rf_ScalarLogical(value ? TRUE : FALSE); });
}

inline SEXP integer(int value) {
  return r_safe([&] { return Rf_ScalarInteger(value); });
}

// A new RAW vector holding a copy of `length` bytes.
inline SEXP raw_copy(const char* bytes, std::size_t length) {
  return r_safe([&] {
    SEXP out = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(length));
    if (length > 0) std::memcpy(RAW(out), bytes, length);
    return out;
  });
}

}  // namespace norb
