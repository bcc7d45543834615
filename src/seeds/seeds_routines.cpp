// The boundary of the seeds: .Random.seed vectors in and out of the
// generator's states.
#include "seeds/seeds_routines.h"

#include <cmath>
#include <cstdint>

#include "binding/errors.h"
#include "seeds/streams.h"

namespace {

// The six numbers of a .Random.seed after its kind code (R keeps them as
// signed integers).
seeds::State state_of(const int* seed) {
  seeds::State s{};
  for (int i = 0; i < 6; ++i) s[i] = static_cast<std::uint32_t>(seed[i + 1]);
  return s;
}

void put(const seeds::State& s, int kind, int* out) {
  out[0] = kind;
  for (int i = 0; i < 6; ++i) out[i + 1] = static_cast<int>(s[i]);
}

// A whole number in [low, 2^53], or -1.
double count_of(SEXP v, double low) {
  const double x = (Rf_isNumeric(v) && Rf_length(v) == 1) ? Rf_asReal(v) : NAN;
  return (x >= low && x <= 9007199254740992.0 && x == std::floor(x)) ? x : -1;
}

}  // namespace

extern "C" {

SEXP seeds_streams(SEXP seed, SEXP from, SEXP n) {
  return norb::boundary([&]() -> SEXP {
    if (TYPEOF(seed) != INTSXP || XLENGTH(seed) != 7)
      throw norb::RError("A L'Ecuyer-CMRG seed must be an integer vector of length 7.");
    const double first = count_of(from, 1);
    if (first < 0) throw norb::RError("The first element must be a whole number, 1 or more.");
    const double count = count_of(n, 0);
    if (count < 0 || count > R_XLEN_T_MAX) throw norb::RError("The number of seeds must be a whole number, 0 or more.");
    const int kind = INTEGER(seed)[0];
    const R_xlen_t total = static_cast<R_xlen_t>(count);
    seeds::State s = seeds::streams_ahead(seeds::next_substream(state_of(INTEGER(seed))),
                                          static_cast<std::uint64_t>(first) - 1u);
    return norb::r_safe([&] {
      SEXP out = PROTECT(Rf_allocVector(VECSXP, total));
      for (R_xlen_t i = 0; i < total; ++i) {
        SEXP v = Rf_allocVector(INTSXP, 7);
        SET_VECTOR_ELT(out, i, v);
        put(s, kind, INTEGER(v));
        if (i + 1 < total) s = seeds::next_stream(s);
      }
      UNPROTECT(1);
      return out;
    });
  });
}

}  // extern "C"
