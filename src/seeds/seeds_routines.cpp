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

}  // namespace

extern "C" {

SEXP seeds_streams(SEXP seed, SEXP n) {
  return norb::boundary([&]() -> SEXP {
    if (TYPEOF(seed) != INTSXP || XLENGTH(seed) != 7)
      throw norb::RError("A L'Ecuyer-CMRG seed must be an integer vector of length 7.");
    const double count = (Rf_isNumeric(n) && Rf_length(n) == 1) ? Rf_asReal(n) : NAN;
    if (!(count >= 0 && count <= 1e15) || count != std::floor(count))
      throw norb::RError("The number of seeds must be a whole number, 0 or more.");
    const int kind = INTEGER(seed)[0];
    const R_xlen_t total = static_cast<R_xlen_t>(count);
    seeds::State s = seeds::next_substream(state_of(INTEGER(seed)));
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
