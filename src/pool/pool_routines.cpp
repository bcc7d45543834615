// The worker pool's routines: batches of R objects serialized straight into
// queue slots, every available result taken in one call, queued tasks
// dropped by id, tasks of dead holders reaped, the worker loop, the starting
// and setting up of workers and the process helpers.
//
// The queue's side of each is an operation of queue::QueueHandle, which
// takes the queue lock and keeps the counts; serialization and every other
// R call happen here, outside the lock: a batch is serialized and stored
// slot by slot first, then linked under one lock hold and posted. Slots
// taken but not linked go back to the free list whatever way the routine
// leaves (QueueHandle::Batch).
#include "pool/pool_routines.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <memory>
#include <string>
#include <vector>

#include "binding/coerce.h"
#include "binding/handles.h"
#include "binding/lists.h"
#include "binding/plain.h"
#include "binding/serialize.h"
#include "binding/wait.h"
#include "heap/watch.h"
#include "platform/process.h"
#include "pool/queue_access.h"
#include "pool/sessions.h"
#include "pool/status.h"
#include "platform/task_signals.h"
#include "pool/worker_process.h"
#include "queue/QueueHandle.h"
#include "queue/queue_boundary.h"

using norb::RError;
using queue::MessageHandle;
using queue::QueueHandle;

using pool::native;
using pool::queue_arg;

namespace {

// Refuses a queue that is gone or shut down.
void live(QueueHandle* h) {
  native([&] { h->require_open(); });
}

// How the pool's payloads are written.
const norb::Wire& kWire = norb::kPoolWire;

// One scratch buffer per process for serialized payloads; a very large one
// is given back after use.
std::string& scratch() {
  static std::string buffer;
  return buffer;
}

void trim_scratch() {
  std::string& b = scratch();
  if (b.capacity() > (16u << 20)) std::string().swap(b);
}

int checked_length(const std::string& bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw RError(queue_routines::kTooLongMsg);
  return static_cast<int>(bytes.size());
}

// An R object kept from the garbage collector for a C++ scope.
class Kept {
 public:
  explicit Kept(SEXP x) : x_(x) {}
  ~Kept() { R_ReleaseObject(x_); }
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  SEXP get() const { return x_; }

 private:
  SEXP x_;
};

SEXP keep(SEXP x) {
  R_PreserveObject(x);
  return x;
}

SEXP int_vector(const std::vector<int>& values) {
  return norb::r_safe([&] {
    SEXP out = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(values.size()));
    std::copy(values.begin(), values.end(), INTEGER(out));
    return out;
  });
}

std::vector<int> int_values(SEXP ids) {
  std::vector<int> out;
  if (TYPEOF(ids) == INTSXP) {
    out.assign(INTEGER(ids), INTEGER(ids) + XLENGTH(ids));
  } else if (TYPEOF(ids) == REALSXP) {
    for (R_xlen_t i = 0; i < XLENGTH(ids); ++i) out.push_back(static_cast<int>(REAL(ids)[i]));
  } else if (ids != R_NilValue) {
    throw RError("Task ids must be an integer vector.");
  }
  return out;
}

// A time-out of pool_collect; a negative one is no wait.
double seconds_arg(SEXP value) {
  return norb::seconds_arg(value, "The time-out must be a number of seconds.",
                          norb::Negative::taken);
}

// Unserializes one payload in a top-level context of its own: an R error
// there (a damaged payload, a package that will not load) leaves `value`
// NULL and `failed` set, so that one bad payload does not lose the others.
// Much cheaper than R_tryCatchError, which goes through R closures. The
// context would take an interrupt for a failure too: pool_collect is called
// with interrupts suspended (.pool_pump), and the interrupt is taken once
// the results are stored.
struct Decode {
  const char* bytes;
  std::size_t length;
  SEXP value;
};

void decode_body(void* data) {
  auto* d = static_cast<Decode*>(data);
  d->value = norb::unserialize_raw(d->bytes, d->length, kWire);
}

// Stores the serialized `object` in a fresh slot and puts it on the result
// list as one more outstanding reply; false when no slot is free.
bool post_reply(QueueHandle* h, SEXP object) {
  live(h);
  std::string& buf = scratch();
  norb::payload_into(object, buf, pool::payload_route(*h), false);
  const int length = checked_length(buf);
  const bool posted = native([&] { return h->post_reply(buf.data(), length); });
  if (posted) trim_scratch();
  return posted;
}

// A worker's result that cannot be sent (serialization fails on a list too
// deep to walk or for want of memory; the spill file cannot be written on a
// full disk; it is too long) is replaced by a small one that fails the task
// with the reason, and the worker serves on.
constexpr std::size_t kReasonMax = 1024;

struct Encode {
  SEXP value;
  std::string* out;
  const norb::Route* route;
};

void encode_body(void* data) {
  auto* e = static_cast<Encode*>(data);
  norb::payload_raw(e->value, *e->out, *e->route, true);
}

// Serializes `value` into `out` in a top-level context of its own; on an R
// error copies its message into `why` (R code; no C++ object is alive while
// it runs).
// The message of the last R error (kReasonMax bytes at most), without R's
// "Error in <call> : " in front; `otherwise` when it is empty.
void last_error(char* why, const char* otherwise) {
  SEXP call = PROTECT(Rf_lang1(Rf_install("geterrmessage")));
  SEXP msg = PROTECT(Rf_eval(call, R_BaseEnv));
  const char* text = TYPEOF(msg) == STRSXP && XLENGTH(msg) > 0 ? CHAR(STRING_ELT(msg, 0)) : "";
  // "Error in <call> : <message>" or "Error: <message>"
  if (std::strncmp(text, "Error", 5) == 0) {
    const char* colon = std::strstr(text, ": ");
    if (colon != nullptr) text = colon + 2;
  }
  std::snprintf(why, kReasonMax, "%s", *text != '\0' ? text : otherwise);
  UNPROTECT(2);
}

void encode_result(SEXP value, std::string& out, const norb::Route& route, char* why) {
  // Plain results (a call's value, a chunk's values without conditions)
  // are written without the serializer.
  Encode e{value, &out, &route};
  if (R_ToplevelExec(encode_body, &e) == TRUE) return;
  last_error(why, "serialization failed");
}

// A reason on one line, without white space around it.
void trim_reason(char* why) {
  for (char* c = why; *c != '\0'; ++c)
    if (*c == '\n' || *c == '\t') *c = ' ';
  std::size_t n = std::strlen(why);
  while (n > 0 && why[n - 1] == ' ') why[--n] = '\0';
  std::size_t lead = 0;
  while (why[lead] == ' ') ++lead;
  if (lead > 0) std::memmove(why, why + lead, n - lead + 1);
}

// list(ok = FALSE, condition = <error of class `cls` with `text`>), which the
// map and the standalone-task callers read as a failed task.
SEXP failed_result(const char* text, const char* cls) {
  SEXP cond = PROTECT(norb::error_condition(text, cls));
  SEXP out = PROTECT(norb::named_list({"ok", "condition"}));
  SET_VECTOR_ELT(out, 0, Rf_ScalarLogical(FALSE));
  SET_VECTOR_ELT(out, 1, cond);
  UNPROTECT(2);
  return out;
}

// The failure of a task whose result could not be sent.
SEXP unsent_result(const char* why) {
  char text[kReasonMax + 64];
  std::snprintf(text, sizeof text, "the result could not be sent: %s", why);
  return failed_result(text, "norbIPC_result_unsent");
}

// The task's handler, run in a top-level context of its own: an interrupt
// the task's R code does not catch itself (R raises it once the task signal
// came, see platform/task_signals.h) ends the task there, and so does an
// error nothing caught; the worker serves on.
struct HandlerCall {
  SEXP call;
  SEXP value;
};

void handler_body(void* data) {
  auto* c = static_cast<HandlerCall*>(data);
  c->value = Rf_eval(c->call, R_GlobalEnv);
}

// The result of a task whose handler did not return: interrupted, or ended
// by an error (R's message of it).
SEXP ended_result(bool interrupted) {
  if (interrupted) return failed_result("the task was interrupted", "norbIPC_interrupted");
  char why[kReasonMax];
  last_error(why, "unknown error");
  trim_reason(why);
  char text[kReasonMax + 64];
  std::snprintf(text, sizeof text, "the task ended with an error: %s", why);
  return failed_result(text, "norbIPC_task_failed");
}

// The time a worker runs one task, for the task signal: signals for the
// task interrupt it from the start (they are due once its R code accepts
// them), and nothing of it is left when it ends, whatever way.
class TaskWindow {
 public:
  TaskWindow(std::int32_t id, std::int32_t* note) noexcept { platform::task_begin(id, note); }
  ~TaskWindow() { platform::task_end(); }
  TaskWindow(const TaskWindow&) = delete;
  TaskWindow& operator=(const TaskWindow&) = delete;
};

struct ChildCall {
  SEXP fun;
};

void run_child(void* data) {
  SEXP call = PROTECT(Rf_lang1(static_cast<ChildCall*>(data)->fun));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(1);
}

// The elements of a character vector without NA; `message` otherwise.
std::vector<std::string> strings_arg(SEXP value, const char* message) {
  if (TYPEOF(value) != STRSXP) throw RError(message);
  std::vector<std::string> out;
  for (R_xlen_t i = 0; i < XLENGTH(value); ++i) {
    SEXP s = STRING_ELT(value, i);
    if (s == NA_STRING) throw RError(message);
    out.emplace_back(R_CHAR(s));
  }
  return out;
}

// Process ids and their start times (NULL: unknown), as two vectors of one
// length; the start times come as doubles (clock ticks since boot fit
// exactly).
struct Processes {
  std::vector<int> pids;
  std::vector<std::uint64_t> starts;
};

Processes processes_arg(SEXP pids, SEXP starts) {
  Processes p;
  p.pids = int_values(pids);
  if (starts == R_NilValue) {
    p.starts.assign(p.pids.size(), 0);
    return p;
  }
  if (TYPEOF(starts) != REALSXP || XLENGTH(starts) != static_cast<R_xlen_t>(p.pids.size()))
    throw RError("Start times must be a double vector as long as the process ids.");
  for (R_xlen_t i = 0; i < XLENGTH(starts); ++i) {
    const double v = REAL(starts)[i];
    p.starts.push_back(v >= 0 && v < 1.8e19 ? static_cast<std::uint64_t>(v) : 0);
  }
  return p;
}

SEXP logical_vector(const std::vector<int>& values) {
  return norb::r_safe([&] {
    SEXP out = Rf_allocVector(LGLSXP, static_cast<R_xlen_t>(values.size()));
    std::copy(values.begin(), values.end(), LOGICAL(out));
    return out;
  });
}

// c(pid, start time) of a process (the start time 0 when it is gone).
SEXP pid_and_start(pid_t pid) {
  const double start = static_cast<double>(platform::process_start_time(pid));
  return norb::r_safe([&] {
    SEXP out = Rf_allocVector(REALSXP, 2);
    REAL(out)[0] = static_cast<double>(pid);
    REAL(out)[1] = start;
    return out;
  });
}

// ---- the worker's serve loop, step by step (pool_serve) ---------------------

// The master a worker serves: it ends when that process is gone.
struct Master {
  pid_t pid;
  std::uint64_t start;
  bool gone() const {
    return pid > 0 && platform::parent_pid() != pid && !platform::process_alive(pid, start);
  }
};

enum class Taken { task, none, end };

void collect_body(void*) { R_gc(); }

// A second without work: a worker whose garbage watch collected since it
// last rested collects all its garbage and hands the freed memory back to
// the system (heap/watch.h). R's own collection, in a top-level context:
// a finalizer's error stays there.
void rest() {
  heap::Watch& w = heap::process_watch();
  if (!w.untrimmed()) return;
  R_ToplevelExec(collect_body, nullptr);
  w.rest();
}

// Step 1: the next task, waiting at most a second. A named pool's worker
// serves its sessions' queues in turn; `h` is the queue of the task taken
// (sessions.h). `end`: the queue was shut down or the master is gone.
Taken take_task(QueueHandle* home, const Master& master, QueueHandle*& h,
                std::unique_ptr<MessageHandle>& task) {
  if (master.gone()) return Taken::end;
  h = home;
  const bool sessions = pool::serving::active();
  // A task that follows within a moment is taken without a wake-up.
  if (!sessions) h->spin_for_task();
  MessageHandle* raw = nullptr;
  try {
    raw = native([&] { return sessions ? pool::serving::next_task(home, 1.0, h) : h->dequeue(1.0); });
  } catch (const RError&) {
    return Taken::end;  // shut down or gone
  }
  if (raw == nullptr) {
    rest();
    return master.pid > 0 && !platform::process_alive(master.pid, master.start) ? Taken::end : Taken::none;
  }
  task.reset(raw);
  return Taken::task;
}

// The bytes of a task as the worker reads them: its environment (read
// under the lock, which its writer holds: an in-line one is copied, a
// spilled one opened; the mapping outlives a later replacement of the
// file) and its payload.
struct TaskBytes {
  QueueHandle::Payload env;
  const char* env_bytes = nullptr;
  std::size_t env_length = 0;
  const char* bytes = nullptr;
  std::size_t length = 0;
};

// Step 2: reads the task's bytes.
void read_task(QueueHandle* h, MessageHandle& task, TaskBytes& in) {
  if (task.environment != nullptr && native([&] { return h->read_environment(task.environment, in.env); })) {
    in.env_bytes = in.env.data();
    in.env_length = in.env.size();
  }
  in.bytes = native([&] { return task.get_data(); });
  in.length = in.bytes == nullptr ? 0 : static_cast<std::size_t>(task.get_length());
}

// The R functions a task goes to: `handler(id, task, env)` for every task,
// but a call (a list whose first element is kind = "call") that comes
// without an environment to set, which goes to `caller(state, id, task)`
// when there is one (a plain pool's worker: worker.R).
struct Handlers {
  SEXP handler;
  SEXP caller;
  SEXP state;
};

bool is_call_task(SEXP data) {
  if (TYPEOF(data) != VECSXP || XLENGTH(data) < 1) return false;
  SEXP names = Rf_getAttrib(data, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP || std::strcmp(CHAR(STRING_ELT(names, 0)), "kind") != 0) return false;
  SEXP kind = VECTOR_ELT(data, 0);
  return TYPEOF(kind) == STRSXP && XLENGTH(kind) == 1 && std::strcmp(CHAR(STRING_ELT(kind, 0)), "call") == 0;
}

// Step 3: runs the task and serializes its result into `buf` (or the
// reason it could not be into `why`). Everything R does for the task
// happens in one protected call; the handler catches the task's own errors
// itself, and what it does not catch (an interrupt above all) ends the
// task, not the loop.
void run_task(const TaskBytes& in, int id, const Handlers& to, const norb::Route& route, std::string& buf,
              char* why) {
  norb::r_safe([&]() -> SEXP {
    SEXP env = PROTECT(in.env_bytes != nullptr ? norb::unserialize_raw(in.env_bytes, in.env_length, kWire)
                                               : R_NilValue);
    SEXP data = PROTECT(norb::unserialize_raw(in.bytes, in.length, kWire));
    SEXP sid = PROTECT(Rf_ScalarInteger(id));
    SEXP call = PROTECT(env == R_NilValue && to.caller != R_NilValue && is_call_task(data)
                            ? Rf_lang4(to.caller, to.state, sid, data)
                            : Rf_lang4(to.handler, sid, data, env));
    HandlerCall run{call, R_NilValue};
    const bool returned = R_ToplevelExec(handler_body, &run) == TRUE;
    const bool interrupted = platform::task_interrupt_cause(false) != 0;
    // An interrupt that came as the task ended goes with it.
    platform::task_end();
    norb::drop_interrupt();
    SEXP value = PROTECT(returned ? run.value : ended_result(interrupted));
    encode_result(value, buf, route, why);
    UNPROTECT(5);
    return R_NilValue;
  });
  if (why[0] == '\0' && buf.size() > static_cast<std::size_t>(INT_MAX))
    std::snprintf(why, kReasonMax, "%s", queue_routines::kTooLongMsg);
}

// Step 4: the result goes into the task's slot; when it cannot, a small one
// with the reason does. False when not even that fits (or the queue is
// gone).
bool store_result(MessageHandle& task, std::string& buf, char* why) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (why[0] != '\0') {
      trim_reason(why);
      norb::r_safe([&]() -> SEXP {
        SEXP small = PROTECT(unsent_result(why));
        norb::serialize_raw(small, buf, kWire);
        UNPROTECT(1);
        return R_NilValue;
      });
    }
    try {
      native([&] {
        task.clear_data();
        task.set_data(buf.data(), static_cast<int>(buf.size()));
      });
      return true;
    } catch (const RError& e) {
      if (why[0] != '\0' || std::strcmp(e.what(), queue_routines::kUnavailableMsg) == 0) return false;
      std::snprintf(why, kReasonMax, "%s", e.what());
    } catch (const std::bad_alloc&) {
      if (why[0] != '\0') return false;
      std::snprintf(why, kReasonMax, "%s", "out of memory");
    }
  }
  return false;
}

enum class Served { done, skipped, end };

// Steps 2 to 5 for one task: read, run, store, and the result handed back
// (step 5). A session's queue that went away ends that task, not the
// worker (`skipped`); the pool's own queue gone ends the worker.
Served serve_task(QueueHandle* h, QueueHandle* home, MessageHandle& task, const Handlers& handler) {
  TaskBytes in;
  read_task(h, task, in);
  const int id = task.get_id();
  TaskWindow window(id, h->note_word(task));
  std::string& buf = scratch();
  char why[kReasonMax];
  why[0] = '\0';
  pool::worker::set_state(pool::WorkerState::busy);
  run_task(in, id, handler, pool::payload_route(*h), buf, why);
  const bool stored = store_result(task, buf, why);
  if (stored) {
    try {
      native([&] { h->return_result(&task); });
    } catch (const RError&) {
      pool::worker::set_state(pool::WorkerState::idle);
      return h == home ? Served::end : Served::skipped;
    }
  }
  pool::worker::set_state(pool::WorkerState::idle);
  if (!stored) return h != home ? Served::skipped : Served::end;  // shut down, or nothing fits
  trim_scratch();
  return Served::done;
}

}  // namespace

extern "C" {

SEXP pool_submit(SEXP queue, SEXP tasks) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* h = queue_arg(queue);
    if (TYPEOF(tasks) != VECSXP) throw RError("Tasks must be given as a list.");
    live(h);
    if (h->outstanding() == 0) norb::payloads_settled(h->name());
    const norb::Route route = pool::payload_route(*h);
    const R_xlen_t n = XLENGTH(tasks);
    std::string& buf = scratch();
    QueueHandle::Batch held(*h);
    for (R_xlen_t i = 0; i < n; ++i) {
      // A large task that finds no room in /dev/shm while others are out
      // waits as for a full queue: their readers give their segments back.
      if (!norb::payload_into(VECTOR_ELT(tasks, i), buf, route, false,
                              held.size() > 0 || h->outstanding() > 0))
        break;
      const int length = checked_length(buf);
      // A full queue takes no more: the caller submits the rest later.
      if (!native([&] { return held.add(buf.data(), length); })) break;
    }
    trim_scratch();
    const std::size_t k = held.size();
    SEXP ids = norb::r_safe([&] { return Rf_allocVector(INTSXP, static_cast<R_xlen_t>(k)); });
    native([&] { held.submit(INTEGER(ids)); });
    pool::posted(h->serial());  // wakes the workers of a named pool (sessions.h)
    return ids;
  });
}

SEXP pool_collect(SEXP queue, SEXP seconds) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* h = queue_arg(queue);
    const double wait = seconds_arg(seconds);
    QueueHandle::Batch held(*h);
    native([&] { h->take_results(wait, held); });
    const std::size_t k = held.size();
    Kept out(norb::r_safe([&] {
      SEXP o = PROTECT(Rf_allocVector(VECSXP, 3));
      SET_VECTOR_ELT(o, 0, Rf_allocVector(INTSXP, static_cast<R_xlen_t>(k)));
      SET_VECTOR_ELT(o, 1, Rf_allocVector(VECSXP, static_cast<R_xlen_t>(k)));
      SET_VECTOR_ELT(o, 2, Rf_allocVector(LGLSXP, static_cast<R_xlen_t>(k)));
      UNPROTECT(1);
      return keep(o);
    }));
    SEXP ids = VECTOR_ELT(out.get(), 0);
    SEXP values = VECTOR_ELT(out.get(), 1);
    SEXP failed = VECTOR_ELT(out.get(), 2);
    for (std::size_t i = 0; i < k; ++i) {
      MessageHandle handle = held.handle(i);
      INTEGER(ids)[i] = handle.get_id();
      const char* bytes = native([&] { return handle.get_data(); });
      Decode d{bytes, bytes == nullptr ? 0u : static_cast<std::size_t>(handle.get_length()),
               R_NilValue};
      const bool ok = R_ToplevelExec(decode_body, &d) == TRUE;
      SET_VECTOR_ELT(values, static_cast<R_xlen_t>(i), ok ? d.value : R_NilValue);
      LOGICAL(failed)[i] = ok ? FALSE : TRUE;
      handle.drop_data();
    }
    return out.get();
  });
}

SEXP pool_cancel(SEXP queue, SEXP ids) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* h = queue_arg(queue);
    const std::vector<int> wanted = int_values(ids);
    const std::vector<int> dropped = native([&] { return h->cancel(wanted); });
    return int_vector(dropped);
  });
}

SEXP pool_reap(SEXP queue) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* h = queue_arg(queue);
    std::vector<int> ids;
    std::vector<int> pids;
    std::vector<int> notes;
    for (const QueueHandle::Holder& c : native([&] { return h->reap_dead_holders(); })) {
      ids.push_back(c.id);
      pids.push_back(c.pid);
      notes.push_back(c.note);
    }
    SEXP out = norb::r_safe([&] { return keep(Rf_allocVector(VECSXP, 3)); });
    Kept kept(out);
    SEXP a = int_vector(ids);
    SET_VECTOR_ELT(out, 0, a);
    SEXP b = int_vector(pids);
    SET_VECTOR_ELT(out, 1, b);
    SEXP c = int_vector(notes);
    SET_VECTOR_ELT(out, 2, c);
    return out;
  });
}

SEXP pool_interrupt(SEXP queue, SEXP ids) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* h = queue_arg(queue);
    std::vector<int> wanted = int_values(ids);
    std::sort(wanted.begin(), wanted.end());
    std::vector<int> sent;
    // The holders are read under the queue lock; the signals go after it.
    for (const QueueHandle::Holder& c : native([&] { return h->holders(); })) {
      if (!std::binary_search(wanted.begin(), wanted.end(), c.id)) continue;
      if (platform::send_task_signal(c.pid, c.start, c.id)) sent.push_back(c.id);
    }
    return int_vector(sent);
  });
}

SEXP pool_held(SEXP queue) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* h = queue_arg(queue);
    std::vector<int> pids;
    for (const QueueHandle::Holder& c : native([&] { return h->holders(); })) pids.push_back(c.pid);
    pids.push_back(h->queued_tasks());
    return int_vector(pids);
  });
}

SEXP pool_set_env(SEXP queue, SEXP object) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* h = queue_arg(queue);
    live(h);
    std::string& buf = scratch();
    norb::Route route = pool::payload_route(*h);
    route.many_readers = true;
    norb::payload_into(object, buf, route, false);
    const int length = checked_length(buf);
    native([&] { h->set_environment(buf.data(), length); });
    trim_scratch();
    return R_NilValue;
  });
}

SEXP pool_serialize(SEXP object) {
  return norb::boundary([&]() -> SEXP {
    std::string& buf = scratch();
    norb::serialize_into(object, buf, kWire);
    const int length = checked_length(buf);
    SEXP out = norb::r_safe([&] { return Rf_allocVector(RAWSXP, length); });
    std::memcpy(RAW(out), buf.data(), static_cast<std::size_t>(length));
    trim_scratch();
    return out;
  });
}

SEXP pool_relay_send(SEXP queue, SEXP object) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* h = queue_arg(queue);
    return norb::logical(post_reply(h, object));
  });
}

SEXP pool_serve(SEXP queue, SEXP handler, SEXP caller, SEXP state, SEXP master_pid, SEXP master_start) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* const home = queue_arg(queue);
    if (!Rf_isFunction(handler)) throw RError("The handler must be a function.");
    if (caller != R_NilValue && !Rf_isFunction(caller)) throw RError("The caller must be a function or NULL.");
    const Handlers to{handler, caller, state};
    const Master master{static_cast<pid_t>(Rf_asInteger(master_pid)),
                        static_cast<std::uint64_t>(Rf_asReal(master_start))};
    // A worker that cannot handle the task signal still serves: the master
    // sends it no interrupt then.
    platform::install_task_signals();
    int done = 0;
    for (;;) {
      QueueHandle* h = home;
      std::unique_ptr<MessageHandle> task;
      if (take_task(home, master, h, task) == Taken::end) break;
      if (!task) continue;
      const Served served = serve_task(h, home, *task, to);
      if (served == Served::end) break;
      if (served == Served::skipped) continue;
      task.release();  // return_result took it over
      ++done;
      // A worker past its limits ends here, holding no task; the master
      // starts its replacement.
      if (pool::worker::retiring()) break;
    }
    return norb::integer(done);
  });
}

// The worker side of interrupts; cheap, for calls per element. No C++
// object is alive where R may raise an error (a bad argument).
SEXP pool_task_accept(SEXP grace) {
  if (TYPEOF(grace) == REALSXP && XLENGTH(grace) == 1) platform::set_task_grace(REAL(grace)[0]);
  platform::task_accept();
  return R_NilValue;
}

SEXP pool_task_deadline(SEXP seconds, SEXP element) {
  platform::task_deadline(Rf_asReal(seconds), Rf_asInteger(element));
  return R_NilValue;
}

SEXP pool_interrupt_cause(SEXP take) {
  return Rf_ScalarInteger(platform::task_interrupt_cause(Rf_asLogical(take) == TRUE));
}

SEXP pool_worker_init(SEXP master_pid) {
  return norb::boundary([&]() -> SEXP {
    const pid_t master = static_cast<pid_t>(Rf_asInteger(master_pid));
    return norb::logical(pool::become_worker(master));
  });
}

SEXP pool_fork(SEXP child, SEXP log) {
  return norb::boundary([&]() -> SEXP {
    if (!Rf_isFunction(child)) throw RError("The child must be a function.");
    // The child appends its output to the log; no log: /dev/null.
    const char* log_path =
        log == R_NilValue ? nullptr : norb::string_arg(log, "The log must be a file name.");
    // Output still buffered for the console is written now, or the child
    // would write it a second time.
    R_FlushConsole();
    const pid_t pid =
        norb::native({"Could not fork a worker: %s"}, [&] { return pool::fork_worker(log_path); });
    if (pid > 0) return pid_and_start(pid);
    // The child never gets back to the master's top level, and never runs
    // R's exit (see end_forked_worker).
    ChildCall call{child};
    R_ToplevelExec(run_child, &call);
    pool::end_forked_worker();
  });
}

SEXP pool_end_worker() { pool::end_forked_worker(); }

SEXP pool_spawn(SEXP program, SEXP args, SEXP overrides, SEXP log) {
  return norb::boundary([&]() -> SEXP {
    const char* kEnvMsg = "The environment must be given as NAME=value strings.";
    const std::string path = norb::string_arg(program, "The program must be one string.");
    std::vector<std::string> argv = strings_arg(args, "The arguments must be strings.");
    argv.insert(argv.begin(), path);
    const std::vector<std::string> env = strings_arg(overrides, kEnvMsg);
    for (const std::string& v : env) {
      if (v.empty() || v.front() == '=' || v.find('=') == std::string::npos) throw RError(kEnvMsg);
    }
    const std::string out =
        log == R_NilValue ? std::string() : norb::string_arg(log, "The log must be one file name.");
    const pid_t pid = norb::native({"Could not start a worker: %s"},
                                   [&] { return pool::start_worker(path, argv, env, out); });
    return pid_and_start(pid);
  });
}

SEXP pool_process(SEXP pid) {
  return norb::boundary([&]() -> SEXP {
    const int p = norb::int_arg(pid, 0, "The process id must be a number.");
    return pid_and_start(static_cast<pid_t>(p));
  });
}

SEXP pool_reap_children(SEXP pids, SEXP starts) {
  return norb::boundary([&]() -> SEXP {
    const Processes list = processes_arg(pids, starts);
    std::vector<int> ended(list.pids.size(), 0);
    for (std::size_t i = 0; i < list.pids.size(); ++i) {
      ended[i] = platform::child_ended(static_cast<pid_t>(list.pids[i]), list.starts[i]) ? 1 : 0;
    }
    return logical_vector(ended);
  });
}

SEXP pool_processes_alive(SEXP pids, SEXP starts) {
  return norb::boundary([&]() -> SEXP {
    const Processes list = processes_arg(pids, starts);
    std::vector<int> alive(list.pids.size(), 0);
    for (std::size_t i = 0; i < list.pids.size(); ++i) {
      alive[i] = platform::process_alive(static_cast<pid_t>(list.pids[i]), list.starts[i]) ? 1 : 0;
    }
    return logical_vector(alive);
  });
}

// Kills the workers that still run, each with its process group (what
// their tasks started).
SEXP pool_kill_workers(SEXP pids, SEXP starts) {
  return norb::boundary([&]() -> SEXP {
    const Processes list = processes_arg(pids, starts);
    for (std::size_t i = 0; i < list.pids.size(); ++i) {
      const pid_t pid = static_cast<pid_t>(list.pids[i]);
      if (platform::process_alive(pid, list.starts[i])) platform::kill_with_group(pid);
    }
    return R_NilValue;
  });
}

SEXP pool_remove_abandoned(SEXP name) {
  return norb::boundary([&]() -> SEXP {
    const std::string n = norb::string_arg(name, "The queue name must be one string.");
    std::int32_t master = 0;
    std::string dir;
    const queue::Abandoned found =
        queue_routines::native([&] { return queue::remove_abandoned(n, master, &dir); });
    const char* what = found == queue::Abandoned::removed  ? "removed"
                       : found == queue::Abandoned::served ? "served"
                                                           : "none";
    return norb::r_safe([&] {
      SEXP out = PROTECT(Rf_allocVector(STRSXP, 2));
      SET_STRING_ELT(out, 0, Rf_mkChar(what));
      SET_STRING_ELT(out, 1, Rf_mkChar(found == queue::Abandoned::removed ? dir.c_str() : ""));
      UNPROTECT(1);
      return out;
    });
  });
}

SEXP pool_cores() {
  return norb::boundary([&]() -> SEXP { return norb::integer(platform::usable_cores()); });
}

SEXP pool_self() {
  return norb::boundary([&]() -> SEXP {
    const double pid = static_cast<double>(platform::self_pid());
    const double start = static_cast<double>(platform::self_start_time());
    return norb::r_safe([&] {
      SEXP out = Rf_allocVector(REALSXP, 2);
      REAL(out)[0] = pid;
      REAL(out)[1] = start;
      return out;
    });
  });
}

}  // extern "C"
