// Helpers shared by the routines of the named objects (their failures
// become R errors through norb::native).
#pragma once

#include <type_traits>

#include "binding/coerce.h"
#include "binding/errors.h"
#include "binding/handles.h"
#include "binding/wait.h"
#include "ipc/objects.h"

namespace ipc {

using norb::integer;
using norb::logical;

// The texts of one kind's create, open and get.
struct OpenTexts {
  const char* create_failed;
  const char* not_found;
  const char* open_failed;
};

inline const char* open_text(Creation mode, const OpenTexts& texts) {
  switch (mode) {
    case Creation::create_only:
      return texts.create_failed;
    case Creation::open_only:
      return texts.not_found;
    default:
      return texts.open_failed;
  }
}

// Constructs the native object for a create, open or get and hands it to a
// new handle; a failed construction raises the mode's text.
template <class T, class Make>
SEXP open_handle(Creation mode, const char* name, const OpenTexts& texts, SEXP (*wrap)(T*),
                 Make&& make) {
  std::unique_ptr<T> object(norb::native({open_text(mode, texts), name}, make));
  SEXP handle = wrap(object.get());
  object.release();  // the handle owns it now
  return handle;
}

// Release: checks the kind only (a cleared handle passes), clears the
// address before the object is destroyed.
template <class T>
SEXP release_handle(SEXP handle, norb::Kind kind) {
  norb::handle_address(handle, kind);
  delete static_cast<T*>(norb::take_address(handle));
  return R_NilValue;
}

// A routine that applies `op` to the live object behind a handle of `kind`:
// TRUE when `op` gives nothing, else its answer; a native failure raises
// `templ`.
template <class T, class Op>
SEXP operate(SEXP handle, norb::Kind kind, const char* templ, Op&& op) {
  return norb::boundary([&]() -> SEXP {
    T* object = norb::unwrap<T>(handle, kind);
    if constexpr (std::is_void_v<decltype(op(*object))>) {
      norb::native({templ}, [&] { op(*object); });
      return logical(true);
    } else {
      return logical(norb::native({templ}, [&] { return op(*object); }));
    }
  });
}

// A waiting routine (see binding/wait.h) that applies `op(object, seconds)`
// to the live object behind a handle of `kind` and gives its answer as TRUE
// or FALSE; a native failure raises `templ`.
template <class T, class Op>
SEXP operate_for(SEXP handle, SEXP seconds, norb::Kind kind, const char* templ, Op&& op) {
  return norb::waiting([&]() -> SEXP {
    T* object = norb::unwrap<T>(handle, kind);
    const double s = norb::seconds_arg(seconds, norb::kTimeoutMsg);
    return logical(norb::native({templ}, [&] { return op(*object, s); }));
  });
}

}  // namespace ipc
