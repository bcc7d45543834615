/*
 * Keeps R values by key in an R hash table that hangs from an external pointer, so that the table
 * and its entries live as long as the handle. A routine checks the handle, turns each key into R's
 * cached string object with key_at, and then calls get, put or take. The table compares keys by
 * address, which works because R keeps one object for equal strings of the same encoding. NULL
 * stands for an absent entry throughout, so it can't be stored as a value.
 */
#include "pool/store_routines.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "binding/coerce.h"
#include "binding/errors.h"
#include "binding/handles.h"

using norb::RError;

namespace pool::store {

namespace {

constexpr const char* kKeysMsg = "Keys must be strings or whole numbers without NA.";

// The handle's address: a table has no native state, only a mark that it
// is live.
char g_live = 1;

// R_hashtab_type is a thin wrapper around the table's cell, so it is rebuilt for each use instead
// of being stored.
R_hashtab_type table_of(SEXP table) {
  R_hashtab_type h;
  h.cell = R_ExternalPtrProtected(table);
  return h;
}

// Gives the same key for 5L, 5 and "5". The result is not protected: the caller must store or
// protect it before the next allocation.
SEXP key_at(SEXP keys, R_xlen_t i) {
  switch (TYPEOF(keys)) {
    case STRSXP: {
      SEXP s = STRING_ELT(keys, i);
      if (s == NA_STRING) throw RError(kKeysMsg);
      return s;
    }
    case INTSXP: {
      const int v = INTEGER(keys)[i];
      if (v == NA_INTEGER) throw RError(kKeysMsg);
      return norb::r_safe([&] { return int_key(v); });
    }
    case REALSXP: {
      const double v = REAL(keys)[i];
      // The bound 9e15 lies below 2^53 (9007199254740992), so each accepted number is exact and
      // converts to long long without loss. NA, NaN and infinities fail isfinite.
      if (!std::isfinite(v) || v != std::floor(v) || std::fabs(v) > 9e15) throw RError(kKeysMsg);
      // Printed as an integer, so 1e5 becomes "100000" and never "1e+05".
      return norb::r_safe([&] { return int_key(static_cast<long long>(v)); });
    }
    default:
      throw RError(kKeysMsg);
  }
}

R_xlen_t keys_length(SEXP keys) {
  if (keys == R_NilValue) return 0;
  if (TYPEOF(keys) != STRSXP && TYPEOF(keys) != INTSXP && TYPEOF(keys) != REALSXP)
    throw RError(kKeysMsg);
  return XLENGTH(keys);
}

struct Gather {
  SEXP out;
  R_xlen_t n;
};

void gather(SEXP key, SEXP, void* data) {
  auto* g = static_cast<Gather*>(data);
  // The bound keeps the write inside the vector, which was sized by R_numhash.
  if (g->n < XLENGTH(g->out)) SET_STRING_ELT(g->out, g->n++, key);
}

// Whole numbers first, by value; then the rest by bytes.
bool key_before(const char* a, const char* b) {
  char* ea = nullptr;
  char* eb = nullptr;
  const long long va = std::strtoll(a, &ea, 10);
  const long long vb = std::strtoll(b, &eb, 10);
  // A key counts as a number when strtoll consumed all of it: "9" comes before "10" although its
  // bytes sort after, while "2a" stops at the a and goes with the strings. "07" and "7" compare as
  // equal, so their order is not fixed.
  const bool na = *a != '\0' && *ea == '\0';
  const bool nb = *b != '\0' && *eb == '\0';
  if (na != nb) return na;
  if (na) return va < vb;
  return std::strcmp(a, b) < 0;
}

}  // namespace

// Called for its refusal of a wrong handle; the address itself is of no use.
void check(SEXP table) { norb::unwrap<char>(table, norb::Kind::pool_store); }

SEXP int_key(long long id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld", id);
  return Rf_mkChar(buf);
}

SEXP get(SEXP table, SEXP key) { return R_gethash(table_of(table), key, R_NilValue); }

// An existing entry of the same key is replaced. The key may come fresh from key_at, held by
// nothing else, so it is protected while the table may allocate.
void put(SEXP table, SEXP key, SEXP value) {
  norb::r_safe([&] {
    PROTECT(key);
    PROTECT(value);
    R_sethash(table_of(table), key, value);
    UNPROTECT(2);
    return R_NilValue;
  });
}

SEXP take(SEXP table, SEXP key) {
  R_hashtab_type h = table_of(table);
  SEXP v = R_gethash(h, key, R_NilValue);
  if (v != R_NilValue) {
    // Once removed, the value is no longer held by the table, hence the PROTECT. It is returned
    // unprotected, so the caller must store it at once or drop it.
    PROTECT(v);
    R_remhash(h, key);
    UNPROTECT(1);
  }
  return v;
}

}  // namespace pool::store

namespace st = pool::store;

extern "C" {

SEXP pool_store_new() {
  return norb::boundary([&]() -> SEXP {
    SEXP h = norb::r_safe([] { return norb::empty_handle(norb::Kind::pool_store); });
    PROTECT(h);
    norb::r_safe([&] {
      R_SetExternalPtrProtected(h, R_mkhashtab(HT_TYPE_ADDRESS, 0).cell);
      return R_NilValue;
    });
    // Set last, so the handle counts as live only when its table is in place.
    R_SetExternalPtrAddr(h, &st::g_live);
    UNPROTECT(1);
    return h;
  });
}

SEXP pool_store_put(SEXP table, SEXP keys, SEXP values) {
  return norb::boundary([&]() -> SEXP {
    st::check(table);
    const R_xlen_t n = st::keys_length(keys);
    if (TYPEOF(values) != VECSXP || XLENGTH(values) != n)
      throw RError("There must be one value for each key.");
    // All values are checked before the first is stored, so a NULL among them leaves the table
    // unchanged.
    for (R_xlen_t i = 0; i < n; ++i) {
      if (VECTOR_ELT(values, i) == R_NilValue) throw RError("An entry must not be NULL.");
    }
    for (R_xlen_t i = 0; i < n; ++i) st::put(table, st::key_at(keys, i), VECTOR_ELT(values, i));
    return R_NilValue;
  });
}

SEXP pool_store_get(SEXP table, SEXP keys, SEXP take) {
  return norb::boundary([&]() -> SEXP {
    st::check(table);
    const R_xlen_t n = st::keys_length(keys);
    const bool taking = Rf_asLogical(take) == TRUE;
    SEXP out = norb::r_safe([&] { return Rf_allocVector(VECSXP, n); });
    PROTECT(out);
    SEXP names = norb::r_safe([&] { return Rf_allocVector(STRSXP, n); });
    Rf_setAttrib(out, R_NamesSymbol, names);
    // Fetched again because setting the attribute may attach another vector than the one passed;
    // the keys must go into the one that out carries.
    names = Rf_getAttrib(out, R_NamesSymbol);
    for (R_xlen_t i = 0; i < n; ++i) {
      SEXP k = st::key_at(keys, i);
      // Storing the key before the lookup also keeps it from being collected. When taking, a
      // repeated key gives its value the first time and NULL after that.
      SET_STRING_ELT(names, i, k);
      SET_VECTOR_ELT(out, i, taking ? st::take(table, k) : st::get(table, k));
    }
    UNPROTECT(1);
    return out;
  });
}

SEXP pool_store_present(SEXP table, SEXP keys) {
  return norb::boundary([&]() -> SEXP {
    st::check(table);
    const R_xlen_t n = st::keys_length(keys);
    std::vector<R_xlen_t> at;
    for (R_xlen_t i = 0; i < n; ++i)
      if (st::get(table, st::key_at(keys, i)) != R_NilValue) at.push_back(i);
    // With every key present the caller's own vector is returned, without a copy. Otherwise the
    // result has the same type and order: for c(3L, 8L, 5L) without an entry for 8, at holds 0 and
    // 2, giving c(3L, 5L).
    if (static_cast<R_xlen_t>(at.size()) == n) return keys;
    return norb::r_safe([&] {
      SEXP out = PROTECT(Rf_allocVector(TYPEOF(keys), static_cast<R_xlen_t>(at.size())));
      for (std::size_t j = 0; j < at.size(); ++j) {
        const R_xlen_t i = at[j];
        const R_xlen_t o = static_cast<R_xlen_t>(j);
        if (TYPEOF(keys) == STRSXP) SET_STRING_ELT(out, o, STRING_ELT(keys, i));
        else if (TYPEOF(keys) == INTSXP) INTEGER(out)[o] = INTEGER(keys)[i];
        else REAL(out)[o] = REAL(keys)[i];
      }
      UNPROTECT(1);
      return out;
    });
  });
}

SEXP pool_store_drop(SEXP table, SEXP keys) {
  return norb::boundary([&]() -> SEXP {
    st::check(table);
    const R_xlen_t n = st::keys_length(keys);
    // The removed values are discarded, and keys without an entry are passed over.
    for (R_xlen_t i = 0; i < n; ++i) st::take(table, st::key_at(keys, i));
    return R_NilValue;
  });
}

SEXP pool_store_keys(SEXP table) {
  return norb::boundary([&]() -> SEXP {
    st::check(table);
    R_hashtab_type h = st::table_of(table);
    const int n = R_numhash(h);
    SEXP out = norb::r_safe([&] { return Rf_allocVector(STRSXP, n); });
    PROTECT(out);
    st::Gather g{out, 0};
    R_maphashC(h, st::gather, &g);
    std::vector<SEXP> keys;
    keys.reserve(static_cast<std::size_t>(n));
    for (R_xlen_t i = 0; i < g.n; ++i) keys.push_back(STRING_ELT(out, i));
    // The table yields its keys in an order that depends on addresses; sorting makes the result
    // independent of it.
    std::sort(keys.begin(), keys.end(), [](SEXP a, SEXP b) { return st::key_before(CHAR(a), CHAR(b)); });
    // Overwriting the slots while keys holds bare pointers is sound: the table still holds every
    // key, and nothing allocates here.
    for (std::size_t i = 0; i < keys.size(); ++i) SET_STRING_ELT(out, static_cast<R_xlen_t>(i), keys[i]);
    UNPROTECT(1);
    return out;
  });
}

SEXP pool_store_count(SEXP table) {
  return norb::boundary([&]() -> SEXP {
    st::check(table);
    return norb::integer(R_numhash(st::table_of(table)));
  });
}

}  // extern "C"
