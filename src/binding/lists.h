// Small helpers for the R lists, vectors and environments that routines
// read and build: an element of a named list, a named list made in one
// step, an integer vector cut to length. Each allocates through R's
// allocators only and evaluates no R code, so an allocation error
// longjmps through nothing that needs a destructor; call them where no C++
// object with one is alive (or inside norb::r_safe).
#pragma once

#include <cstring>
#include <initializer_list>

#include "binding/r.h"

namespace norb {

// The element `name` of the list `list`; R_NilValue when it has none.
inline SEXP list_get(SEXP list, const char* name) {
  if (TYPEOF(list) != VECSXP) return R_NilValue;
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (names == R_NilValue) return R_NilValue;
  for (R_xlen_t i = 0; i < XLENGTH(list); ++i)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  return R_NilValue;
}

// A list of as many elements as `names`, named so, every element NULL.
inline SEXP named_list(std::initializer_list<const char*> names) {
  const R_xlen_t n = static_cast<R_xlen_t>(names.size());
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
  R_xlen_t i = 0;
  for (const char* name : names) SET_STRING_ELT(nm, i++, Rf_mkChar(name));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  UNPROTECT(2);
  return out;
}

// A condition object: list(message = text, call = NULL) of class
// c(cls, "error", "condition").
inline SEXP error_condition(const char* text, const char* cls) {
  SEXP cond = PROTECT(named_list({"message", "call"}));
  SET_VECTOR_ELT(cond, 0, Rf_mkString(text));
  SEXP classes = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(classes, 0, Rf_mkChar(cls));
  SET_STRING_ELT(classes, 1, Rf_mkChar("error"));
  SET_STRING_ELT(classes, 2, Rf_mkChar("condition"));
  Rf_setAttrib(cond, R_ClassSymbol, classes);
  UNPROTECT(2);
  return cond;
}

// `v` grown (not shrunk) to hold at least `need` elements, with room to
// spare.
inline SEXP grown(SEXP v, R_xlen_t need) {
  if (XLENGTH(v) >= need) return v;
  return Rf_lengthgets(v, need < 8 ? 8 : 2 * need);
}

}  // namespace norb
