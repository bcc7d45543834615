// The master's per-element work of a map, done in C: a list of plain
// scalars packed into one atomic vector (which travels as a few bytes per
// element instead of a serialized list item each), and a chunk's values
// placed into the map's result list in one step, packed ones expanded
// there.
//
// A plain scalar is a length-one logical, integer, double, complex,
// character or raw vector with no attributes at all: x[[i]] of the packed
// vector is then identical() to the element, and so is the element a
// packed result expands to. Anything else (a name, a class, a factor, a
// Date, NULL, a list) leaves the list as it is.
//
// These routines evaluate no R code and allocate only through the R API's
// allocators, with no C++ object alive: an allocation error longjmps
// through nothing that needs a destructor.
#include "pool/chunks.h"

#include <cstring>

namespace {

// The common type of `x`'s elements when each is a plain scalar of it,
// else NILSXP.
SEXPTYPE plain_scalar_type(SEXP x) {
  const R_xlen_t n = XLENGTH(x);
  if (n == 0) return NILSXP;
  SEXPTYPE type = NILSXP;
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP v = VECTOR_ELT(x, i);
    const SEXPTYPE t = TYPEOF(v);
    if (i == 0) {
      if (t != LGLSXP && t != INTSXP && t != REALSXP && t != CPLXSXP && t != STRSXP && t != RAWSXP)
        return NILSXP;
      type = t;
    }
    if (t != type || XLENGTH(v) != 1 || ATTRIB(v) != R_NilValue || OBJECT(v)) return NILSXP;
  }
  return type;
}

}  // namespace

namespace pool_chunks {

SEXP scalar_at(SEXP x, R_xlen_t i) {
  switch (TYPEOF(x)) {
    case LGLSXP: return Rf_ScalarLogical(LOGICAL_ELT(x, i));
    case INTSXP: return Rf_ScalarInteger(INTEGER_ELT(x, i));
    case REALSXP: {
      // Bit for bit: NaN payloads (NA against NaN) stay as they were.
      SEXP v = Rf_allocVector(REALSXP, 1);
      const double d = REAL_ELT(x, i);
      std::memcpy(REAL(v), &d, sizeof d);
      return v;
    }
    case CPLXSXP: {
      SEXP v = Rf_allocVector(CPLXSXP, 1);
      COMPLEX(v)[0] = COMPLEX_ELT(x, i);
      return v;
    }
    case STRSXP: return Rf_ScalarString(STRING_ELT(x, i));
    case RAWSXP: return Rf_ScalarRaw(RAW_ELT(x, i));
    default: return VECTOR_ELT(x, i);
  }
}

}  // namespace pool_chunks

extern "C" {

SEXP pool_map_pack(SEXP x) {
  if (TYPEOF(x) != VECSXP) return R_NilValue;
  const SEXPTYPE type = plain_scalar_type(x);
  if (type == NILSXP) return R_NilValue;
  const R_xlen_t n = XLENGTH(x);
  SEXP out = PROTECT(Rf_allocVector(type, n));
  switch (type) {
    case LGLSXP: {
      int* p = LOGICAL(out);
      for (R_xlen_t i = 0; i < n; ++i) p[i] = LOGICAL(VECTOR_ELT(x, i))[0];
      break;
    }
    case INTSXP: {
      int* p = INTEGER(out);
      for (R_xlen_t i = 0; i < n; ++i) p[i] = INTEGER(VECTOR_ELT(x, i))[0];
      break;
    }
    case REALSXP: {
      double* p = REAL(out);
      for (R_xlen_t i = 0; i < n; ++i) std::memcpy(p + i, REAL(VECTOR_ELT(x, i)), sizeof(double));
      break;
    }
    case CPLXSXP: {
      Rcomplex* p = COMPLEX(out);
      for (R_xlen_t i = 0; i < n; ++i) p[i] = COMPLEX(VECTOR_ELT(x, i))[0];
      break;
    }
    case STRSXP:
      for (R_xlen_t i = 0; i < n; ++i) SET_STRING_ELT(out, i, STRING_ELT(VECTOR_ELT(x, i), 0));
      break;
    case RAWSXP: {
      Rbyte* p = RAW(out);
      for (R_xlen_t i = 0; i < n; ++i) p[i] = RAW(VECTOR_ELT(x, i))[0];
      break;
    }
    default: break;
  }
  UNPROTECT(1);
  return out;
}

// The list `out` is the map's own (nothing else refers to it): it is
// changed in place, which is the point.
SEXP pool_map_place(SEXP out, SEXP idx, SEXP values) {
  if (TYPEOF(out) != VECSXP) Rf_error("The results must be a list.");
  if (TYPEOF(idx) != INTSXP) Rf_error("The positions must be an integer vector.");
  const R_xlen_t n = XLENGTH(idx);
  const SEXPTYPE t = TYPEOF(values);
  const bool list = t == VECSXP;
  if (!list && t != LGLSXP && t != INTSXP && t != REALSXP && t != CPLXSXP && t != STRSXP &&
      t != RAWSXP)
    Rf_error("The values must be a list or a vector of scalars.");
  if (XLENGTH(values) != n) Rf_error("There must be one value for each position.");
  if (!list && ATTRIB(values) != R_NilValue) Rf_error("Packed values carry no attributes.");
  const R_xlen_t size = XLENGTH(out);
  for (R_xlen_t j = 0; j < n; ++j) {
    const int at = INTEGER_ELT(idx, j);
    if (at == NA_INTEGER || at < 1 || at > size) Rf_error("A position is outside the results.");
  }
  for (R_xlen_t j = 0; j < n; ++j) {
    const R_xlen_t at = INTEGER_ELT(idx, j) - 1;
    if (list) {
      SET_VECTOR_ELT(out, at, VECTOR_ELT(values, j));
    } else {
      SET_VECTOR_ELT(out, at, pool_chunks::scalar_at(values, j));
    }
  }
  return out;
}

}  // extern "C"
