// The chunk runner, the one loop over the elements of a chunk (in a pool
// worker and on a mirai daemon alike), in C: per element, the seed of its
// stream set, the element's deadline armed (a chunk with a time-out),
// `FUN(x[[i]], ...)` evaluated in the runner's environment, the value
// kept, the progress counter moved and (in short chunks) the heap watch
// looked at.
//
// The loop is an R object (a list, see Slot), so that it survives the
// jumps out of it: its R caller (.worker_run_chunk) runs it inside one
// tryCatch for errors (and, with a time-out, interrupts) and one
// withCallingHandlers for warnings and messages, both set up once per
// chunk; an element's error leaves pool_chunk_run, the caller hands the
// condition to pool_chunk_fail, which records the element as failed, and
// runs the loop on from the next element. The calling handlers read the
// position of the element running from `pos`, which the loop keeps up to
// date.
//
// An interrupt caught (time-out chunks only) is told apart by its cause
// (platform/task_signals.h): the element's deadline fails that element
// with the time-out error; an interrupt of no known cause fails it with
// the interrupted error; the master's interrupt ends the chunk (`ended`).
//
// Nothing here has a destructor: R errors, interrupts and the handlers'
// restarts longjmp through these frames, and everything they hold is an R
// object protected on R's stack or reachable from the loop object.
#include "binding/lists.h"
#include "heap/watch.h"
#include "platform/clock.h"
#include "platform/task_signals.h"
#include "pool/chunks.h"
#include "pool/status.h"
#include "seeds/streams.h"

#include <climits>
#include <cstring>

namespace {

// The elements of the loop object.
enum Slot {
  kEnv = 0,       // the runner's environment (FUN and the map's `...`)
  kX,             // the chunk: a list, or packed scalars
  kSeeds,         // NULL, one .Random.seed per element, or the runner's
                  // own copy of the seed of element `kSeedAt` (see seed_of)
  kValues,        // the values, by element
  kFailed,        // the positions of the failed elements (grown as needed)
  kFailedAt,      // the output marks where they failed
  kCounts,        // integer: see Count
  kReals,         // double: see Real
  kFunDots,       // (FUN, ...), or (FUN) without dots, heading every call
  kQuote,         // base's quote, for elements that are language
  kAtCall,        // .worker_out_at()
  kCollectCall,   // the collection run when the heap watch is due
  kTimeoutError,  // the condition of an element past its deadline
  kInterrupted,   // the condition of an element interrupted otherwise
  kPos,           // the caller's integer(1): the element running
  kSlots
};

enum Count { kNext = 0, kN, kNFailed, kEnded, kWatch, kStopFirst, kProgIndex, kProgGen, kSeedAt, kCounts_ };
enum Real { kTimeout = 0, kStarted, kReals_ };

bool self_evaluating(SEXP v) {
  const SEXPTYPE t = TYPEOF(v);
  return t != SYMSXP && t != LANGSXP && t != PROMSXP && t != DOTSXP && t != BCODESXP;
}

int* counts(SEXP loop) { return INTEGER(VECTOR_ELT(loop, kCounts)); }
double* reals(SEXP loop) { return REAL(VECTOR_ELT(loop, kReals)); }

void check_loop(SEXP loop) {
  if (TYPEOF(loop) != VECSXP || XLENGTH(loop) != kSlots) Rf_error("The chunk's loop must come from pool_chunk_new.");
}

// The .Random.seed of element i of a chunk that carries only its first
// element's seed: the stream of each element is the next stream of the one
// before it (as the master makes them, src/seeds/), stepped here from the
// last one made. The runner's copy never leaves it: each element gets a
// new vector, which R's generator may change as it likes.
SEXP seed_of(SEXP loop, R_xlen_t i) {
  SEXP own = VECTOR_ELT(loop, kSeeds);
  int* c = counts(loop);
  int* s = INTEGER(own);
  while (c[kSeedAt] < i) {
    seeds::State st{};
    for (int j = 0; j < 6; ++j) st[j] = static_cast<std::uint32_t>(s[j + 1]);
    st = seeds::next_stream(st);
    for (int j = 0; j < 6; ++j) s[j + 1] = static_cast<int>(st[j]);
    ++c[kSeedAt];
  }
  SEXP v = Rf_allocVector(INTSXP, 7);
  std::memcpy(INTEGER(v), s, 7 * sizeof(int));
  return v;
}

// Runs the elements from the next one on; an element's error (or
// interrupt) leaves from the middle, with the position of that element
// kept.
void run_elements(SEXP loop) {
  int* c = counts(loop);
  const double timeout = reals(loop)[kTimeout];
  SEXP env = VECTOR_ELT(loop, kEnv);
  SEXP x = VECTOR_ELT(loop, kX);
  SEXP seeds = VECTOR_ELT(loop, kSeeds);
  SEXP values = VECTOR_ELT(loop, kValues);
  SEXP fun = CAR(VECTOR_ELT(loop, kFunDots));
  SEXP dots = CDR(VECTOR_ELT(loop, kFunDots));
  SEXP quote_fn = VECTOR_ELT(loop, kQuote);
  int* pos = INTEGER(VECTOR_ELT(loop, kPos));
  const bool seeded = seeds != R_NilValue;
  const bool stepped = TYPEOF(seeds) == INTSXP;
  const bool count = c[kProgGen] > 0;
  const bool watch = c[kWatch] != 0;
  while (c[kNext] < c[kN]) {
    const R_xlen_t i = c[kNext];
    *pos = static_cast<int>(i + 1);
    if (stepped) {
      SEXP seed = PROTECT(seed_of(loop, i));
      Rf_defineVar(R_SeedsSymbol, seed, R_GlobalEnv);
      UNPROTECT(1);
    } else if (seeded) {
      Rf_defineVar(R_SeedsSymbol, VECTOR_ELT(seeds, i), R_GlobalEnv);
    }
    // An element that is language goes in quoted, as the value it is.
    SEXP xi = PROTECT(pool_chunks::scalar_at(x, i));
    SEXP arg = PROTECT(self_evaluating(xi) ? xi : Rf_lang2(quote_fn, xi));
    SEXP call = PROTECT(Rf_lcons(fun, Rf_cons(arg, dots)));
    if (timeout > 0) platform::task_deadline(timeout, static_cast<std::int32_t>(i + 1));
    SEXP v = Rf_eval(call, env);
    if (timeout > 0) platform::task_deadline(0, 0);
    if (v != R_NilValue) SET_VECTOR_ELT(values, i, v);
    UNPROTECT(3);
    c[kNext] = static_cast<int>(i + 1);
    if (count) pool::worker::element_done(c[kProgIndex], static_cast<std::uint32_t>(c[kProgGen]));
    if (watch && heap::process_watch().due()) Rf_eval(VECTOR_ELT(loop, kCollectCall), R_GlobalEnv);
  }
}

// About the bytes `v` takes as it travels: exact for atomic vectors, from
// up to 64 elements evenly spread for strings and lists (three levels
// deep). Shared vectors (ALTREP) travel as references.
double approx_bytes(SEXP v, int depth) {
  switch (TYPEOF(v)) {
    case LGLSXP: case INTSXP: case REALSXP: case CPLXSXP: case RAWSXP: case STRSXP: case VECSXP:
      break;
    default:
      return 64;  // NULL, a function, an environment, ...
  }
  if (ALTREP(v)) return 64;
  const R_xlen_t n = XLENGTH(v);
  switch (TYPEOF(v)) {
    case LGLSXP: case INTSXP: return 4.0 * n;
    case REALSXP: return 8.0 * n;
    case CPLXSXP: return 16.0 * n;
    case RAWSXP: return static_cast<double>(n);
    case STRSXP: case VECSXP: {
      if (n == 0) return 8;
      if (depth >= 3) return 8.0 * n;
      const R_xlen_t step = n <= 64 ? 1 : n / 64;
      double sum = 0;
      R_xlen_t seen = 0;
      for (R_xlen_t i = 0; i < n; i += step, ++seen) {
        SEXP e = TYPEOF(v) == STRSXP ? STRING_ELT(v, i) : VECTOR_ELT(v, i);
        sum += TYPEOF(v) == STRSXP ? 8.0 + (e == NA_STRING ? 0 : LENGTH(e)) : 16.0 + approx_bytes(e, depth + 1);
      }
      return sum / static_cast<double>(seen) * static_cast<double>(n);
    }
    default: return 64;
  }
}

bool more(SEXP loop) {
  const int* c = counts(loop);
  return c[kNext] < c[kN] && c[kEnded] == 0 && !(c[kStopFirst] != 0 && c[kNFailed] > 0);
}

using norb::grown;
using norb::list_get;

}  // namespace

extern "C" {

// The loop over the chunk `x` (a list, or packed scalars): `FUN(x[[i]],
// ...)` in `env` (the runner's environment, which holds FUN and the map's
// `...`). `seeds`: NULL or a list of one .Random.seed per element.
// `control`: list(stop = first error ends the chunk, prog = the progress
// counter or NULL, watch = look at the heap watch between elements,
// collect = the collection to run when it is due, at = the function giving
// the output mark, dots = whether the runner has `...`, timeout = NULL or
// the seconds each element may take, with timeout_error and interrupted
// the conditions of its failures).
// `pos` (a private integer(1)) holds the running element's position.
SEXP pool_chunk_new(SEXP env, SEXP x, SEXP seeds, SEXP control, SEXP pos) {
  if (TYPEOF(env) != ENVSXP) Rf_error("The runner's environment must be an environment.");
  const SEXPTYPE t = TYPEOF(x);
  if (t != VECSXP && t != EXPRSXP && t != LGLSXP && t != INTSXP && t != REALSXP &&
      t != CPLXSXP && t != STRSXP && t != RAWSXP)
    Rf_error("The chunk must be a vector.");
  const R_xlen_t n = XLENGTH(x);
  if (n > INT_MAX) Rf_error("The chunk is too long.");
  const bool first_seed = TYPEOF(seeds) == INTSXP && XLENGTH(seeds) == 7;
  if (seeds != R_NilValue && !first_seed && (TYPEOF(seeds) != VECSXP || XLENGTH(seeds) != n))
    Rf_error("The seeds must be one per element, or the first element's L'Ecuyer-CMRG seed.");
  if (TYPEOF(control) != VECSXP || Rf_getAttrib(control, R_NamesSymbol) == R_NilValue)
    Rf_error("The control must be a named list.");
  if (TYPEOF(pos) != INTSXP || XLENGTH(pos) != 1) Rf_error("The position must be one integer.");
  SEXP prog = list_get(control, "prog");
  SEXP collect = list_get(control, "collect");
  SEXP at = list_get(control, "at");
  if (!Rf_isFunction(collect) || !Rf_isFunction(at)) Rf_error("The control's functions are missing.");
  SEXP timeout = list_get(control, "timeout");
  const double seconds = timeout == R_NilValue ? 0 : Rf_asReal(timeout);
  if (timeout != R_NilValue && !(seconds > 0)) Rf_error("The time-out must be a positive number.");

  SEXP loop = PROTECT(Rf_allocVector(VECSXP, kSlots));
  SET_VECTOR_ELT(loop, kEnv, env);
  SET_VECTOR_ELT(loop, kX, x);
  SET_VECTOR_ELT(loop, kSeeds, first_seed ? Rf_duplicate(seeds) : seeds);
  SET_VECTOR_ELT(loop, kValues, Rf_allocVector(VECSXP, n));
  SET_VECTOR_ELT(loop, kFailed, Rf_allocVector(INTSXP, 0));
  SET_VECTOR_ELT(loop, kFailedAt, Rf_allocVector(INTSXP, 0));
  SEXP cs = Rf_allocVector(INTSXP, kCounts_);
  SET_VECTOR_ELT(loop, kCounts, cs);
  int* c = INTEGER(cs);
  const bool count = TYPEOF(prog) == INTSXP && XLENGTH(prog) == 2 && INTEGER(prog)[1] > 0;
  c[kNext] = 0;
  c[kN] = static_cast<int>(n);
  c[kNFailed] = 0;
  c[kEnded] = 0;
  c[kWatch] = Rf_asLogical(list_get(control, "watch")) == TRUE ? 1 : 0;
  c[kStopFirst] = Rf_asLogical(list_get(control, "stop")) == TRUE ? 1 : 0;
  c[kProgIndex] = count ? INTEGER(prog)[0] : 0;
  c[kProgGen] = count ? INTEGER(prog)[1] : 0;
  c[kSeedAt] = 0;
  SEXP rs = Rf_allocVector(REALSXP, kReals_);
  SET_VECTOR_ELT(loop, kReals, rs);
  REAL(rs)[kTimeout] = seconds;
  REAL(rs)[kStarted] = static_cast<double>(platform::monotonic_ns());
  // A map without `...` calls FUN(x[[i]]): the dots of every call cost.
  const bool no_dots = Rf_asLogical(list_get(control, "dots")) != TRUE;
  SET_VECTOR_ELT(loop, kFunDots,
                 Rf_cons(Rf_install("FUN"), no_dots ? R_NilValue : Rf_cons(R_DotsSymbol, R_NilValue)));
  SET_VECTOR_ELT(loop, kQuote, Rf_eval(Rf_install("quote"), R_BaseEnv));
  SET_VECTOR_ELT(loop, kAtCall, Rf_lang1(at));
  SET_VECTOR_ELT(loop, kCollectCall, Rf_lang1(collect));
  SET_VECTOR_ELT(loop, kTimeoutError, list_get(control, "timeout_error"));
  SET_VECTOR_ELT(loop, kInterrupted, list_get(control, "interrupted"));
  SET_VECTOR_ELT(loop, kPos, pos);
  UNPROTECT(1);
  return loop;
}

// Runs the loop on; FALSE once it is over (TRUE never comes back: an
// element's error leaves through its caller's tryCatch).
SEXP pool_chunk_run(SEXP loop) {
  check_loop(loop);
  run_elements(loop);
  return Rf_ScalarLogical(FALSE);
}

// The element running failed with `cond` (an error, or an interrupt: see
// above): its condition is its value, its position and the output mark are
// recorded. TRUE when the loop goes on.
SEXP pool_chunk_fail(SEXP loop, SEXP cond) {
  check_loop(loop);
  int* c = counts(loop);
  const double timeout = reals(loop)[kTimeout];
  const R_xlen_t i = c[kNext];
  if (i >= c[kN]) return Rf_ScalarLogical(FALSE);
  // The cause is read before the deadline is disarmed (which forgets a
  // time-out not yet taken).
  const int cause = Rf_inherits(cond, "interrupt") ? platform::task_interrupt_cause(true) : -1;
  if (timeout > 0) platform::task_deadline(0, 0);
  if (cause >= 0) {
    if (cause != 0 && cause != platform::kTaskTimedOut) {
      c[kEnded] = 1;
      return Rf_ScalarLogical(FALSE);
    }
    cond = VECTOR_ELT(loop, cause == platform::kTaskTimedOut ? kTimeoutError : kInterrupted);
  }
  SET_VECTOR_ELT(VECTOR_ELT(loop, kValues), i, cond);
  SEXP at = PROTECT(Rf_eval(VECTOR_ELT(loop, kAtCall), R_GlobalEnv));
  const int mark = Rf_asInteger(at);
  UNPROTECT(1);
  const int k = c[kNFailed];
  SET_VECTOR_ELT(loop, kFailed, grown(VECTOR_ELT(loop, kFailed), k + 1));
  SET_VECTOR_ELT(loop, kFailedAt, grown(VECTOR_ELT(loop, kFailedAt), k + 1));
  INTEGER(VECTOR_ELT(loop, kFailed))[k] = static_cast<int>(i + 1);
  INTEGER(VECTOR_ELT(loop, kFailedAt))[k] = mark;
  c[kNFailed] = k + 1;
  c[kNext] = static_cast<int>(i + 1);
  return Rf_ScalarLogical(more(loop) ? TRUE : FALSE);
}

// The loop's result: list(values, failed, failed_at, ended, secs, bytes);
// the values are packed (see pool_map_pack) when every element gave a
// plain scalar of one type; `ended`: the master interrupted the chunk;
// `secs`: the seconds the elements took; `bytes`: about the bytes of a
// value as it travels (see approx_bytes).
SEXP pool_chunk_result(SEXP loop) {
  check_loop(loop);
  const int* c = counts(loop);
  const double taken = (static_cast<double>(platform::monotonic_ns()) - reals(loop)[kStarted]) * 1e-9;
  SEXP values = VECTOR_ELT(loop, kValues);
  const double bytes = XLENGTH(values) == 0 ? 0 : approx_bytes(values, 0) / static_cast<double>(XLENGTH(values));
  if (c[kNFailed] == 0) {
    SEXP packed = pool_map_pack(values, R_NilValue);
    if (packed != R_NilValue) values = packed;
  }
  PROTECT(values);
  SEXP out = PROTECT(norb::named_list({"values", "failed", "failed_at", "ended", "secs", "bytes"}));
  SET_VECTOR_ELT(out, 0, values);
  SET_VECTOR_ELT(out, 1, Rf_lengthgets(VECTOR_ELT(loop, kFailed), c[kNFailed]));
  SET_VECTOR_ELT(out, 2, Rf_lengthgets(VECTOR_ELT(loop, kFailedAt), c[kNFailed]));
  SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(c[kEnded] != 0 ? TRUE : FALSE));
  SET_VECTOR_ELT(out, 4, Rf_ScalarReal(taken));
  SET_VECTOR_ELT(out, 5, Rf_ScalarReal(bytes));
  UNPROTECT(2);
  return out;
}

}  // extern "C"
