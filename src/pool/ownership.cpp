/*
 * Tells whether a pool object belongs to the running process, by pid and start time together, and
 * raises the R error when it does not.
 */
#include "pool/ownership.h"

#include "binding/errors.h"
#include "platform/process.h"

namespace pool {

bool own(SEXP self) noexcept {
  if (TYPEOF(self) != REALSXP || XLENGTH(self) != 2) return false;
  const platform::ProcessIdentity me = platform::this_process();
  // Compared as doubles, the form in which the R vector holds both numbers.
  return REAL(self)[0] == static_cast<double>(me.pid) && REAL(self)[1] == static_cast<double>(me.start);
}

void refuse_foreign(const platform::ProcessIdentity& maker) {
  // The error is the R function's (R/ownership.R): norbIPC:::.pool_foreign_error(pid).
  norb::r_safe([&] {
    SEXP pid = PROTECT(Rf_ScalarReal(static_cast<double>(maker.pid)));
    SEXP fun = PROTECT(Rf_lang3(Rf_install(":::"), Rf_install("norbIPC"), Rf_install(".pool_foreign_error")));
    SEXP call = PROTECT(Rf_lang2(fun, pid));
    Rf_eval(call, R_BaseEnv);
    UNPROTECT(3);
    return R_NilValue;
  });
  // Reached only if the R function returns without an error; it keeps the [[noreturn]] promise.
  throw norb::RError("This object of the pool belongs to another process.");
}

}  // namespace pool

extern "C" {

SEXP pool_owned(SEXP self) { return Rf_ScalarLogical(pool::own(self) ? TRUE : FALSE); }

}  // extern "C"
