// One call (pool_submit, futures, a cluster's node, a one-element map):
// its task queued in one routine; its result waited for and taken in by
// another, which stores every result that comes into the pool's store (its
// tables of results, relayed objects and results to discard, see
// store_routines.h), so that nothing taken off the queue waits in R for a
// step an interrupt could cut short; and the worker's runner, which applies
// the call's function to its arguments through the R closure that holds
// the worker's calling handlers (worker_call.R).
#include "pool/call_routines.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "binding/coerce.h"
#include "binding/handles.h"
#include "binding/plain.h"
#include "binding/serialize.h"
#include "platform/clock.h"
#include "platform/task_signals.h"
#include "pool/node_inbox_routines.h"
#include "pool/queue_access.h"
#include "pool/sessions.h"
#include "pool/store_routines.h"
#include "queue/QueueHandle.h"
#include "queue/queue_boundary.h"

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

SEXP list_get(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return R_NilValue;
  for (R_xlen_t i = 0; i < XLENGTH(list); ++i)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  return R_NilValue;
}

bool is_relay(SEXP v) {
  return TYPEOF(v) == VECSXP && Rf_inherits(v, "norbIPC_relay");
}

SEXP named2(SEXP a, const char* na, SEXP b, const char* nb) {
  PROTECT(a);
  PROTECT(b);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, a);
  SET_VECTOR_ELT(out, 1, b);
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar(na));
  SET_STRING_ELT(names, 1, Rf_mkChar(nb));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(4);
  return out;
}

// list(ok = FALSE, condition = simpleError(text)).
SEXP unreadable() {
  SEXP cond = PROTECT(named2(Rf_mkString("the result of the task could not be read in this session "
                                         "(see the error printed above)"),
                             "message", R_NilValue, "call"));
  SEXP cls = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(cls, 0, Rf_mkChar("simpleError"));
  SET_STRING_ELT(cls, 1, Rf_mkChar("error"));
  SET_STRING_ELT(cls, 2, Rf_mkChar("condition"));
  Rf_classgets(cond, cls);
  SEXP out = named2(Rf_ScalarLogical(FALSE), "ok", cond, "condition");
  UNPROTECT(2);
  return out;
}

// The store's tables a wait is given: list(results, relays, discard).
struct Tables {
  SEXP results;
  SEXP relays;
  SEXP discard;
};

Tables tables_arg(SEXP tables) {
  if (TYPEOF(tables) != VECSXP || XLENGTH(tables) != 3) throw RError("Three tables are needed.");
  const Tables t{VECTOR_ELT(tables, 0), VECTOR_ELT(tables, 1), VECTOR_ELT(tables, 2)};
  for (SEXP x : {t.results, t.relays, t.discard}) pool::store::check(x);
  return t;
}

// Stores result `v` of task `id`: a relayed object goes to the relays of
// its task (unless that task's results are discarded), a result to discard
// is dropped with its mark, any other goes to the results (a node's reply
// under its request's id, which `id` then holds). True for the
// last.
bool stash(const Tables& t, int& id, SEXP v) {
  namespace st = pool::store;
  // A node's reply (a call that came through its inbox, node_inbox.h) is
  // that call's result.
  if (pool::is_node_reply(v)) {
    id = Rf_asInteger(VECTOR_ELT(v, 0));
    v = VECTOR_ELT(v, 1);
  }
  if (is_relay(v)) {
    const int task = Rf_asInteger(list_get(v, "task"));
    SEXP key = PROTECT(norb::r_safe([&] { return st::int_key(task); }));
    if (st::get(t.discard, key) != R_NilValue) {
      UNPROTECT(1);
      return false;
    }
    SEXP old = st::get(t.relays, key);
    const R_xlen_t n = old == R_NilValue ? 0 : XLENGTH(old);
    SEXP grown = PROTECT(norb::r_safe([&] {
      SEXP g = PROTECT(Rf_allocVector(VECSXP, n + 1));
      for (R_xlen_t i = 0; i < n; ++i) SET_VECTOR_ELT(g, i, VECTOR_ELT(old, i));
      SET_VECTOR_ELT(g, n, list_get(v, "object"));
      UNPROTECT(1);
      return g;
    }));
    st::put(t.relays, key, grown);
    UNPROTECT(2);
    return false;
  }
  SEXP key = PROTECT(norb::r_safe([&] { return st::int_key(id); }));
  const bool kept = st::take(t.discard, key) == R_NilValue;
  if (kept) st::put(t.results, key, v);
  UNPROTECT(1);
  return kept;
}

struct Decode {
  const char* bytes;
  std::size_t length;
  SEXP value;
};

void decode_body(void* data) {
  auto* d = static_cast<Decode*>(data);
  d->value = norb::unserialize_raw(d->bytes, d->length, norb::kPoolWire);
}

// Decodes and stores every result of `held`, pushing the ids of the
// results stored onto `stored`. A payload is decoded in a top-level context
// of its own; one that fails is decoded once more: when that succeeds, the
// first failure was an interrupt, which is raised again once all is stored
// (R takes it at its next check), so that no result is lost to it.
void store_batch(QueueHandle::Batch& held, const Tables& t, std::vector<int>& stored) {
  bool interrupted = false;
  for (std::size_t i = 0; i < held.size(); ++i) {
    MessageHandle handle = held.handle(i);
    int id = handle.get_id();
    const char* bytes = handle.get_data();
    Decode d{bytes, bytes == nullptr ? 0u : static_cast<std::size_t>(handle.get_length()), R_NilValue};
    bool ok = R_ToplevelExec(decode_body, &d) == TRUE;
    if (!ok) {
      ok = R_ToplevelExec(decode_body, &d) == TRUE;
      if (ok) interrupted = true;
    }
    SEXP v = PROTECT(ok ? d.value : norb::r_safe([] { return unreadable(); }));
    if (stash(t, id, v)) stored.push_back(id);
    UNPROTECT(1);
    handle.drop_data();
  }
  if (interrupted) platform::raise_interrupt();
}

// Takes every result that came, storing them; waits (after a short spin)
// at most `wait` seconds until `done()` holds. Gives how many batches were
// taken.
template <class Done>
int take_until(QueueHandle* h, const Tables& t, double wait, std::vector<int>& stored, Done&& done) {
  const std::int64_t deadline = platform::monotonic_ns() + static_cast<std::int64_t>(wait * 1e9);
  bool spun = wait <= 0;
  int took = 0;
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
      if (left <= 0) return took;
      native([&] { h->take_results(left, held); });
      if (held.size() == 0) return took;
    }
    ++took;
    store_batch(held, t, stored);
    if (done() || platform::monotonic_ns() >= deadline) return took;
  }
}

SEXP int_vector(const std::vector<int>& v) {
  return norb::r_safe([&] {
    SEXP out = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(v.size()));
    if (!v.empty()) std::memcpy(INTEGER(out), v.data(), v.size() * sizeof(int));
    return out;
  });
}

double wait_arg(SEXP seconds) {
  return norb::seconds_arg(seconds, "The time-out must be a number of seconds.", norb::Negative::taken);
}

struct CallRun {
  SEXP call;
  SEXP value;
};

void run_body(void* data) {
  auto* c = static_cast<CallRun*>(data);
  c->value = Rf_eval(c->call, R_GlobalEnv);
}

// fun(args...) as a call; language objects among the arguments quoted.
SEXP make_call(SEXP fun, SEXP args) {
  const R_xlen_t n = TYPEOF(args) == VECSXP ? XLENGTH(args) : 0;
  SEXP names = n > 0 ? Rf_getAttrib(args, R_NamesSymbol) : R_NilValue;
  static SEXP quote = Rf_install("quote");
  SEXP tail = PROTECT(R_NilValue);
  for (R_xlen_t i = n - 1; i >= 0; --i) {
    SEXP v = VECTOR_ELT(args, i);
    const int type = TYPEOF(v);
    SEXP arg = (type == SYMSXP || type == LANGSXP || type == PROMSXP || type == DOTSXP || type == BCODESXP)
                   ? Rf_lang2(quote, v) : v;
    PROTECT(arg);
    tail = Rf_cons(arg, tail);
    UNPROTECT(2);
    PROTECT(tail);
    if (names != R_NilValue && CHAR(STRING_ELT(names, i))[0] != '\0')
      SET_TAG(tail, Rf_installChar(STRING_ELT(names, i)));
  }
  SEXP call = Rf_lcons(fun, tail);
  UNPROTECT(1);
  return call;
}

// Whether closures `a` and `b` are made of the same objects.
bool same_closure(SEXP a, SEXP b) {
  if (TYPEOF(a) != CLOSXP || TYPEOF(b) != CLOSXP || FORMALS(a) != FORMALS(b) || BODY(a) != BODY(b) ||
      CLOENV(a) != CLOENV(b))
    return false;
  SEXP x = ATTRIB(a);
  SEXP y = ATTRIB(b);
  for (; x != R_NilValue && y != R_NilValue; x = CDR(x), y = CDR(y))
    if (TAG(x) != TAG(y) || CAR(x) != CAR(y)) return false;
  return x == y;
}

}  // namespace

extern "C" {

SEXP pool_call_submit(SEXP queue, SEXP task, SEXP slot) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* h = queue_arg(queue);
    if (TYPEOF(slot) != INTSXP || XLENGTH(slot) != 1) throw RError("The id's slot must be one integer.");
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
    if (!added) return norb::logical(false);
    // The id goes into its slot before anything can interrupt.
    native([&] { held.submit(INTEGER(slot)); });
    pool::posted(h->serial());  // wakes the workers of a named pool (sessions.h)
    return norb::logical(true);
  });
}

SEXP pool_call_wait(SEXP queue, SEXP id, SEXP seconds, SEXP tables) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* h = queue_arg(queue);
    const Tables t = tables_arg(tables);
    const int wanted = norb::int_arg(id, 0, "The task id must be a number.");
    const double wait = wait_arg(seconds);
    SEXP key = PROTECT(norb::r_safe([&] { return pool::store::int_key(wanted); }));
    std::vector<int> stored;
    int took = 0;
    if (pool::store::get(t.results, key) == R_NilValue) {
      took = take_until(h, t, wait, stored, [&] {
        for (const int s : stored) if (s == wanted) return true;
        return false;
      });
    }
    SEXP entry = PROTECT(pool::store::take(t.results, key));
    if (entry != R_NilValue) pool::store::take(t.relays, key);
    SEXP out = norb::r_safe([&] { return named2(entry, "entry", Rf_ScalarInteger(took), "took"); });
    UNPROTECT(2);
    return out;
  });
}

SEXP pool_results_take(SEXP queue, SEXP seconds, SEXP tables, SEXP ids) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* h = queue_arg(queue);
    const Tables t = tables_arg(tables);
    const double wait = wait_arg(seconds);
    if (ids != R_NilValue && TYPEOF(ids) != INTSXP && TYPEOF(ids) != REALSXP && TYPEOF(ids) != STRSXP)
      throw RError("Task ids must be an integer vector.");
    // The keys of `ids`, as strings.
    const R_xlen_t n = ids == R_NilValue ? 0 : XLENGTH(ids);
    SEXP wanted = PROTECT(norb::r_safe([&] {
      if (TYPEOF(ids) == STRSXP) return ids;
      SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
      for (R_xlen_t i = 0; i < n; ++i)
        SET_STRING_ELT(out, i, pool::store::int_key(TYPEOF(ids) == INTSXP
                                                        ? INTEGER(ids)[i]
                                                        : static_cast<long long>(REAL(ids)[i])));
      UNPROTECT(1);
      return out;
    }));
    auto any_present = [&] {
      for (R_xlen_t i = 0; i < n; ++i)
        if (pool::store::get(t.results, STRING_ELT(wanted, i)) != R_NilValue) return true;
      return false;
    };
    std::vector<int> stored;
    int took = 0;
    if (ids == R_NilValue || !any_present())
      took = take_until(h, t, wait, stored, [&] { return ids == R_NilValue || any_present(); });
    SEXP got = PROTECT(int_vector(stored));
    SEXP out = norb::r_safe([&] { return named2(got, "stored", Rf_ScalarInteger(took), "took"); });
    UNPROTECT(2);
    return out;
  });
}

// The worker's side: the call `runner` (withCallingHandlers(NULL, ...))
// with the call fun(args...) in place of its NULL (`args` a list;
// language objects in it passed as they are), `seed` (NULL or one) set
// first as .Random.seed, in a top-level context of its own; the worker
// makes the runner once (worker_call.R). Gives list(ok = TRUE, value =),
// or NULL when the call did not return (an error, taken by its handler;
// an interrupt).
SEXP pool_call_run(SEXP fun, SEXP args, SEXP seed, SEXP runner) {
  if (!Rf_isFunction(fun)) Rf_error("The call's function must be a function.");
  if (TYPEOF(args) != VECSXP && args != R_NilValue) Rf_error("The call's arguments must be a list.");
  if (TYPEOF(runner) != LANGSXP || Rf_length(runner) < 2) Rf_error("The runner must be a call.");
  if (seed != R_NilValue) Rf_defineVar(R_SeedsSymbol, seed, R_GlobalEnv);
  SEXP inner = PROTECT(make_call(fun, args));
  // The runner's call with the call in place of its first argument.
  SEXP call = PROTECT(Rf_lcons(CAR(runner), Rf_cons(inner, CDDR(runner))));
  CallRun run{call, R_NilValue};
  const bool ok = R_ToplevelExec(run_body, &run) == TRUE;
  if (!ok) {
    UNPROTECT(2);
    return R_NilValue;
  }
  PROTECT(run.value);
  SEXP out = named2(Rf_ScalarLogical(TRUE), "ok", run.value, "value");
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

// The cached value when `ref` holds the function `f`: the very closure,
// or one made by the same `function` expression in the same environment
// (its formals, body, environment and attributes the same objects), as a
// call of an anonymous function in a loop makes a new one each time. Else
// NULL.
// Only while the workers hold the environment the cache names (`held`,
// the pool's map id).
SEXP pool_call_cached(SEXP ref, SEXP f, SEXP held) {
  if (TYPEOF(ref) != WEAKREFSXP) return R_NilValue;
  SEXP v = R_WeakRefValue(ref);
  if (TYPEOF(v) != VECSXP || XLENGTH(v) < 3) return R_NilValue;
  SEXP g = VECTOR_ELT(v, 0);
  if (g != f && !same_closure(g, f)) return R_NilValue;
  SEXP map = VECTOR_ELT(v, 1);
  if (TYPEOF(map) != STRSXP || TYPEOF(held) != STRSXP || XLENGTH(map) != 1 || XLENGTH(held) != 1 ||
      std::strcmp(CHAR(STRING_ELT(map, 0)), CHAR(STRING_ELT(held, 0))) != 0)
    return R_NilValue;
  return v;
}

// The handle of a call (see call_route.R): list(<environment holding
// pool, f, task and id = integer(1)>) of class norbIPC_call, norbIPC_async.
SEXP pool_call_handle(SEXP pool, SEXP f, SEXP task) {
  static SEXP syms[4] = {nullptr, nullptr, nullptr, nullptr};
  if (syms[0] == nullptr) {
    syms[0] = Rf_install("pool");
    syms[1] = Rf_install("f");
    syms[2] = Rf_install("task");
    syms[3] = Rf_install("id");
  }
  SEXP env = PROTECT(R_NewEnv(R_EmptyEnv, FALSE, 0));
  SEXP id = PROTECT(Rf_allocVector(INTSXP, 1));
  INTEGER(id)[0] = 0;
  Rf_defineVar(syms[3], id, env);
  Rf_defineVar(syms[2], task, env);
  Rf_defineVar(syms[1], f, env);
  Rf_defineVar(syms[0], pool, env);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 1));
  SET_VECTOR_ELT(out, 0, env);
  SEXP cls = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(cls, 0, Rf_mkChar("norbIPC_call"));
  SET_STRING_ELT(cls, 1, Rf_mkChar("norbIPC_async"));
  Rf_classgets(out, cls);
  UNPROTECT(4);
  return out;
}

}  // extern "C"
