// The chunk runner, the one loop over the elements of a chunk (in a pool
// worker and on a mirai daemon alike), in C: per element, the seed of its
// stream set, the element's deadline armed (a chunk with a time-out),
// `FUN(x[[i]], ...)` evaluated in the runner's environment, the value
// kept, the progress counter moved and (in short chunks) the heap watch
// looked at. The loop runs inside one R_tryCatch (errors; interrupts too
// when the chunk has a time-out), started again after each failing element
// (R's tryCatch is the cost of a few closure calls, paid once per chunk and
// per error, not per element). The calling handlers of warnings and
// messages are the R caller's, around the whole loop; they read the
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
// object protected on R's stack or reachable from the result list.
#include "binding/lists.h"
#include "heap/watch.h"
#include "platform/clock.h"
#include "platform/task_signals.h"
#include "pool/chunks.h"
#include "pool/status.h"

#include <climits>
#include <cstring>

namespace {

// The loop's state. `acc` (protected by the routine) holds the values, the
// positions of the failed elements and the output marks where they failed.
struct Loop {
  SEXP env;
  SEXP x;
  SEXP seeds;
  SEXP fun_dots;   // (FUN, ...), or (FUN) without dots, heading every call
  SEXP quote_fn;   // base's quote, for elements that are language
  SEXP at_call;    // .worker_out_at()
  SEXP collect_call;
  SEXP acc;
  SEXP timeout_error;   // the condition of an element past its deadline
  SEXP interrupted;     // the condition of an element interrupted otherwise
  double timeout;       // seconds per element; 0: none
  bool ended;           // the master interrupted the chunk
  int* pos;
  R_xlen_t i;
  R_xlen_t n;
  int nfailed;
  bool watch;
  bool count;
  int prog_index;
  int prog_gen;
};

enum { kValues = 0, kFailed = 1, kFailedAt = 2 };

bool self_evaluating(SEXP v) {
  const SEXPTYPE t = TYPEOF(v);
  return t != SYMSXP && t != LANGSXP && t != PROMSXP && t != DOTSXP && t != BCODESXP;
}

void run_elements(void* data) {
  Loop* s = static_cast<Loop*>(data);
  SEXP values = VECTOR_ELT(s->acc, kValues);
  SEXP fun = CAR(s->fun_dots);
  SEXP dots = CDR(s->fun_dots);
  const bool seeded = s->seeds != R_NilValue;
  for (; s->i < s->n; ) {
    const R_xlen_t i = s->i;
    *s->pos = static_cast<int>(i + 1);
    if (seeded) Rf_defineVar(R_SeedsSymbol, VECTOR_ELT(s->seeds, i), R_GlobalEnv);
    // An element that is language goes in quoted, as the value it is.
    SEXP xi = PROTECT(pool_chunks::scalar_at(s->x, i));
    SEXP arg = PROTECT(self_evaluating(xi) ? xi : Rf_lang2(s->quote_fn, xi));
    SEXP call = PROTECT(Rf_lcons(fun, Rf_cons(arg, dots)));
    if (s->timeout > 0) platform::task_deadline(s->timeout, static_cast<std::int32_t>(i + 1));
    SEXP v = Rf_eval(call, s->env);
    if (s->timeout > 0) platform::task_deadline(0, 0);
    if (v != R_NilValue) SET_VECTOR_ELT(values, i, v);
    UNPROTECT(3);
    s->i = i + 1;
    if (s->count) pool::worker::element_done(s->prog_index, static_cast<std::uint32_t>(s->prog_gen));
    if (s->watch && heap::process_watch().due()) Rf_eval(s->collect_call, R_GlobalEnv);
  }
}

using norb::grown;

// An element failed: its condition is its value, its position and the
// output mark are recorded, and the loop goes on after it. An interrupt
// (see above) fails it with the time-out or interrupted error, or ends the
// chunk.
SEXP element_failed(SEXP cond, void* data) {
  Loop* s = static_cast<Loop*>(data);
  const R_xlen_t i = s->i;
  // The cause is read before the deadline is disarmed (which forgets a
  // time-out not yet taken).
  const int cause = Rf_inherits(cond, "interrupt") ? platform::task_interrupt_cause(true) : -1;
  if (s->timeout > 0) platform::task_deadline(0, 0);
  if (cause >= 0) {
    if (cause != 0 && cause != platform::kTaskTimedOut) {
      s->ended = true;
      return R_NilValue;
    }
    cond = cause == platform::kTaskTimedOut ? s->timeout_error : s->interrupted;
  }
  SET_VECTOR_ELT(VECTOR_ELT(s->acc, kValues), i, cond);
  SEXP at = PROTECT(Rf_eval(s->at_call, R_GlobalEnv));
  const int mark = Rf_asInteger(at);
  UNPROTECT(1);
  const int k = s->nfailed;
  SET_VECTOR_ELT(s->acc, kFailed, grown(VECTOR_ELT(s->acc, kFailed), k + 1));
  SET_VECTOR_ELT(s->acc, kFailedAt, grown(VECTOR_ELT(s->acc, kFailedAt), k + 1));
  INTEGER(VECTOR_ELT(s->acc, kFailed))[k] = static_cast<int>(i + 1);
  INTEGER(VECTOR_ELT(s->acc, kFailedAt))[k] = mark;
  s->nfailed = k + 1;
  s->i = i + 1;
  return R_NilValue;
}

SEXP run_body(void* d) {
  run_elements(d);
  return R_NilValue;
}

using norb::list_get;

}  // namespace

extern "C" {

// Runs the elements of the chunk `x` (a list, or packed scalars) as
// `FUN(x[[i]], ...)` in `env` (the runner's environment, which holds FUN
// and the map's `...`). `seeds`: NULL or a list of one .Random.seed per
// element. `control`: list(stop = first error ends the chunk, prog = the
// progress counter or NULL, watch = look at the heap watch between
// elements, collect = the collection to run when it is due, at = the
// function giving the output mark, timeout = NULL or the seconds each
// element may take, with timeout_error and interrupted the conditions of
// its failures). `pos` (a private integer(1)) holds the running element's
// position. Gives list(values, failed, failed_at, ended, secs); the values
// are packed (see pool_map_pack) when every element gave a plain scalar of
// one type; `ended`: the master interrupted the chunk; `secs`: the seconds
// the elements took.
SEXP pool_chunk_loop(SEXP env, SEXP x, SEXP seeds, SEXP control, SEXP pos) {
  if (TYPEOF(env) != ENVSXP) Rf_error("The runner's environment must be an environment.");
  const SEXPTYPE t = TYPEOF(x);
  if (t != VECSXP && t != EXPRSXP && t != LGLSXP && t != INTSXP && t != REALSXP &&
      t != CPLXSXP && t != STRSXP && t != RAWSXP)
    Rf_error("The chunk must be a vector.");
  const R_xlen_t n = XLENGTH(x);
  if (n > INT_MAX) Rf_error("The chunk is too long.");
  if (seeds != R_NilValue && (TYPEOF(seeds) != VECSXP || XLENGTH(seeds) != n))
    Rf_error("There must be one seed for each element.");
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

  Loop s;
  s.env = env;
  s.x = x;
  s.seeds = seeds;
  s.pos = INTEGER(pos);
  s.i = 0;
  s.n = n;
  s.nfailed = 0;
  s.timeout = seconds;
  s.timeout_error = list_get(control, "timeout_error");
  s.interrupted = list_get(control, "interrupted");
  s.ended = false;
  s.watch = Rf_asLogical(list_get(control, "watch")) == TRUE;
  s.count = TYPEOF(prog) == INTSXP && XLENGTH(prog) == 2 && INTEGER(prog)[1] > 0;
  s.prog_index = s.count ? INTEGER(prog)[0] : 0;
  s.prog_gen = s.count ? INTEGER(prog)[1] : 0;
  const bool stop_first = Rf_asLogical(list_get(control, "stop")) == TRUE;

  s.acc = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(s.acc, kValues, Rf_allocVector(VECSXP, n));
  SET_VECTOR_ELT(s.acc, kFailed, Rf_allocVector(INTSXP, 0));
  SET_VECTOR_ELT(s.acc, kFailedAt, Rf_allocVector(INTSXP, 0));
  // A map without `...` calls FUN(x[[i]]): the dots of every call cost.
  const bool no_dots = Rf_findVarInFrame(env, R_DotsSymbol) == R_MissingArg;
  s.fun_dots = PROTECT(Rf_cons(Rf_install("FUN"), no_dots ? R_NilValue : Rf_cons(R_DotsSymbol, R_NilValue)));
  s.quote_fn = PROTECT(Rf_eval(Rf_install("quote"), R_BaseEnv));
  s.at_call = PROTECT(Rf_lang1(at));
  s.collect_call = PROTECT(Rf_lang1(collect));

  // What the loop catches: errors; interrupts too with a time-out.
  SEXP conds = PROTECT(Rf_allocVector(STRSXP, seconds > 0 ? 2 : 1));
  SET_STRING_ELT(conds, 0, Rf_mkChar("error"));
  if (seconds > 0) SET_STRING_ELT(conds, 1, Rf_mkChar("interrupt"));
  const std::int64_t started = platform::monotonic_ns();
  while (s.i < s.n && !s.ended) {
    R_tryCatch(run_body, &s, conds, element_failed, &s, nullptr, nullptr);
    if (stop_first && s.nfailed > 0) break;
  }

  SEXP values = VECTOR_ELT(s.acc, kValues);
  if (s.nfailed == 0) {
    SEXP packed = pool_map_pack(values, R_NilValue);
    if (packed != R_NilValue) values = packed;
  }
  PROTECT(values);
  const double seconds_taken = static_cast<double>(platform::monotonic_ns() - started) * 1e-9;
  SEXP out = PROTECT(norb::named_list({"values", "failed", "failed_at", "ended", "secs"}));
  SET_VECTOR_ELT(out, 0, values);
  SET_VECTOR_ELT(out, 1, Rf_lengthgets(VECTOR_ELT(s.acc, kFailed), s.nfailed));
  SET_VECTOR_ELT(out, 2, Rf_lengthgets(VECTOR_ELT(s.acc, kFailedAt), s.nfailed));
  SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(s.ended ? TRUE : FALSE));
  SET_VECTOR_ELT(out, 4, Rf_ScalarReal(seconds_taken));
  UNPROTECT(8);
  return out;
}

}  // extern "C"
