#include "binding/handles.h"

#include "binding/coerce.h"
#include "platform/fault.h"

namespace norb {

namespace {

struct KindInfo {
  const char* tag;       // symbol stored in the handle's tag
  const char* type_msg;  // not a handle of this kind
  const char* cleared_msg;
};

const KindInfo& info(Kind kind) {
  static const KindInfo table[] = {
      {"norbIPC_mutex", "Object is not a mutex.", "The mutex has been freed."},
      {"norbIPC_rmutex", "Object is not a recursive mutex.", "The mutex has been freed."},
      {"norbIPC_semaphore", "Object is not a semaphore.", "The semaphore has been freed."},
      {"norbIPC_message_queue", "Object is not a message queue.", "The message queue has been freed."},
      {"norbIPC_task_queue", "Object is not a task queue.", "The task queue has been freed."},
      // Task and result objects: the routines that take them use their own
      // messages; these are only a fallback.
      {"norbIPC_task", "Object is not a task or result object.", "The task or result object has been consumed."},
      {"norbIPC_pool_status", "Object is not a pool's status record.", "The pool's status record has been released."},
      {"norbIPC_pool_sessions", "Object is not a pool's sessions record.", "The pool's sessions record has been released."},
      {"norbIPC_store", "Object is not a store of the pool.", "The store has been released."},
      {"norbIPC_node_inbox", "Object is not the inbox of a cluster's node.", "The node's inbox has been released."},
  };
  return table[static_cast<int>(kind)];
}

// Symbols are installed lazily (the initialiser makes only its one call) and
// kept: symbols are never collected, and every routine call checks a tag.
SEXP kind_symbol(Kind kind) {
  static SEXP cache[kKindCount] = {};
  SEXP& symbol = cache[static_cast<int>(kind)];
  if (symbol == nullptr) symbol = Rf_install(info(kind).tag);
  return symbol;
}

// The class vector of a kind's handles, made once and kept.
SEXP kind_class(Kind kind) {
  static SEXP cache[kKindCount] = {};
  SEXP& klass = cache[static_cast<int>(kind)];
  if (klass == nullptr) {
    klass = Rf_mkString(info(kind).tag);
    MARK_NOT_MUTABLE(klass);
    R_PreserveObject(klass);
  }
  return klass;
}

}  // namespace

const char* type_message(Kind kind) { return info(kind).type_msg; }
const char* cleared_message(Kind kind) { return info(kind).cleared_msg; }

bool is_handle(SEXP value, Kind kind) {
  return TYPEOF(value) == EXTPTRSXP && R_ExternalPtrTag(value) == kind_symbol(kind);
}

void* handle_address(SEXP value, Kind kind) {
  if (!is_handle(value, kind)) throw RError(type_message(kind));
  return R_ExternalPtrAddr(value);
}

void* unwrap_handle(SEXP value, Kind kind) {
  void* address = handle_address(value, kind);
  if (address == nullptr) throw RError(cleared_message(kind));
  return address;
}

void* take_address(SEXP value) {
  void* address = R_ExternalPtrAddr(value);
  R_ClearExternalPtr(value);
  return address;
}

SEXP empty_handle(Kind kind) {
  const bool fail = platform::fault_take(platform::Fault::r_object);
  return r_safe([&]() -> SEXP {
    if (fail) Rf_error("cannot allocate the task or result object (injected fault)");
    SEXP ptr = PROTECT(R_MakeExternalPtr(nullptr, kind_symbol(kind), R_NilValue));
    Rf_setAttrib(ptr, R_ClassSymbol, kind_class(kind));
    UNPROTECT(1);
    return ptr;
  });
}

SEXP wrap_handle(void* object, Kind kind, R_CFinalizer_t finalizer) {
  if (object == nullptr) return R_NilValue;
  return r_safe([&]() -> SEXP {
    SEXP ptr = PROTECT(R_MakeExternalPtr(object, kind_symbol(kind), R_NilValue));
    if (finalizer != nullptr) R_RegisterCFinalizerEx(ptr, finalizer, TRUE);
    // The S3 class names the kind, as the tag does.
    Rf_setAttrib(ptr, R_ClassSymbol, kind_class(kind));
    UNPROTECT(1);
    return ptr;
  });
}

}  // namespace norb
