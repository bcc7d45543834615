// The worker's side of a call (pool_submit, a one-element map) in the serve
// loop itself: a call task for the environment the worker holds runs here
// without the R handler. Its conditions are taken by the calling handlers
// of the worker (made once, see .worker_call_handlers), pushed for the call
// alone onto R's handler stack by the internal that withCallingHandlers
// uses, so that no closure frame is made per call and a handler of the
// call's own, pushed later, still sees them first. The output capture is
// looked at once per stream; R code runs only when something was signalled,
// printed or failed. Every other task (and a call this cannot take: one
// that carries its function, one for another environment, one of a named
// pool's worker) goes to the handler as before.
//
// Nothing here holds a C++ object with a destructor: what runs may longjmp
// (the serve loop runs it in a top-level context of its own).
#include "pool/call_routines.h"

#include <cstring>

#include "binding/r.h"

extern "C" {
SEXP pool_task_accept(SEXP grace);
SEXP pool_worker_done(SEXP task);
SEXP heap_watch_due();
}

namespace {

// What setup gave: the worker's state, the .worker environment, the three
// handlers' entries for the handler stack (a prepared call of the internal)
// and the R functions of the rarer paths. All preserved; nil when unset.
struct Fast {
  SEXP state = nullptr;
  SEXP worker = nullptr;
  SEXP push = nullptr;      // .Internal(.addCondHands(classes, handlers, globalenv, NULL, TRUE))
  SEXP failed = nullptr;    // .worker_fcall_failed
  SEXP take = nullptr;      // .worker_out_take
  SEXP collect = nullptr;   // .worker_collect
  SEXP flush = nullptr;     // .worker_out_flush
  SEXP held = nullptr;      // a list holding all of them (the one preserved object)
};

Fast& fast() {
  static Fast f;
  return f;
}

SEXP sym(const char* name) { return Rf_install(name); }

SEXP get(SEXP env, const char* name) {
  SEXP v = Rf_findVarInFrame3(env, sym(name), TRUE);
  return v == R_UnboundValue ? R_NilValue : v;
}

SEXP elt(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return R_NilValue;
  for (R_xlen_t i = 0; i < XLENGTH(list); ++i)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  return R_NilValue;
}

// The length of the bytes a raw output connection holds.
R_xlen_t written(SEXP con) {
  if (con == R_NilValue) return 0;
  SEXP call = PROTECT(Rf_lang2(sym(".Internal"), Rf_lang2(sym("rawConnectionValue"), con)));
  const R_xlen_t n = XLENGTH(Rf_eval(call, R_BaseEnv));
  UNPROTECT(1);
  return n;
}

int mark(SEXP worker, const char* name) {
  SEXP v = get(worker, name);
  return TYPEOF(v) == INTSXP && XLENGTH(v) == 1 ? INTEGER(v)[0]
         : (TYPEOF(v) == REALSXP && XLENGTH(v) == 1 ? static_cast<int>(REAL(v)[0]) : 0);
}

SEXP call0(SEXP fun) {
  SEXP call = PROTECT(Rf_lang1(fun));
  SEXP v = Rf_eval(call, R_GlobalEnv);
  UNPROTECT(1);
  return v;
}

// fun(args...) as a call; language objects among the arguments quoted.
SEXP make_call(SEXP fun, SEXP args) {
  const R_xlen_t n = TYPEOF(args) == VECSXP ? XLENGTH(args) : 0;
  SEXP names = n > 0 ? Rf_getAttrib(args, R_NamesSymbol) : R_NilValue;
  SEXP call = PROTECT(Rf_allocList(static_cast<int>(n + 1)));
  SET_TYPEOF(call, LANGSXP);
  SETCAR(call, fun);
  SEXP cell = CDR(call);
  for (R_xlen_t i = 0; i < n; ++i, cell = CDR(cell)) {
    SEXP v = VECTOR_ELT(args, i);
    const int type = TYPEOF(v);
    SETCAR(cell, (type == SYMSXP || type == LANGSXP || type == PROMSXP || type == DOTSXP)
                     ? Rf_lang2(sym("quote"), v) : v);
    if (names != R_NilValue && CHAR(STRING_ELT(names, i))[0] != '\0')
      SET_TAG(cell, Rf_installChar(STRING_ELT(names, i)));
  }
  UNPROTECT(1);
  return call;
}

struct Run {
  SEXP call;
  SEXP value;
};

void run_body(void* data) {
  auto* r = static_cast<Run*>(data);
  Rf_eval(fast().push, R_BaseEnv);  // popped when the top-level context ends
  r->value = Rf_eval(r->call, R_GlobalEnv);
}

SEXP named_list(SEXP v1, const char* n1, SEXP v2, const char* n2) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, v1);
  SET_VECTOR_ELT(out, 1, v2);
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar(n1));
  SET_STRING_ELT(names, 1, Rf_mkChar(n2));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(2);
  return out;
}

// `res` with `value` added under `name`.
SEXP add(SEXP res, const char* name, SEXP value) {
  PROTECT(value);
  const R_xlen_t n = XLENGTH(res);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n + 1));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, n + 1));
  SEXP old = Rf_getAttrib(res, R_NamesSymbol);
  for (R_xlen_t i = 0; i < n; ++i) {
    SET_VECTOR_ELT(out, i, VECTOR_ELT(res, i));
    SET_STRING_ELT(names, i, STRING_ELT(old, i));
  }
  SET_VECTOR_ELT(out, n, value);
  SET_STRING_ELT(names, n, Rf_mkChar(name));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(3);
  return out;
}

}  // namespace

namespace pool::call {

bool takes(SEXP task) {
  const Fast& f = fast();
  if (f.state == nullptr || TYPEOF(task) != VECSXP) return false;
  SEXP kind = elt(task, "kind");
  if (TYPEOF(kind) != STRSXP || XLENGTH(kind) != 1 || std::strcmp(CHAR(STRING_ELT(kind, 0)), "fcall") != 0)
    return false;
  if (elt(task, "fn") != R_NilValue) return false;
  if (get(f.state, "setup_error") != R_NilValue || get(f.state, "error") != R_NilValue) return false;
  SEXP env = get(f.state, "env");
  if (TYPEOF(env) != VECSXP || !Rf_isFunction(get(f.state, "fun"))) return false;
  return R_compute_identical(elt(env, "map"), elt(task, "map"), 16) == TRUE;
}

// As .worker_run_fcall gives it. Runs in a top-level context.
SEXP run(int id, SEXP task) {
  const Fast& f = fast();
  SEXP w = f.worker;
  Rf_defineVar(sym("task_id"), PROTECT(Rf_ScalarInteger(id)), w);
  UNPROTECT(1);
  pool_task_accept(get(w, "grace"));
  SEXP seed = elt(task, "seed");
  if (seed != R_NilValue) Rf_defineVar(sym(".Random.seed"), seed, R_GlobalEnv);
  Rf_defineVar(sym("call_conds"), R_NilValue, w);
  Rf_defineVar(sym("call_error"), R_NilValue, w);
  Run r{PROTECT(make_call(get(f.state, "fun"), elt(task, "args"))), R_NilValue};
  const bool ok = R_ToplevelExec(run_body, &r) == TRUE;
  SEXP res = PROTECT(ok ? named_list(Rf_ScalarLogical(TRUE), "ok", r.value, "value") : call0(f.failed));
  SEXP conds = get(w, "call_conds");
  if (conds != R_NilValue) {
    res = add(res, "conds", conds);
    UNPROTECT(1);
    PROTECT(res);
    Rf_defineVar(sym("call_conds"), R_NilValue, w);
  }
  if (written(get(w, "out")) != mark(w, "out_mark")) {
    SEXP out = PROTECT(call0(f.take));
    SEXP keep = elt(task, "stdout");
    if (!(TYPEOF(keep) == LGLSXP && XLENGTH(keep) == 1 && LOGICAL(keep)[0] == FALSE)) {
      res = add(res, "out", out);
      UNPROTECT(2);
      PROTECT(res);
    } else {
      UNPROTECT(1);
    }
  }
  Rf_defineVar(sym("task_id"), R_NilValue, w);
  if (LOGICAL(heap_watch_due())[0] == TRUE) call0(f.collect);
  if (written(get(w, "err")) != mark(w, "err_mark")) call0(f.flush);
  pool_worker_done(task);
  UNPROTECT(2);
  return res;
}

}  // namespace pool::call

extern "C" {

// Gives the worker's call path what it needs (state: the worker's state
// environment, or NULL to turn it off; worker: .worker; fns: list of the
// three handlers, .worker_fcall_failed, .worker_out_take, .worker_collect,
// .worker_out_flush).
SEXP pool_fcall_setup(SEXP state, SEXP worker, SEXP fns) {
  Fast& f = fast();
  if (state == R_NilValue) {
    if (f.held != nullptr) R_ReleaseObject(f.held);
    f = Fast{};
    return R_NilValue;
  }
  if (TYPEOF(state) != ENVSXP || TYPEOF(worker) != ENVSXP)
    Rf_error("The state and the worker must be environments.");
  if (TYPEOF(fns) != VECSXP || XLENGTH(fns) != 7) Rf_error("Seven functions are needed.");
  for (R_xlen_t i = 0; i < 7; ++i)
    if (!Rf_isFunction(VECTOR_ELT(fns, i))) Rf_error("Seven functions are needed.");
  SEXP handlers = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP classes = PROTECT(Rf_allocVector(STRSXP, 3));
  const char* names[] = {"warning", "message", "error"};
  for (int i = 0; i < 3; ++i) {
    SET_VECTOR_ELT(handlers, i, VECTOR_ELT(fns, i));
    SET_STRING_ELT(classes, i, Rf_mkChar(names[i]));
  }
  SEXP inner = PROTECT(Rf_lang6(sym(".addCondHands"), classes, handlers, R_GlobalEnv, R_NilValue,
                                Rf_ScalarLogical(TRUE)));
  SEXP push = PROTECT(Rf_lang2(sym(".Internal"), inner));
  SEXP held = PROTECT(Rf_allocVector(VECSXP, 4));
  SET_VECTOR_ELT(held, 0, state);
  SET_VECTOR_ELT(held, 1, worker);
  SET_VECTOR_ELT(held, 2, push);
  SET_VECTOR_ELT(held, 3, fns);
  R_PreserveObject(held);
  if (f.held != nullptr) R_ReleaseObject(f.held);
  f.held = held;
  f.state = state;
  f.worker = worker;
  f.push = push;
  f.failed = VECTOR_ELT(fns, 3);
  f.take = VECTOR_ELT(fns, 4);
  f.collect = VECTOR_ELT(fns, 5);
  f.flush = VECTOR_ELT(fns, 6);
  UNPROTECT(5);
  return R_NilValue;
}

}  // extern "C"
