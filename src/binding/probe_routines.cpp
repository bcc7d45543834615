// Two unregistered entry points that expose the argument conversions to the
// package's tests (reached by symbol name, not through the routine table).
// Only in the build the test suite installs.
#ifdef NORBIPC_TESTING

#include "binding/coerce.h"

extern "C" {

SEXP norbIPC_probe_arg_as_int(SEXP value, SEXP fallback) {
  return norb::boundary([&]() -> SEXP {
    const int def = INTEGER(fallback)[0];
    int out = 0;
    bool refused = false;
    try {
      out = norb::arg_as_int(value, def);
    } catch (const norb::invalid_cast&) {
      refused = true;
    }
    return norb::r_safe([&] { return refused ? Rf_mkString("invalid_cast") : Rf_ScalarInteger(out); });
  });
}

SEXP norbIPC_probe_arg_as_string(SEXP value) {
  return norb::boundary([&]() -> SEXP {
    const char* out = nullptr;
    try {
      out = norb::arg_as_string(value);
    } catch (const norb::invalid_cast&) {
      return norb::r_safe([&] { return Rf_ScalarLogical(FALSE); });
    }
    return norb::r_safe([&] { return Rf_mkString(out); });
  });
}

}  // extern "C"

#endif  // NORBIPC_TESTING
