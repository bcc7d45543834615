#include "heap/heap_routines.h"

#include <cmath>

#include "binding/coerce.h"
#include "binding/errors.h"
#include "heap/watch.h"
#include "platform/memory.h"

namespace {

heap::Watch& watch() { return heap::process_watch(); }

}  // namespace

extern "C" {

// Sets the growth (in MB) that makes a collection due; 0 turns the watch
// off. Returns the previous limit in MB.
SEXP heap_watch_set(SEXP limit_mb) {
  return norb::boundary([&]() -> SEXP {
    if (!Rf_isNumeric(limit_mb) || Rf_length(limit_mb) != 1) throw norb::RError("The limit must be one number.");
    const double mb = Rf_asReal(limit_mb);
    if (std::isnan(mb) || mb < 0 || mb > 1e9) throw norb::RError("The limit must be a number of megabytes, 0 or more.");
    const double old = static_cast<double>(watch().limit()) / 1048576.0;
    watch().set_limit(static_cast<std::uint64_t>(mb * 1048576.0));
    return Rf_ScalarReal(old);
  });
}

SEXP heap_watch_due() {
  return norb::boundary([&]() -> SEXP { return norb::logical(watch().due()); });
}

SEXP heap_watch_collected() {
  return norb::boundary([&]() -> SEXP {
    watch().collected();
    return R_NilValue;
  });
}

#ifdef NORBIPC_TESTING

// The watch's figures: limit and mark in MB, collections made, and the
// anonymous resident memory now in MB.
SEXP heap_watch_info() {
  return norb::boundary([&]() -> SEXP {
    const heap::Watch& w = watch();
    const double now = static_cast<double>(platform::anonymous_resident());
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 4));
    REAL(out)[0] = static_cast<double>(w.limit()) / 1048576.0;
    REAL(out)[1] = static_cast<double>(w.mark()) / 1048576.0;
    REAL(out)[2] = static_cast<double>(w.collections());
    REAL(out)[3] = now / 1048576.0;
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
    const char* labels[] = {"limit_mb", "mark_mb", "collections", "anonymous_mb"};
    for (int i = 0; i < 4; ++i) SET_STRING_ELT(names, i, Rf_mkChar(labels[i]));
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
    return out;
  });
}

#endif  // NORBIPC_TESTING

}  // extern "C"
