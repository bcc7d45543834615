// The .Call routines about handles of every kind.
#include "binding/binding_routines.h"

#include "binding/coerce.h"
#include "binding/handles.h"

extern "C" SEXP norb_handle_released(SEXP handle) {
  return norb::boundary([&]() -> SEXP {
    // The kind isn't known in advance, so each tag is tried; the first match decides, and only a
    // null address gives TRUE.
    for (norb::Kind kind : norb::kAllKinds) {
      if (norb::is_handle(handle, kind)) return norb::logical(R_ExternalPtrAddr(handle) == nullptr);
    }
    throw norb::RError("Object is not a norbIPC handle.");
  });
}

extern "C" SEXP norb_check_interrupt() {
  // A pending interrupt jumps out here; no C++ object is alive to be skipped.
  R_CheckUserInterrupt();
  return R_NilValue;
}
