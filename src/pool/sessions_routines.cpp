// The boundary of the sessions record: the master's and the attached
// sessions' side (a handle of kind pool_sessions) and the worker's.
#include "pool/sessions_routines.h"

#include <cerrno>
#include <string>

#include "binding/coerce.h"
#include "binding/handles.h"
#include "platform/os_error.h"
#include "platform/wake.h"
#include "pool/ownership.h"
#include "pool/sessions.h"
#include "pool/status.h"
#include "queue/QueueHandle.h"
#include "queue/queue_boundary.h"

using norb::Kind;
using norb::RError;

namespace {

constexpr const char* kNameMsg = "The sessions record's name must be a non-empty string.";

// A null address needs no check here, since deleting a null pointer does nothing.
void finalize_status(SEXP handle) {
  delete static_cast<pool::Status*>(norb::take_address(handle));
}

// Shared by the collector, pool_sessions_stop and pool_sessions_release. The address is taken out
// of the handle first, so when the collector comes to a handle that was already released, the null
// test ends the call. The queue links go before the delete because link_queue was given this same
// raw pointer, which must not outlive the object.
void finalize_sessions(SEXP handle) {
  auto* s = static_cast<pool::Sessions*>(norb::take_address(handle));
  if (s == nullptr) return;
  pool::unlink_sessions(s);
  delete s;
}

// A handle that another process made (a fork's copy) is refused with the
// error of class norbIPC_foreign_process.
pool::Sessions& sessions_arg(SEXP value) {
  return *pool::own_object(norb::unwrap<pool::Sessions>(value, Kind::pool_sessions));
}

// The link between a queue and the record is kept by this serial number, not by the queue's
// handle; link_queue and unlink_queue must be given the same one.
std::uint64_t queue_serial(SEXP queue) {
  return queue_routines::queue_arg(queue, queue_routines::Broken::taken)->serial();
}

SEXP new_handle(pool::Sessions* made) {
  SEXP handle = norb::wrap_handle(made, Kind::pool_sessions, finalize_sessions);
  return handle;
}

}  // namespace

extern "C" {

SEXP pool_sessions_create(SEXP name, SEXP pool, SEXP flags, SEXP queue, SEXP workers) {
  return norb::boundary([&]() -> SEXP {
    const std::string n = norb::string_arg(name, kNameMsg);
    const std::string p = norb::string_arg(pool, "The pool's name must be a non-empty string.");
    // The size is in bytes, not characters. The longest name accepted has kQueueNameMax - 1 bytes,
    // so that a terminating zero fits in the kQueueNameMax bytes that pool_sessions_info scans.
    if (p.size() >= static_cast<std::size_t>(pool::kQueueNameMax)) throw RError("The pool's name is too long.");
    const std::uint64_t serial = queue_serial(queue);
    const std::uint32_t f = static_cast<std::uint32_t>(Rf_asInteger(flags));
    const std::int32_t w = Rf_asInteger(workers);
    // The handle and its finalizer come before the record. Both steps can raise an R error, and at
    // this point there is no native object to leak; once the record exists, storing its address
    // allocates nothing.
    SEXP handle = norb::empty_handle(Kind::pool_sessions);
    norb::r_safe([&] {
      // TRUE asks R to run the finalizer at a normal exit of the session too, not just at a
      // collection.
      R_RegisterCFinalizerEx(handle, finalize_sessions, TRUE);
      return R_NilValue;
    });
    auto* made = norb::native({"Could not create the pool's sessions record: %s"},
                              [&] { return new pool::Sessions(n, p, f, w); });
    R_SetExternalPtrAddr(handle, made);
    // Linked last: if this throws, the handle already owns the record and its finalizer deletes
    // it.
    pool::link_queue(serial, made);
    return handle;
  });
}

SEXP pool_sessions_open(SEXP name) {
  return norb::boundary([&]() -> SEXP {
    const std::string n = norb::string_arg(name, kNameMsg);
    SEXP handle = norb::empty_handle(Kind::pool_sessions);
    norb::r_safe([&] {
      R_RegisterCFinalizerEx(handle, finalize_sessions, TRUE);
      return R_NilValue;
    });
    pool::Sessions* made = nullptr;
    try {
      made = new pool::Sessions(n);
    } catch (const platform::os_error& e) {
      // A missing record is an ordinary answer, given as NULL; every other os_error becomes an R
      // error. The handle made above then stays without a record and is left to the collector.
      if (e.code() == ENOENT) return R_NilValue;
      throw RError(std::string("Could not open the pool's sessions record: ") + e.what());
    }
    R_SetExternalPtrAddr(handle, made);
    return handle;
  });
}

SEXP pool_sessions_info(SEXP handle) {
  return norb::boundary([&]() -> SEXP {
    pool::SessionsRecord& r = sessions_arg(handle).record();
    // The fields are read into C++ locals before any R allocation. strnlen bounds the read even if
    // the shared bytes hold no terminating zero.
    const std::string p(r.pool, strnlen(r.pool, pool::kQueueNameMax));
    // Doubles, because an R integer has 32 bits; a double holds whole numbers exactly up to 2^53.
    const double owner[2] = {static_cast<double>(r.owner_pid), static_cast<double>(r.owner_start)};
    const int flags = static_cast<int>(r.flags);
    const bool stopped = r.stopped.load(std::memory_order_acquire) != 0;
    const int workers = r.workers;
    return norb::r_safe([&] {
      SEXP out = PROTECT(Rf_allocVector(VECSXP, 5));
      // Needs no PROTECT of its own: it is stored in the protected list before the next
      // allocation. The other elements follow the same rule.
      SEXP o = Rf_allocVector(REALSXP, 2);
      SET_VECTOR_ELT(out, 0, o);
      REAL(o)[0] = owner[0];
      REAL(o)[1] = owner[1];
      SET_VECTOR_ELT(out, 1, Rf_mkString(p.c_str()));
      SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(flags));
      SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(stopped ? TRUE : FALSE));
      SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(workers));
      SEXP names = PROTECT(Rf_allocVector(STRSXP, 5));
      // The order must match the element positions 0 to 4 filled above.
      const char* keys[5] = {"owner", "pool", "flags", "stopped", "workers"};
      for (int i = 0; i < 5; ++i) SET_STRING_ELT(names, i, Rf_mkChar(keys[i]));
      Rf_setAttrib(out, R_NamesSymbol, names);
      UNPROTECT(2);
      return out;
    });
  });
}

SEXP pool_sessions_list(SEXP handle, SEXP queue, SEXP queue_name) {
  return norb::boundary([&]() -> SEXP {
    pool::Sessions& s = sessions_arg(handle);
    const std::uint64_t serial = queue_serial(queue);
    const std::string q = norb::string_arg(queue_name, "The queue's name must be a non-empty string.");
    if (q.size() >= static_cast<std::size_t>(pool::kQueueNameMax)) throw RError("The queue's name is too long.");
    std::string previous;
    // list() may take a slot, so the handle, the queue and the name's length are all checked
    // before it; a bad argument then leaves no slot taken.
    const int index = s.list(q, previous);
    // With -1 no slot was taken, and the queue's submissions stay unlinked.
    if (index >= 0) pool::link_queue(serial, &s);
    return norb::r_safe([&] {
      SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
      SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(index));
      SET_VECTOR_ELT(out, 1, Rf_mkString(previous.c_str()));
      UNPROTECT(1);
      return out;
    });
  });
}

SEXP pool_sessions_unlist(SEXP handle, SEXP index, SEXP queue) {
  return norb::boundary([&]() -> SEXP {
    pool::Sessions& s = sessions_arg(handle);
    // The submissions are unlinked before the slot is given up. A NULL queue skips this step and
    // just gives up the slot.
    if (queue != R_NilValue) pool::unlink_queue(queue_serial(queue));
    s.unlist(Rf_asInteger(index));
    return R_NilValue;
  });
}

SEXP pool_sessions_sweep(SEXP handle) {
  return norb::boundary([&]() -> SEXP {
    // The names are held in C++ strings first, so the length of the R vector is known when it is
    // allocated.
    const std::vector<std::string> gone = sessions_arg(handle).sweep();
    return norb::r_safe([&] {
      SEXP out = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(gone.size())));
      for (std::size_t i = 0; i < gone.size(); ++i)
        SET_STRING_ELT(out, static_cast<R_xlen_t>(i), Rf_mkChar(gone[i].c_str()));
      UNPROTECT(1);
      return out;
    });
  });
}

SEXP pool_sessions_stop(SEXP handle) {
  return norb::boundary([&]() -> SEXP {
    // Tested before sessions_arg, so that stopping a handle already released gives NULL and a
    // second stop is harmless.
    if (norb::handle_address(handle, Kind::pool_sessions) == nullptr) return R_NilValue;
    sessions_arg(handle).stop();
    // Releases at once instead of waiting for a collection. stop() has to come first, since the
    // object is gone after this line.
    finalize_sessions(handle);
    return R_NilValue;
  });
}

SEXP pool_sessions_release(SEXP handle) {
  return norb::boundary([&]() -> SEXP {
    // Unlike pool_sessions_stop, this does not call stop(): this process lets go of its object
    // without marking the pool stopped. Releasing twice does nothing more.
    if (norb::handle_address(handle, Kind::pool_sessions) != nullptr) finalize_sessions(handle);
    return R_NilValue;
  });
}

SEXP pool_sessions_remove(SEXP name) {
  return norb::boundary([&]() -> SEXP {
    return norb::logical(pool::Sessions::remove(norb::string_arg(name, kNameMsg)));
  });
}

SEXP pool_sessions_join(SEXP name) {
  return norb::boundary([&]() -> SEXP {
    std::uint32_t flags = 0;
    // NULL, not 0, reports a failed join, because 0 is a valid value of the flags.
    if (!pool::serving::join(norb::string_arg(name, kNameMsg), flags)) return R_NilValue;
    return norb::integer(static_cast<int>(flags));
  });
}

SEXP pool_session_current() {
  return norb::boundary([&]() -> SEXP {
    const std::string& c = pool::serving::current();
    return norb::r_safe([&] { return Rf_mkString(c.c_str()); });
  });
}

SEXP pool_sessions_uid() {
  // A double, because a user id can exceed R's largest integer: 4294967294 is above 2147483647,
  // yet a double holds it exactly.
  return norb::boundary([&]() -> SEXP { return Rf_ScalarReal(static_cast<double>(platform::effective_uid())); });
}

SEXP pool_sessions_status(SEXP name) {
  return norb::boundary([&]() -> SEXP {
    const std::string n = norb::string_arg(name, kNameMsg);
    // The handle is of kind pool_status, so the reading routines of the status record accept it.
    // The order is that of pool_sessions_create: handle, finalizer, then the native object.
    SEXP handle = norb::empty_handle(Kind::pool_status);
    norb::r_safe([&] {
      R_RegisterCFinalizerEx(handle, finalize_status, TRUE);
      return R_NilValue;
    });
    auto* status = norb::native({"Could not open the pool's status record: %s"},
                                [&] { return new pool::Status(n); });
    R_SetExternalPtrAddr(handle, status);
    return handle;
  });
}

}  // extern "C"
