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

#include <climits>
#include <cstring>

namespace {

bool scalar_type(SEXPTYPE t) {
  return t == LGLSXP || t == INTSXP || t == REALSXP || t == CPLXSXP || t == STRSXP || t == RAWSXP;
}

bool plain_scalar(SEXP v, SEXPTYPE type) {
  return TYPEOF(v) == type && XLENGTH(v) == 1 && ATTRIB(v) == R_NilValue;
}

// Copies element `from` of the list `x` (a plain scalar of out's type)
// into out[to].
inline void copy_scalar(SEXP out, R_xlen_t to, SEXP v) {
  switch (TYPEOF(out)) {
    case LGLSXP: LOGICAL(out)[to] = LOGICAL(v)[0]; break;
    case INTSXP: INTEGER(out)[to] = INTEGER(v)[0]; break;
    case REALSXP: std::memcpy(REAL(out) + to, REAL(v), sizeof(double)); break;
    case CPLXSXP: COMPLEX(out)[to] = COMPLEX(v)[0]; break;
    case STRSXP: SET_STRING_ELT(out, to, STRING_ELT(v, 0)); break;
    case RAWSXP: RAW(out)[to] = RAW(v)[0]; break;
    default: break;
  }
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

SEXP pool_map_pack(SEXP x, SEXP idx) {
  if (TYPEOF(x) != VECSXP) return R_NilValue;
  const bool all = idx == R_NilValue;
  if (!all && TYPEOF(idx) != INTSXP) Rf_error("The positions must be an integer vector.");
  const R_xlen_t n = all ? XLENGTH(x) : XLENGTH(idx);
  const R_xlen_t size = XLENGTH(x);
  if (n == 0) return R_NilValue;
  for (R_xlen_t j = 0; !all && j < n; ++j) {
    const int at = INTEGER_ELT(idx, j);
    if (at == NA_INTEGER || at < 1 || at > size) Rf_error("A position is outside the list.");
  }
  SEXP first = VECTOR_ELT(x, all ? 0 : INTEGER_ELT(idx, 0) - 1);
  const SEXPTYPE type = TYPEOF(first);
  if (!scalar_type(type) || !plain_scalar(first, type)) return R_NilValue;
  // One pass: copied while they qualify, given up at the first that does
  // not.
  SEXP out = PROTECT(Rf_allocVector(type, n));
  for (R_xlen_t j = 0; j < n; ++j) {
    SEXP v = VECTOR_ELT(x, all ? j : INTEGER_ELT(idx, j) - 1);
    if (!plain_scalar(v, type)) {
      UNPROTECT(1);
      return R_NilValue;
    }
    copy_scalar(out, j, v);
  }
  UNPROTECT(1);
  return out;
}

SEXP pool_map_runs(SEXP n_arg, SEXP first_arg, SEXP count_arg, SEXP rest_arg) {
  const double n = Rf_asReal(n_arg);
  const double first = Rf_asReal(first_arg);
  const double count = Rf_asReal(count_arg);
  const double rest = Rf_asReal(rest_arg);
  if (!(n >= 0) || n > INT_MAX || !(first >= 1) || !(rest >= 1) || !(count >= 0))
    Rf_error("The chunks' sizes must be positive whole numbers.");
  const int total = static_cast<int>(n);
  const int a = first > total ? total : static_cast<int>(first);
  const int b = rest > total ? total : static_cast<int>(rest);
  // The number of runs first, then the runs themselves.
  R_xlen_t runs = 0;
  for (int at = 0, k = 0; at < total; ++runs, ++k) at += k < count ? a : b;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, runs));
  int at = 0;
  for (R_xlen_t k = 0; k < runs; ++k) {
    int len = k < count ? a : b;
    if (len > total - at) len = total - at;
    SEXP run = Rf_allocVector(INTSXP, len);
    SET_VECTOR_ELT(out, k, run);
    int* p = INTEGER(run);
    for (int j = 0; j < len; ++j) p[j] = at + j + 1;
    at += len;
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
  const bool list = TYPEOF(values) == VECSXP;
  if (!list && !scalar_type(TYPEOF(values)))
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
