// The worker pool's routines: batches of R objects serialized straight into
// queue slots, every available result taken in one call, queued tasks
// dropped by id, tasks of dead holders reaped, the worker loop, fork and the
// process helpers.
//
// Serialization and every other R call happen outside the queue lock: a
// batch is serialized and stored slot by slot first, then linked under one
// lock hold and posted. Slots taken but not linked go back to the free list
// whatever way the routine leaves.
#include "pool/routines.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <ctime>

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "binding/coerce.h"
#include "binding/handles.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "pool/serialize.h"
#include "queue/QueueHandle.h"
#include "queue_routines/failures.h"

using norb::Kind;
using norb::RError;
using queue::Message;
using queue::MessageHandle;
using queue::Queue;
using queue::QueueHandle;
using Guard = platform::NamedLock::Guard;
using queue_routines::kUnavailableMsg;

namespace {

constexpr const char* kTooLongMsg =
    "Payloads longer than 2147483647 bytes cannot be passed through a task queue.";

QueueHandle* queue_arg(SEXP value) { return norb::unwrap<QueueHandle>(value, Kind::queue); }

Queue& live(QueueHandle* h) {
  if (h->queue_record == nullptr || h->queue_record->is_shutdown) throw RError(kUnavailableMsg);
  return *h->queue_record;
}

// The queue side's failures as R errors; a queue shut down or gone is
// refused too.
template <class F>
auto native(F&& call) -> decltype(call()) {
  return queue_routines::on_live_queue(call);
}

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
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw RError(kTooLongMsg);
  return static_cast<int>(bytes.size());
}

// Slots held by this call: on scope exit their payloads (spill files
// included) are dropped and the slots go back to the free list under one
// lock hold.
class HeldSlots {
 public:
  explicit HeldSlots(QueueHandle* h) : h_(h) {}
  ~HeldSlots() { free_all(); }
  HeldSlots(const HeldSlots&) = delete;
  HeldSlots& operator=(const HeldSlots&) = delete;

  std::vector<Message*> slots;

  void free_all() noexcept {
    if (slots.empty() || h_->queue_record == nullptr) {
      slots.clear();
      return;
    }
    for (Message* m : slots) {
      MessageHandle handle(m, h_);
      handle.drop_data();
    }
    try {
      Guard guard(*h_->mutex);
      for (Message* m : slots) h_->queue_record->discard_result(m);
    } catch (...) {
      // The lock could not be taken: the slots stay out of the free list.
    }
    slots.clear();
  }

 private:
  QueueHandle* h_;
};

Message* take_free_slot(QueueHandle* h, Queue& q) {
  Guard guard(*h->mutex);
  return q.allocate_task();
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

double seconds_arg(SEXP value) {
  if ((TYPEOF(value) != REALSXP && TYPEOF(value) != INTSXP) || XLENGTH(value) != 1)
    throw RError("The time-out must be a number of seconds.");
  const double s = Rf_asReal(value);
  if (ISNAN(s)) throw RError("The time-out must be a number of seconds.");
  return s;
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
  d->value = pool::unserialize_raw(d->bytes, d->length);
}

// Stores the serialized `object` in a fresh slot and puts it on the result
// list as one more outstanding reply; false when no slot is free.
bool post_reply(QueueHandle* h, SEXP object) {
  Queue& q = live(h);
  std::string& buf = scratch();
  pool::serialize_into(object, buf);
  const int length = checked_length(buf);
  HeldSlots held(h);
  Message* slot = take_free_slot(h, q);
  if (slot == nullptr) return false;
  held.slots.push_back(slot);
  MessageHandle handle(slot, h);
  native([&] { handle.set_data(buf.data(), length); });
  {
    Guard guard(*h->mutex);
    ++q.num_outstanding;
    q.return_result(slot);
  }
  held.slots.clear();
  h->sem_replies->post();
  trim_scratch();
  return true;
}

// Waits up to `micros` microseconds, polling, for `ready()`; a hand-off
// between two busy processes then costs no scheduler wake-up. Longer than
// the semaphore's own spin, because the R code on the other side of a
// round trip takes longer than that.
template <class F>
bool spin_until(F&& ready, long micros) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long elapsed = (now.tv_sec - start.tv_sec) * 1000000L + (now.tv_nsec - start.tv_nsec) / 1000L;
    if (elapsed >= micros) return false;
  }
}

constexpr long kSpinMicros = 300;

// The slots held by a worker, as seen under one lock hold.
struct Held {
  Message* slot;
  int id;
  int pid;
  std::uint64_t start;
};

std::vector<Held> held_tasks(QueueHandle* h, Queue& q) {
  std::vector<Held> out;
  native([&] {
    Guard guard(*h->mutex);
    Message* slots = q.messages.get();
    for (int i = 0; i < q.queue_length; ++i) {
      if (slots[i].holder != 0)
        out.push_back({&slots[i], slots[i].id, slots[i].holder, slots[i].holder_start});
    }
  });
  return out;
}

// A worker's result that cannot be sent (serialization fails on a list too
// deep to walk or for want of memory; the spill file cannot be written on a
// full disk; it is too long) is replaced by a small one that fails the task
// with the reason, and the worker serves on.
constexpr std::size_t kReasonMax = 1024;

struct Encode {
  SEXP value;
  std::string* out;
};

void encode_body(void* data) {
  auto* e = static_cast<Encode*>(data);
  pool::serialize_raw(e->value, *e->out);
}

// Serializes `value` into `out` in a top-level context of its own; on an R
// error copies its message into `why` (R code; no C++ object is alive while
// it runs).
void encode_result(SEXP value, std::string& out, char* why) {
  Encode e{value, &out};
  if (R_ToplevelExec(encode_body, &e) == TRUE) return;
  SEXP call = PROTECT(Rf_lang1(Rf_install("geterrmessage")));
  SEXP msg = PROTECT(Rf_eval(call, R_BaseEnv));
  const char* text = TYPEOF(msg) == STRSXP && XLENGTH(msg) > 0 ? CHAR(STRING_ELT(msg, 0)) : "";
  // "Error in <call> : <message>" or "Error: <message>"
  if (std::strncmp(text, "Error", 5) == 0) {
    const char* colon = std::strstr(text, ": ");
    if (colon != nullptr) text = colon + 2;
  }
  std::snprintf(why, kReasonMax, "%s", *text != '\0' ? text : "serialization failed");
  UNPROTECT(2);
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

// list(ok = FALSE, condition = <error "the result could not be sent: why">),
// which the map and the standalone-task callers read as a failed task.
SEXP unsent_result(const char* why) {
  char text[kReasonMax + 64];
  std::snprintf(text, sizeof text, "the result could not be sent: %s", why);
  SEXP cond = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(cond, 0, Rf_mkString(text));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("message"));
  SET_STRING_ELT(names, 1, Rf_mkChar("call"));
  Rf_setAttrib(cond, R_NamesSymbol, names);
  SEXP cls = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(cls, 0, Rf_mkChar("norbIPC_result_unsent"));
  SET_STRING_ELT(cls, 1, Rf_mkChar("error"));
  SET_STRING_ELT(cls, 2, Rf_mkChar("condition"));
  Rf_setAttrib(cond, R_ClassSymbol, cls);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, Rf_ScalarLogical(FALSE));
  SET_VECTOR_ELT(out, 1, cond);
  SEXP out_names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(out_names, 0, Rf_mkChar("ok"));
  SET_STRING_ELT(out_names, 1, Rf_mkChar("condition"));
  Rf_setAttrib(out, R_NamesSymbol, out_names);
  UNPROTECT(5);
  return out;
}

struct ChildCall {
  SEXP fun;
};

void run_child(void* data) {
  SEXP call = PROTECT(Rf_lang1(static_cast<ChildCall*>(data)->fun));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(1);
}

}  // namespace

extern "C" {

SEXP pool_submit(SEXP queue, SEXP tasks) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* h = queue_arg(queue);
    if (TYPEOF(tasks) != VECSXP) throw RError("Tasks must be given as a list.");
    Queue& q = live(h);
    const R_xlen_t n = XLENGTH(tasks);
    std::string& buf = scratch();
    HeldSlots held(h);
    for (R_xlen_t i = 0; i < n; ++i) {
      pool::serialize_into(VECTOR_ELT(tasks, i), buf);
      const int length = checked_length(buf);
      Message* slot = native([&] { return take_free_slot(h, q); });
      if (slot == nullptr) break;  // full: the caller submits the rest later
      held.slots.push_back(slot);
      MessageHandle handle(slot, h);
      native([&] { handle.set_data(buf.data(), length); });
    }
    trim_scratch();
    const std::size_t k = held.slots.size();
    SEXP ids = norb::r_safe([&] { return Rf_allocVector(INTSXP, static_cast<R_xlen_t>(k)); });
    native([&] {
      Guard guard(*h->mutex);
      if (q.is_shutdown) throw queue::ShutdownException();
      for (std::size_t i = 0; i < k; ++i) INTEGER(ids)[i] = q.enqueue(held.slots[i]);
    });
    held.slots.clear();
    for (std::size_t i = 0; i < k; ++i) h->sem_tasks->post();
    return ids;
  });
}

SEXP pool_collect(SEXP queue, SEXP seconds) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* h = queue_arg(queue);
    const double wait = seconds_arg(seconds);
    Queue& q = live(h);
    std::size_t count = 0;
    bool first = h->sem_replies->try_wait();
    if (!first && wait > 0) {
      first = spin_until([&] { return h->sem_replies->try_wait(); }, kSpinMicros) ||
              h->sem_replies->wait_for(wait);
    }
    if (first) {
      count = 1;
      while (h->sem_replies->try_wait()) ++count;
    }
    HeldSlots held(h);
    if (count > 0) {
      native([&] {
        Guard guard(*h->mutex);
        for (std::size_t i = 0; i < count; ++i) {
          Message* m = q.get_result();
          if (m == nullptr) break;
          held.slots.push_back(m);
        }
      });
    }
    const std::size_t k = held.slots.size();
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
      MessageHandle handle(held.slots[i], h);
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
    std::vector<int> wanted = int_values(ids);
    std::sort(wanted.begin(), wanted.end());
    std::vector<int> dropped;
    if (h->queue_record == nullptr || wanted.empty()) return int_vector(dropped);
    Queue& q = *h->queue_record;
    HeldSlots held(h);
    dropped.reserve(wanted.size());
    held.slots.reserve(wanted.size());
    native([&] {
      Guard guard(*h->mutex);
      Message* prev = nullptr;
      Message* cur = q.task_head.get();
      while (cur != nullptr) {
        Message* next = cur->next.get();
        if (std::binary_search(wanted.begin(), wanted.end(), cur->id)) {
          if (prev == nullptr) {
            q.task_head = next;
          } else {
            prev->next = next;
          }
          if (q.task_tail.get() == cur) q.task_tail = prev;
          cur->next = nullptr;
          --q.num_tasks;
          --q.num_outstanding;
          dropped.push_back(cur->id);
          held.slots.push_back(cur);
        } else {
          prev = cur;
        }
        cur = next;
      }
    });
    // Each dropped task leaves a count behind; take back those no worker
    // has taken yet (a worker that has one finds no task and waits again).
    for (std::size_t i = 0; i < dropped.size(); ++i) {
      if (!h->sem_tasks->try_wait()) break;
    }
    held.free_all();
    return int_vector(dropped);
  });
}

SEXP pool_reap(SEXP queue) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* h = queue_arg(queue);
    std::vector<int> ids;
    std::vector<int> pids;
    if (h->queue_record != nullptr) {
      Queue& q = *h->queue_record;
      const std::vector<Held> candidates = held_tasks(h, q);
      HeldSlots held(h);
      for (const Held& c : candidates) {
        if (platform::process_alive(c.pid, c.start)) continue;
        // Still held by the same dead process: the task will never come back.
        bool taken = native([&] {
          Guard guard(*h->mutex);
          if (c.slot->holder != c.pid || c.slot->holder_start != c.start || c.slot->id != c.id)
            return false;
          c.slot->holder = 0;
          c.slot->holder_start = 0;
          --q.num_outstanding;
          return true;
        });
        if (!taken) continue;
        held.slots.push_back(c.slot);
        ids.push_back(c.id);
        pids.push_back(c.pid);
      }
    }
    SEXP out = norb::r_safe([&] { return keep(Rf_allocVector(VECSXP, 2)); });
    Kept kept(out);
    SEXP a = int_vector(ids);
    SET_VECTOR_ELT(out, 0, a);
    SEXP b = int_vector(pids);
    SET_VECTOR_ELT(out, 1, b);
    return out;
  });
}

SEXP pool_held(SEXP queue) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* h = queue_arg(queue);
    std::vector<int> pids;
    if (h->queue_record != nullptr) {
      Queue& q = *h->queue_record;
      for (const Held& c : held_tasks(h, q)) pids.push_back(c.pid);
      pids.push_back(q.num_tasks);
    } else {
      pids.push_back(0);
    }
    return int_vector(pids);
  });
}

SEXP pool_set_env(SEXP queue, SEXP object) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* h = queue_arg(queue);
    live(h);
    Queue& q = live(h);
    std::string& buf = scratch();
    pool::serialize_into(object, buf);
    const int length = checked_length(buf);
    // Replaced under one lock hold, as workers read it under the lock: the
    // old payload is dropped first, so a spill file is written anew (a new
    // file: a worker's mapping of the old one stays valid) instead of being
    // truncated under a reader.
    native([&] {
      Guard guard(*h->mutex);
      if (q.environment == nullptr && q.free_head == nullptr) throw queue::QueueFullException();
      MessageHandle env(q.new_environment(), h);
      env.drop_data();
      env.set_data(buf.data(), length);
    });
    trim_scratch();
    return R_NilValue;
  });
}

SEXP pool_relay_send(SEXP queue, SEXP object) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* h = queue_arg(queue);
    return norb::logical(post_reply(h, object));
  });
}

SEXP pool_serve(SEXP queue, SEXP handler, SEXP master_pid, SEXP master_start) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* h = queue_arg(queue);
    if (!Rf_isFunction(handler)) throw RError("The handler must be a function.");
    const pid_t master = static_cast<pid_t>(Rf_asInteger(master_pid));
    const std::uint64_t start = static_cast<std::uint64_t>(Rf_asReal(master_start));
    int done = 0;
    for (;;) {
      if (master > 0 && ::getppid() != master && !platform::process_alive(master, start)) break;
      // A task that follows within a moment is taken without a wake-up.
      const volatile std::int32_t* queued = &h->queue_record->num_tasks;
      spin_until([&] { return *queued > 0; }, kSpinMicros);
      MessageHandle* raw = nullptr;
      try {
        raw = native([&] { return h->dequeue(1.0); });
      } catch (const RError&) {
        break;  // shut down or gone
      }
      if (raw == nullptr) {
        if (master > 0 && !platform::process_alive(master, start)) break;
        continue;
      }
      std::unique_ptr<MessageHandle> task(raw);
      // The environment is taken under the lock, which its writer holds: an
      // in-line one is copied, a spilled one mapped (the mapping outlives a
      // later replacement of the file).
      const char* env_bytes = nullptr;
      std::size_t env_length = 0;
      std::string env_copy;
      if (task->environment != nullptr) {
        MessageHandle* env = task->environment;
        native([&] {
          Guard guard(*h->mutex);
          if (env->message == nullptr || env->message->data == nullptr) return;
          if (env->message->spilled()) {
            env_bytes = env->get_data();
            env_length = static_cast<std::size_t>(env->get_length());
          } else {
            env_copy.assign(env->message->data.get(), static_cast<std::size_t>(env->message->length));
            env_bytes = env_copy.data();
            env_length = env_copy.size();
          }
        });
      }
      const char* bytes = native([&] { return task->get_data(); });
      const std::size_t length = bytes == nullptr ? 0 : static_cast<std::size_t>(task->get_length());
      const int id = task->get_id();
      std::string& buf = scratch();
      char why[kReasonMax];
      why[0] = '\0';
      // Everything R does for the task happens in one protected call; the
      // handler catches the task's own errors itself.
      norb::r_safe([&]() -> SEXP {
        SEXP env = PROTECT(env_bytes != nullptr ? pool::unserialize_raw(env_bytes, env_length)
                                                : R_NilValue);
        SEXP data = PROTECT(pool::unserialize_raw(bytes, length));
        SEXP sid = PROTECT(Rf_ScalarInteger(id));
        SEXP call = PROTECT(Rf_lang4(handler, sid, data, env));
        SEXP value = PROTECT(Rf_eval(call, R_GlobalEnv));
        encode_result(value, buf, why);
        UNPROTECT(5);
        return R_NilValue;
      });
      if (task->environment != nullptr) task->environment->release_data();
      if (why[0] == '\0' && buf.size() > static_cast<std::size_t>(INT_MAX))
        std::snprintf(why, sizeof why, "%s", kTooLongMsg);
      // The result goes into the task's slot; when it cannot, a small one
      // with the reason does.
      bool stored = false;
      for (int attempt = 0; attempt < 2 && !stored; ++attempt) {
        if (why[0] != '\0') {
          trim_reason(why);
          norb::r_safe([&]() -> SEXP {
            SEXP small = PROTECT(unsent_result(why));
            pool::serialize_raw(small, buf);
            UNPROTECT(1);
            return R_NilValue;
          });
        }
        try {
          native([&] {
            task->clear_data();
            task->set_data(buf.data(), static_cast<int>(buf.size()));
          });
          stored = true;
        } catch (const RError& e) {
          if (why[0] != '\0' || std::strcmp(e.what(), kUnavailableMsg) == 0) break;
          std::snprintf(why, sizeof why, "%s", e.what());
        } catch (const std::bad_alloc&) {
          if (why[0] != '\0') break;
          std::snprintf(why, sizeof why, "%s", "out of memory");
        }
      }
      if (!stored) break;  // shut down, or not even the small result fits
      try {
        native([&] { h->return_result(task.get()); });
      } catch (const RError&) {
        break;
      }
      task.release();  // return_result took it over
      trim_scratch();
      ++done;
    }
    return norb::integer(done);
  });
}

SEXP pool_worker_init(SEXP master_pid) {
  return norb::boundary([&]() -> SEXP {
    const pid_t master = static_cast<pid_t>(Rf_asInteger(master_pid));
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The master may have died before the signal was asked for.
    if (::getppid() != master) return norb::logical(false);
    std::signal(SIGINT, SIG_IGN);
    if (::getpgrp() != ::getpid()) ::setpgid(0, 0);
    return norb::logical(true);
  });
}

SEXP pool_fork(SEXP child) {
  return norb::boundary([&]() -> SEXP {
    if (!Rf_isFunction(child)) throw RError("The child must be a function.");
    const pid_t parent = ::getpid();
    // Output still buffered for the console is written now, or the child
    // would write it a second time.
    R_FlushConsole();
    const pid_t pid = ::fork();
    if (pid < 0) throw RError(norb::format_message("Could not fork a worker: %s", std::strerror(errno)));
    if (pid > 0) return norb::integer(static_cast<int>(pid));
    // The child: its own process group (a Ctrl-C in the master's terminal
    // does not reach it), killed with the master, never back at the
    // master's top level.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    std::signal(SIGINT, SIG_IGN);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      if (null_fd > 2) ::close(null_fd);
    }
    ChildCall call{child};
    R_ToplevelExec(run_child, &call);
    ::_exit(0);
  });
}

SEXP pool_reap_children(SEXP pids) {
  return norb::boundary([&]() -> SEXP {
    std::vector<int> list = int_values(pids);
    std::vector<int> ended(list.size(), 0);
    for (std::size_t i = 0; i < list.size(); ++i) {
      int status = 0;
      const pid_t r = ::waitpid(static_cast<pid_t>(list[i]), &status, WNOHANG);
      if (r == static_cast<pid_t>(list[i])) {
        ended[i] = 1;
      } else if (r < 0) {
        ended[i] = platform::process_alive(static_cast<pid_t>(list[i]), 0) ? 0 : 1;
      }
    }
    return norb::r_safe([&] {
      SEXP out = Rf_allocVector(LGLSXP, static_cast<R_xlen_t>(ended.size()));
      std::copy(ended.begin(), ended.end(), LOGICAL(out));
      return out;
    });
  });
}

SEXP pool_cores() {
  return norb::boundary([&]() -> SEXP {
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = 0;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
    if (n < 1) n = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
    return norb::integer(n < 1 ? 1 : n);
  });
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
