// One asynchronous call (pool_submit): its task submitted in one routine,
// its result waited for and taken in by another, which stores what comes
// into the pool's tables itself (as .pool_stash does), so that nothing
// taken off the queue waits in R for a step an interrupt could cut short;
// the worker's side, which runs the call under calling handlers for its
// conditions; and the cache of the last function submitted, held through
// a weak reference.
#include "pool/call_routines.h"

#include <climits>
#include <cstring>
#include <string>

#include "binding/coerce.h"
#include "binding/handles.h"
#include "binding/plain.h"
#include "binding/serialize.h"
#include "platform/clock.h"
#include "pool/queue_access.h"
#include "pool/sessions.h"
#include "queue/QueueHandle.h"
#include "queue/queue_boundary.h"

#include <R_ext/libextern.h>
#include <Rversion.h>
extern "C" {
LibExtern Rboolean R_interrupts_suspended;
}

using norb::RError;
using queue::MessageHandle;
using queue::QueueHandle;

using pool::native;
using pool::queue_arg;

namespace {

std::string& call_scratch() {
  static std::string buffer;
  return buffer;
}

// How long a wait for a call's result polls before it blocks, in
// microseconds: a reply that comes within it is taken without a sleep and a
// wake-up. The round trip of a small call is some tens of microseconds.
constexpr long kCallSpinMicros = 50;

// Drops the binding of `sym` from table `tab` (where R lacks the means,
// binds it NULL: a dropped entry, which .store_compact removes).
void drop(SEXP tab, SEXP sym) {
#if R_VERSION >= R_Version(4, 2, 0)
  R_removeVarFromFrame(sym, tab);
#else
  Rf_defineVar(sym, R_NilValue, tab);
#endif
}

// A binding of `tab` that holds an entry (dropped entries are bound NULL).
bool present(SEXP tab, SEXP sym) {
  SEXP v = Rf_findVarInFrame3(tab, sym, TRUE);
  return v != R_UnboundValue && v != R_NilValue;
}

bool is_relay(SEXP v) {
  return TYPEOF(v) == VECSXP && Rf_inherits(v, "norbIPC_relay");
}

// list(ok = ok, <name> = value).
SEXP ok_pair(bool ok, const char* name, SEXP value) {
  PROTECT(value);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, Rf_ScalarLogical(ok ? TRUE : FALSE));
  SET_VECTOR_ELT(out, 1, value);
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("ok"));
  SET_STRING_ELT(names, 1, Rf_mkChar(name));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(3);
  return out;
}

SEXP list_get(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < XLENGTH(list); ++i)
    if (names != R_NilValue && std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0)
      return VECTOR_ELT(list, i);
  return R_NilValue;
}

// list(ok = FALSE, condition = simpleError(text)).
SEXP unreadable() {
  SEXP cond = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(cond, 0, Rf_mkString(
      "the result of the task could not be read in this session (see the error printed above)"));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("message"));
  SET_STRING_ELT(names, 1, Rf_mkChar("call"));
  Rf_setAttrib(cond, R_NamesSymbol, names);
  SEXP cls = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(cls, 0, Rf_mkChar("simpleError"));
  SET_STRING_ELT(cls, 1, Rf_mkChar("error"));
  SET_STRING_ELT(cls, 2, Rf_mkChar("condition"));
  Rf_classgets(cond, cls);
  SEXP out = ok_pair(false, "condition", cond);
  UNPROTECT(3);
  return out;
}

// The pool's tables, as pool_call_wait is given them.
struct Tables {
  SEXP store;
  SEXP relays;
  SEXP discard;
  SEXP pool;
};

// Stores result `v` of task `id` as .pool_stash does: a relayed object goes
// to the relays of its task (unless that task's results are discarded), a
// result to discard is dropped with its mark, any other goes to the store.
void stash(const Tables& t, int id, SEXP v) {
  char key[32];
  if (is_relay(v)) {
    SEXP task = list_get(v, "task");
    std::snprintf(key, sizeof key, "%d", Rf_asInteger(task));
    SEXP sym = Rf_install(key);
    if (present(t.discard, sym)) return;
    SEXP old = Rf_findVarInFrame3(t.relays, sym, TRUE);
    const R_xlen_t n = (old == R_UnboundValue || old == R_NilValue) ? 0 : XLENGTH(old);
    SEXP grown = PROTECT(Rf_allocVector(VECSXP, n + 1));
    for (R_xlen_t i = 0; i < n; ++i) SET_VECTOR_ELT(grown, i, VECTOR_ELT(old, i));
    SET_VECTOR_ELT(grown, n, list_get(v, "object"));
    Rf_defineVar(sym, grown, t.relays);
    UNPROTECT(1);
    return;
  }
  std::snprintf(key, sizeof key, "%d", id);
  SEXP sym = Rf_install(key);
  if (present(t.discard, sym)) {
    drop(t.discard, sym);
    return;
  }
  Rf_defineVar(sym, v, t.store);
}

// Interrupts wait for a scope (R takes a pending one at its next check
// once they are allowed again).
class Suspended {
 public:
  Suspended() noexcept : was_(R_interrupts_suspended) { R_interrupts_suspended = TRUE; }
  ~Suspended() { R_interrupts_suspended = was_; }
  Suspended(const Suspended&) = delete;
  Suspended& operator=(const Suspended&) = delete;

 private:
  Rboolean was_;
};

struct Decode {
  const char* bytes;
  std::size_t length;
  SEXP value;
};

void decode_body(void* data) {
  auto* d = static_cast<Decode*>(data);
  d->value = norb::unserialize_raw(d->bytes, d->length, norb::kPoolWire);
}

// Decodes and stores every result of `held`; interrupts wait meanwhile (an
// interrupt taken while decoding would fail a result). Gives how many.
std::size_t store_batch(QueueHandle::Batch& held, const Tables& t) {
  const std::size_t k = held.size();
  const Suspended quiet;
  for (std::size_t i = 0; i < k; ++i) {
    MessageHandle handle = held.handle(i);
    const int id = handle.get_id();
    const char* bytes = handle.get_data();
    Decode d{bytes, bytes == nullptr ? 0u : static_cast<std::size_t>(handle.get_length()),
             R_NilValue};
    const bool ok = R_ToplevelExec(decode_body, &d) == TRUE;
    norb::r_safe([&]() -> SEXP {
      SEXP v = PROTECT(ok ? d.value : unreadable());
      stash(t, id, v);
      UNPROTECT(1);
      return R_NilValue;
    });
    handle.drop_data();
  }
  if (k > 0) {
    norb::r_safe([&]() -> SEXP {
      SEXP sym = Rf_install("took");
      SEXP took = Rf_findVarInFrame3(t.pool, sym, TRUE);
      const double n = (TYPEOF(took) == REALSXP && XLENGTH(took) == 1) ? REAL(took)[0] : 0;
      Rf_defineVar(sym, Rf_ScalarReal(n + 1), t.pool);
      return R_NilValue;
    });
  }
  return k;
}

// Moves the entry of `sym` from the store into the handle's `entry` (its
// relayed objects, which no one takes, go); false when it has not come.
bool take_entry(const Tables& t, SEXP sym, SEXP handle) {
  SEXP e = Rf_findVarInFrame3(t.store, sym, TRUE);
  if (e == R_UnboundValue || e == R_NilValue) return false;
  norb::r_safe([&]() -> SEXP {
    PROTECT(e);
    Rf_defineVar(Rf_install("entry"), e, handle);
    // Removed, not bound NULL: calls taken at once never pass the
    // compaction of the tables (.pool_check_workers).
    drop(t.store, sym);
    if (present(t.relays, sym)) drop(t.relays, sym);
    UNPROTECT(1);
    return R_NilValue;
  });
  return true;
}

struct CallRun {
  SEXP call;
  SEXP value;
};

void run_body(void* data) {
  auto* c = static_cast<CallRun*>(data);
  c->value = Rf_eval(c->call, R_GlobalEnv);
}

}  // namespace

extern "C" {

SEXP pool_call_submit(SEXP queue, SEXP task, SEXP handle) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* h = queue_arg(queue);
    if (TYPEOF(handle) != ENVSXP) throw RError("The handle must be an environment.");
    native([&] { h->require_open(); });
    if (h->outstanding() == 0) norb::payloads_settled(h->name());
    std::string& buf = call_scratch();
    // A task of plain values (a call's arguments mostly are) is written
    // without the serializer.
    // A large task that finds no room in /dev/shm while others are out
    // waits as for a full queue.
    const bool room = norb::payload_into(task, buf, pool::payload_route(*h), true, h->outstanding() > 0);
    if (buf.size() > static_cast<std::size_t>(INT_MAX)) throw RError(queue_routines::kTooLongMsg);
    const int length = static_cast<int>(buf.size());
    QueueHandle::Batch held(*h);
    const bool added = room && native([&] { return held.add(buf.data(), length); });
    if (buf.capacity() > (16u << 20)) std::string().swap(buf);
    SEXP id = norb::r_safe([&] { return Rf_allocVector(INTSXP, added ? 1 : 0); });
    if (!added) return id;
    native([&] { held.submit(INTEGER(id)); });
    pool::posted(h->serial());  // wakes the workers of a named pool (sessions.h)
    // The id goes into the handle before anything can interrupt.
    norb::r_safe([&]() -> SEXP {
      char key[32];
      std::snprintf(key, sizeof key, "%d", INTEGER(id)[0]);
      Rf_defineVar(Rf_install("id"), id, handle);
      Rf_defineVar(Rf_install("key"), Rf_mkString(key), handle);
      return R_NilValue;
    });
    return id;
  });
}

SEXP pool_call_wait(SEXP queue, SEXP handle, SEXP seconds, SEXP tables) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* h = queue_arg(queue);
    if (TYPEOF(handle) != ENVSXP) throw RError("The handle must be an environment.");
    SEXP key = Rf_findVarInFrame3(handle, Rf_install("key"), TRUE);
    if (TYPEOF(key) != STRSXP || XLENGTH(key) != 1) throw RError("The handle has no task.");
    if (TYPEOF(tables) != VECSXP || XLENGTH(tables) != 4) throw RError("Four tables are needed.");
    const Tables t{VECTOR_ELT(tables, 0), VECTOR_ELT(tables, 1), VECTOR_ELT(tables, 2),
                   VECTOR_ELT(tables, 3)};
    for (SEXP e : {t.store, t.relays, t.discard, t.pool})
      if (TYPEOF(e) != ENVSXP) throw RError("The tables must be environments.");
    const double wait = norb::seconds_arg(seconds, "The time-out must be a number of seconds.",
                                          norb::Negative::taken);
    SEXP sym = norb::r_safe([&] { return Rf_installChar(STRING_ELT(key, 0)); });
    if (take_entry(t, sym, handle)) return norb::logical(true);
    const std::int64_t deadline = platform::monotonic_ns() + static_cast<std::int64_t>(wait * 1e9);
    bool spun = wait <= 0;
    for (;;) {
      QueueHandle::Batch held(*h);
      native([&] { h->take_results(0, held); });
      if (held.size() == 0 && !spun) {
        spun = true;
        platform::spin_until([&] {
          native([&] { h->take_results(0, held); });
          return held.size() > 0;
        }, kCallSpinMicros);
      }
      if (held.size() == 0) {
        const double left = static_cast<double>(deadline - platform::monotonic_ns()) / 1e9;
        if (left <= 0) return norb::logical(false);
        native([&] { h->take_results(left, held); });
      }
      store_batch(held, t);
      if (take_entry(t, sym, handle)) return norb::logical(true);
      if (platform::monotonic_ns() >= deadline) return norb::logical(false);
    }
  });
}

// The worker's side: `fun` applied to `args` (a list; language objects in
// it passed as they are) under `handlers` (a list of the calling handlers
// for warnings, messages and errors, which record them), in a top-level
// context of its own. Gives list(ok = TRUE, value =), or NULL when the
// call did not return (an error, taken by its handler; an interrupt).
SEXP pool_call_run(SEXP fun, SEXP args, SEXP handlers) {
  if (!Rf_isFunction(fun)) Rf_error("The call's function must be a function.");
  if (TYPEOF(args) != VECSXP && args != R_NilValue) Rf_error("The call's arguments must be a list.");
  if (TYPEOF(handlers) != VECSXP || XLENGTH(handlers) != 3) Rf_error("Three handlers are needed.");
  const R_xlen_t n = args == R_NilValue ? 0 : XLENGTH(args);
  SEXP names = args == R_NilValue ? R_NilValue : Rf_getAttrib(args, R_NamesSymbol);
  SEXP inner = PROTECT(Rf_allocList(static_cast<int>(n + 1)));
  SET_TYPEOF(inner, LANGSXP);
  SETCAR(inner, fun);
  SEXP cell = CDR(inner);
  SEXP quote = Rf_install("quote");
  for (R_xlen_t i = 0; i < n; ++i, cell = CDR(cell)) {
    SEXP v = VECTOR_ELT(args, i);
    const int type = TYPEOF(v);
    if (type == SYMSXP || type == LANGSXP || type == PROMSXP || type == DOTSXP) {
      SETCAR(cell, Rf_lang2(quote, v));
    } else {
      SETCAR(cell, v);
    }
    if (names != R_NilValue && CHAR(STRING_ELT(names, i))[0] != '\0')
      SET_TAG(cell, Rf_installChar(STRING_ELT(names, i)));
  }
  SEXP call = PROTECT(Rf_lang5(Rf_install("withCallingHandlers"), inner,
                               VECTOR_ELT(handlers, 0), VECTOR_ELT(handlers, 1),
                               VECTOR_ELT(handlers, 2)));
  SEXP tag = CDDR(call);
  SET_TAG(tag, Rf_install("warning"));
  SET_TAG(CDR(tag), Rf_install("message"));
  SET_TAG(CDDR(tag), Rf_install("error"));
  CallRun run{call, R_NilValue};
  const bool ok = R_ToplevelExec(run_body, &run) == TRUE;
  if (!ok) {
    UNPROTECT(2);
    return R_NilValue;
  }
  SEXP out = ok_pair(true, "value", run.value);
  UNPROTECT(2);
  return out;
}

// A call's handle: list(h) of class c("norbIPC_call", "norbIPC_async"),
// `h` an environment holding pool, f and task (made here: the handle is
// made for every call).
SEXP pool_call_handle(SEXP pool, SEXP f, SEXP task) {
  SEXP h = PROTECT(R_NewEnv(R_EmptyEnv, FALSE, 0));
  Rf_defineVar(Rf_install("pool"), pool, h);
  Rf_defineVar(Rf_install("f"), f, h);
  Rf_defineVar(Rf_install("task"), task, h);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 1));
  SET_VECTOR_ELT(out, 0, h);
  SEXP cls = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(cls, 0, Rf_mkChar("norbIPC_call"));
  SET_STRING_ELT(cls, 1, Rf_mkChar("norbIPC_async"));
  Rf_classgets(out, cls);
  UNPROTECT(3);
  return out;
}

// 1 when a worker holds the task `id`, 0 otherwise.
SEXP pool_call_state(SEXP queue, SEXP id) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* h = queue_arg(queue);
    const int wanted = norb::int_arg(id, 0, "The task id must be a number.");
    for (const QueueHandle::Holder& c : native([&] { return h->holders(); }))
      if (c.id == wanted) return norb::integer(1);
    return norb::integer(0);
  });
}

// The cache of the last function submitted: a weak reference whose key is
// the function's environment and whose value is list(f, ...): it keeps
// nothing alive that the function does not.
SEXP pool_call_cache(SEXP f, SEXP value) {
  if (TYPEOF(f) != CLOSXP) return R_NilValue;
  SEXP env = CLOENV(f);
  return R_MakeWeakRef(env, value, R_NilValue, FALSE);
}

// The cached value when `ref` holds the very function `f`, else NULL.
SEXP pool_call_cached(SEXP ref, SEXP f) {
  if (TYPEOF(ref) != WEAKREFSXP) return R_NilValue;
  SEXP v = R_WeakRefValue(ref);
  if (TYPEOF(v) != VECSXP || XLENGTH(v) < 1 || VECTOR_ELT(v, 0) != f) return R_NilValue;
  return v;
}

}  // extern "C"

// ---- The quick ways of the master: a call of the function last submitted
// (one without globals, whose environment the workers hold) made, queued
// and waited for in one routine each; anything else goes the R way
// (call.R), which gives the same results.

namespace {

SEXP env_get(SEXP env, const char* name) {
  SEXP v = Rf_findVarInFrame3(env, Rf_install(name), TRUE);
  return v == R_UnboundValue ? R_NilValue : v;
}

bool is_true(SEXP v) { return TYPEOF(v) == LGLSXP && XLENGTH(v) == 1 && LOGICAL(v)[0] == TRUE; }

double number(SEXP v) {
  if (TYPEOF(v) == INTSXP && XLENGTH(v) == 1) return INTEGER(v)[0];
  if (TYPEOF(v) == REALSXP && XLENGTH(v) == 1) return REAL(v)[0];
  return R_NaN;
}

// The tables of .call_tables, made once.
SEXP call_tables(SEXP pool) {
  SEXP tabs = env_get(pool, "call_tables");
  if (tabs != R_NilValue) return tabs;
  tabs = PROTECT(Rf_allocVector(VECSXP, 4));
  SET_VECTOR_ELT(tabs, 0, env_get(pool, "store"));
  SET_VECTOR_ELT(tabs, 1, env_get(pool, "relays"));
  SET_VECTOR_ELT(tabs, 2, env_get(pool, "discard"));
  SET_VECTOR_ELT(tabs, 3, pool);
  Rf_defineVar(Rf_install("call_tables"), tabs, pool);
  UNPROTECT(1);
  return tabs;
}

// The value of the handle's entry as list(value) when it came, succeeded
// and has nothing to show; NULL otherwise.
SEXP plain_value(SEXP h) {
  SEXP e = env_get(h, "entry");
  if (TYPEOF(e) != VECSXP || !is_true(list_get(e, "ok")) || list_get(e, "conds") != R_NilValue ||
      list_get(e, "out") != R_NilValue || is_true(list_get(e, "stale")))
    return R_NilValue;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 1));
  SET_VECTOR_ELT(out, 0, list_get(e, "value"));
  UNPROTECT(1);
  return out;
}

// Waits at most `seconds` for the call of handle environment `h`; its
// plain value (see plain_value) or NULL.
SEXP take_plain(SEXP h, SEXP seconds) {
  if (env_get(h, "entry") == R_NilValue) {
    if (is_true(env_get(h, "cancelled")) || env_get(h, "st") != R_NilValue) return R_NilValue;
    SEXP pool = env_get(h, "pool");
    if (TYPEOF(pool) != ENVSXP || !Rf_inherits(pool, "norbIPC_pool") ||
        is_true(env_get(pool, "stopped")) || env_get(h, "key") == R_NilValue)
      return R_NilValue;
    if (!is_true(pool_call_wait(env_get(pool, "q"), h, seconds, call_tables(pool)))) return R_NilValue;
  }
  return plain_value(h);
}

}  // namespace

extern "C" {

SEXP pool_call_quick(SEXP pool, SEXP f, SEXP args, SEXP wait) {
  if (TYPEOF(pool) != ENVSXP || !Rf_isFunction(f) || !Rf_inherits(pool, "norbIPC_pool") ||
      is_true(env_get(pool, "stopped")) ||
      !(number(env_get(pool, "lent_n")) < number(env_get(pool, "size"))))
    return R_NilValue;
  // A map (`wait` > 0) goes the R way while dropped asynchronous maps wait
  // to be ended (.map_pool).
  const double slice = Rf_asReal(wait);
  if (slice > 0 && env_get(pool, "amap_dropped") != R_NilValue) return R_NilValue;
  SEXP hit = pool_call_cached(env_get(pool, "call_ref"), f);
  if (hit == R_NilValue || XLENGTH(hit) < 3 || VECTOR_ELT(hit, 2) != R_NilValue) return R_NilValue;
  SEXP map = VECTOR_ELT(hit, 1);
  if (!R_compute_identical(map, env_get(pool, "env_map"), 16)) return R_NilValue;
  SEXP task = PROTECT(Rf_allocVector(VECSXP, 4));
  SET_VECTOR_ELT(task, 0, Rf_mkString("fcall"));
  SET_VECTOR_ELT(task, 1, map);
  SET_VECTOR_ELT(task, 2, args);
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
  const char* labels[] = {"kind", "map", "args", "seed"};
  for (int i = 0; i < 4; ++i) SET_STRING_ELT(names, i, Rf_mkChar(labels[i]));
  Rf_setAttrib(task, R_NamesSymbol, names);
  SEXP x = PROTECT(pool_call_handle(pool, f, task));
  SEXP h = VECTOR_ELT(x, 0);
  // Queued (or, when the queue is full, the handle without an id: the R
  // side queues it); then, with `wait`, the first slice of the wait.
  if (XLENGTH(pool_call_submit(env_get(pool, "q"), task, h)) == 1 && slice > 0) {
    SEXP v = take_plain(h, wait);
    if (v != R_NilValue) {
      UNPROTECT(3);
      return v;
    }
  }
  UNPROTECT(3);
  return x;
}

SEXP pool_call_take(SEXP x, SEXP seconds) {
  if (TYPEOF(x) != VECSXP || XLENGTH(x) != 1 || !Rf_inherits(x, "norbIPC_call")) return R_NilValue;
  SEXP h = VECTOR_ELT(x, 0);
  if (TYPEOF(h) != ENVSXP) return R_NilValue;
  return take_plain(h, seconds);
}

}  // extern "C"
