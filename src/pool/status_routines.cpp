// The routines of the pool's status record (pool/status.h): the master's
// (create, read, counters, destroy) and the worker's (join, task done,
// element done, the rounds of pool_eval), and the pool's log.
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "binding/coerce.h"
#include "binding/handles.h"
#include "platform/stdio.h"
#include "pool/pool_routines.h"
#include "pool/status.h"

using norb::Kind;
using norb::RError;

namespace {

constexpr const char* kNameMsg = "The status record's name must be a non-empty string.";
constexpr const char* kCounterMsg = "A counter is given as its index and generation.";

void finalize_status(SEXP handle) {
  delete static_cast<pool::Status*>(norb::take_address(handle));
}

pool::Status& status_arg(SEXP value) { return *norb::unwrap<pool::Status>(value, Kind::pool_status); }

// A limit: a positive number, Inf for none (0).
double limit_arg(SEXP value, const char* message) {
  if (!Rf_isNumeric(value) || Rf_length(value) != 1) throw RError(message);
  const double v = Rf_asReal(value);
  if (std::isnan(v) || v <= 0) throw RError(message);
  return std::isinf(v) ? 0 : v;
}

struct Counter {
  int index;
  std::uint32_t gen;
};

// c(index, generation), as pool_counter_start gives it.
Counter counter_arg(SEXP value) {
  if (TYPEOF(value) != INTSXP || XLENGTH(value) != 2) throw RError(kCounterMsg);
  const int index = INTEGER(value)[0];
  const int gen = INTEGER(value)[1];
  if (index < 0 || index >= pool::kCounters || gen <= 0) throw RError(kCounterMsg);
  return {index, static_cast<std::uint32_t>(gen)};
}

// The elements of a task: a chunk's (its `x`), 1 for a standalone task
// ("call"), none for others (a round of pool_eval).
std::int64_t task_elements(SEXP task) {
  if (TYPEOF(task) != VECSXP) return 0;
  SEXP names = Rf_getAttrib(task, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return 0;
  const char* kind = nullptr;
  SEXP x = R_NilValue;
  for (R_xlen_t i = 0; i < XLENGTH(task) && i < XLENGTH(names); ++i) {
    const char* name = CHAR(STRING_ELT(names, i));
    SEXP v = VECTOR_ELT(task, i);
    if (std::strcmp(name, "kind") == 0 && TYPEOF(v) == STRSXP && XLENGTH(v) == 1) kind = CHAR(STRING_ELT(v, 0));
    if (std::strcmp(name, "x") == 0) x = v;
  }
  if (kind == nullptr) return 0;
  if (std::strcmp(kind, "chunk") == 0) return static_cast<std::int64_t>(Rf_xlength(x));
  return std::strcmp(kind, "call") == 0 ? 1 : 0;
}

}  // namespace

extern "C" {

// After `task`; TRUE when the worker retires after it.
SEXP pool_worker_done(SEXP task) {
  pool::worker::task_done(task_elements(task));
  return Rf_ScalarLogical(pool::worker::retiring() ? TRUE : FALSE);
}

SEXP pool_status_create(SEXP name, SEXP max_tasks, SEXP max_memory) {
  return norb::boundary([&]() -> SEXP {
    const std::string n = norb::string_arg(name, kNameMsg);
    const double tasks = limit_arg(max_tasks, "'max_tasks' must be a positive number or Inf.");
    const double memory = limit_arg(max_memory, "'max_memory' must be a positive number of bytes or Inf.");
    SEXP handle = norb::empty_handle(Kind::pool_status);
    norb::r_safe([&] {
      R_RegisterCFinalizerEx(handle, finalize_status, TRUE);
      return R_NilValue;
    });
    auto* status = norb::native({"Could not create the pool's status record: %s"}, [&] {
      return new pool::Status(n, tasks >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(std::ceil(tasks)),
                              memory >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(memory));
    });
    R_SetExternalPtrAddr(handle, status);
    return handle;
  });
}

// Releases the mapping and removes the name.
SEXP pool_status_destroy(SEXP handle, SEXP name) {
  return norb::boundary([&]() -> SEXP {
    const std::string n = norb::string_arg(name, kNameMsg);
    if (norb::handle_address(handle, Kind::pool_status) != nullptr) finalize_status(handle);
    return norb::logical(pool::Status::remove(n));
  });
}

// The occupied slots: list(pid, state, elements, resident); state a
// WorkerState (1 idle, 2 busy, 3 ending, 4 waiting).
SEXP pool_status_read(SEXP handle) {
  return norb::boundary([&]() -> SEXP {
    pool::StatusRecord& r = status_arg(handle).record();
    int used = 0;
    for (const pool::WorkerSlot& s : r.workers) used += s.pid.load(std::memory_order_acquire) != 0;
    return norb::r_safe([&] {
      SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
      SEXP pid = Rf_allocVector(INTSXP, used);
      SET_VECTOR_ELT(out, 0, pid);
      SEXP state = Rf_allocVector(INTSXP, used);
      SET_VECTOR_ELT(out, 1, state);
      SEXP elements = Rf_allocVector(REALSXP, used);
      SET_VECTOR_ELT(out, 2, elements);
      SEXP resident = Rf_allocVector(REALSXP, used);
      SET_VECTOR_ELT(out, 3, resident);
      int k = 0;
      for (const pool::WorkerSlot& s : r.workers) {
        const std::int32_t p = s.pid.load(std::memory_order_acquire);
        if (p == 0 || k >= used) continue;
        INTEGER(pid)[k] = p;
        INTEGER(state)[k] = s.state.load(std::memory_order_acquire);
        REAL(elements)[k] = static_cast<double>(s.elements.load(std::memory_order_relaxed));
        REAL(resident)[k] = static_cast<double>(s.resident.load(std::memory_order_relaxed));
        ++k;
      }
      for (; k < used; ++k) {  // slots given back while they were read
        INTEGER(pid)[k] = NA_INTEGER;
        INTEGER(state)[k] = NA_INTEGER;
        REAL(elements)[k] = NA_REAL;
        REAL(resident)[k] = NA_REAL;
      }
      UNPROTECT(1);
      return out;
    });
  });
}

// A new use of counter `index`: c(index, generation).
SEXP pool_counter_start(SEXP handle, SEXP index) {
  return norb::boundary([&]() -> SEXP {
    pool::Status& s = status_arg(handle);
    const int i = norb::int_arg(index, -1, kCounterMsg);
    if (i < 0 || i >= pool::kCounters) throw RError(kCounterMsg);
    std::uint32_t gen = s.counter_start(i);
    // Generations stay within R's integers.
    while (gen == 0 || gen > static_cast<std::uint32_t>(INT_MAX)) gen = s.counter_start(i);
    return norb::r_safe([&] {
      SEXP out = Rf_allocVector(INTSXP, 2);
      INTEGER(out)[0] = i;
      INTEGER(out)[1] = static_cast<int>(gen);
      return out;
    });
  });
}

// The count of a counter's use; NA once it has ended.
SEXP pool_counter_value(SEXP handle, SEXP counter) {
  return norb::boundary([&]() -> SEXP {
    const Counter c = counter_arg(counter);
    const std::int64_t v = status_arg(handle).counter_value(c.index, c.gen);
    return norb::r_safe([&] { return Rf_ScalarReal(v < 0 ? NA_REAL : static_cast<double>(v)); });
  });
}

SEXP pool_counter_end(SEXP handle, SEXP counter) {
  return norb::boundary([&]() -> SEXP {
    const Counter c = counter_arg(counter);
    pool::Status& s = status_arg(handle);
    if (s.counter_value(c.index, c.gen) >= 0) s.counter_end(c.index);
    return R_NilValue;
  });
}

SEXP pool_worker_join(SEXP name) {
  return norb::boundary([&]() -> SEXP {
    const std::string n = norb::string_arg(name, kNameMsg);
    return norb::logical(pool::worker::join(n));
  });
}

SEXP pool_worker_leave() {
  pool::worker::leave();
  return R_NilValue;
}

// TRUE while the task waits for a token of the CPU budget, FALSE once it
// runs.
SEXP pool_worker_waiting(SEXP on) {
  pool::worker::set_state(Rf_asLogical(on) == TRUE ? pool::WorkerState::waiting
                                                   : pool::WorkerState::busy);
  return R_NilValue;
}


// One element of a map done; cheap enough to call per element.
SEXP pool_element_done(SEXP counter) {
  if (TYPEOF(counter) == INTSXP && XLENGTH(counter) == 2 && INTEGER(counter)[1] > 0)
    pool::worker::element_done(INTEGER(counter)[0], static_cast<std::uint32_t>(INTEGER(counter)[1]));
  return R_NilValue;
}

SEXP pool_worker_arrive(SEXP counter, SEXP n) {
  return norb::boundary([&]() -> SEXP {
    const Counter c = counter_arg(counter);
    const int k = norb::int_arg(n, 0, "The number of workers must be a whole number.");
    pool::worker::arrive_and_wait(c.index, c.gen, k);
    return R_NilValue;
  });
}

// Whether `path` can be opened for appending (see platform::open_append),
// which the workers do themselves: an error says why not.
SEXP pool_log_open(SEXP path) {
  return norb::boundary([&]() -> SEXP {
    const std::string p = norb::string_arg(path, "The log must be a file name.");
    norb::native({"Could not open the log file for appending: %s"},
                 [&] { platform::open_append(p); });
    return norb::logical(true);
  });
}

// Writes a raw vector to standard output (fd 1) or error (2), the
// descriptor itself, past R's sinks: a worker's output that no element
// printed.
SEXP pool_write_fd(SEXP fd, SEXP bytes) {
  return norb::boundary([&]() -> SEXP {
    const int which = norb::int_arg(fd, 0, "The descriptor must be 1 or 2.");
    if (which != 1 && which != 2) throw RError("The descriptor must be 1 or 2.");
    if (TYPEOF(bytes) != RAWSXP) throw RError("The output must be a raw vector.");
    platform::write_standard(which == 2, reinterpret_cast<const char*>(RAW(bytes)),
                             static_cast<std::size_t>(XLENGTH(bytes)));
    return R_NilValue;
  });
}

}  // extern "C"
