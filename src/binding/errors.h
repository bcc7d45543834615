// The boundary between R and C++.
//
// Every .Call routine runs its body through `boundary`. The body reports a
// refusal by throwing `RError` with the final message text; any other C++
// exception is turned into a generic message. The text is copied into a plain
// buffer, the exception and every C++ object of the body are destroyed, and
// only then is `Rf_error` called, so R's longjmp never skips a destructor.
//
// R API calls that can raise an R error themselves (allocation above all) are
// made through `r_safe` inside a body: an R error there is caught with
// R_UnwindProtect, carried out of the body as a C++ exception, and resumed
// with R_ContinueUnwind once the body's objects are gone.
//
// The failures of the native layers below (the system's, Boost's, the task
// queue's) become R error texts in one place, `native`, with the texts of
// the routine that called.
#pragma once

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/interprocess/exceptions.hpp>

#include "binding/r.h"
#include "platform/os_error.h"
#include "platform/robust_mutex.h"
#include "queue/QueueFullException.h"
#include "queue/ShutdownException.h"

namespace norb {

// A refusal with its final R error text.
class RError {
 public:
  explicit RError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept { return text_.c_str(); }

 private:
  std::string text_;
};

// Fills a message template whose single "%s" takes `detail`. Templates are
// the fixed texts of the routines, so they hold exactly one "%s" and no other
// conversion.
std::string format_message(const char* templ, const char* detail);

// Fills a template with two "%s": the object's name, then `detail`.
std::string format_message(const char* templ, const char* name, const char* detail);

// What a routine says when a native operation fails.
struct Failure {
  // The text of a failure of the system or of Boost: its "%s" takes the
  // failure's own text. With `name` set, the first "%s" takes the name and
  // the second the failure's text.
  const char* text;
  const char* name = nullptr;
  // Set, the text of a segment broken by a process that died inside its
  // allocator (platform::SegmentBroken); else that failure passes on.
  const char* broken = nullptr;
  // Set, the detail (for `text`) of a segment with no room left
  // (bip::bad_alloc); else its own text.
  const char* no_room = nullptr;
  // Set, the text of a task queue that is shut down or gone
  // (queue::ShutdownException); else that exception passes on, for the
  // caller's own answer.
  const char* unavailable = nullptr;

  std::string with(const char* detail) const {
    return name != nullptr ? format_message(text, name, detail) : format_message(text, detail);
  }
};

// Runs a native operation and turns the failures of the layers below into
// RError with `failure`'s texts. A full task queue is refused with its own
// text.
template <class F>
auto native(const Failure& failure, F&& op) -> decltype(op()) {
  try {
    return op();
  } catch (const queue::QueueFullException& e) {
    throw RError(e.what());
  } catch (const platform::SegmentBroken&) {
    if (failure.broken == nullptr) throw;
    throw RError(failure.broken);
  } catch (const queue::ShutdownException&) {
    if (failure.unavailable == nullptr) throw;
    throw RError(failure.unavailable);
  } catch (const boost::interprocess::bad_alloc& e) {
    throw RError(failure.with(failure.no_room != nullptr ? failure.no_room : e.what()));
  } catch (const boost::interprocess::interprocess_exception& e) {
    throw RError(failure.with(e.what()));
  } catch (const platform::os_error& e) {
    throw RError(failure.with(e.what()));
  }
}

// An R error raised inside `r_safe`, carried out of the C++ scope.
struct Unwind {
  SEXP token;
};

SEXP unwind_token();

template <class F>
SEXP r_safe(F&& f) {
  struct Call {
    F* fn;
    static SEXP run(void* data) { return (*static_cast<Call*>(data)->fn)(); }
  };
  static_assert(std::is_same<decltype(f()), SEXP>::value, "r_safe takes a SEXP-returning callable");
  Call call{&f};
  SEXP token = unwind_token();
  std::jmp_buf jump;
  if (setjmp(jump)) {
    throw Unwind{token};
  }
  SEXP out = R_UnwindProtect(
      &Call::run, &call,
      [](void* buf, Rboolean jumping) {
        if (jumping) std::longjmp(*static_cast<std::jmp_buf*>(buf), 1);
      },
      &jump, token);
  // The token keeps the last value in its CAR: cleared, so that value (a
  // large payload, a handle) lives no longer than the caller keeps it.
  SETCAR(token, R_NilValue);
  return out;
}

constexpr std::size_t kMessageMax = 8192;

inline void copy_text(char* buf, const char* text) {
  std::snprintf(buf, kMessageMax, "%s", text ? text : "");
}

// Runs `body` and returns its SEXP; on a refusal or failure raises the R error
// after the body's scope has closed.
template <class F>
SEXP boundary(F&& body) {
  char message[kMessageMax];
  message[0] = '\0';
  bool failed = false;
  SEXP token = nullptr;
  SEXP out = R_NilValue;
  try {
    out = body();
  } catch (const Unwind& u) {
    token = u.token;
  } catch (const RError& e) {
    copy_text(message, e.what());
    failed = true;
  } catch (const std::bad_alloc&) {
    copy_text(message, "Out of memory in norbIPC.");
    failed = true;
  } catch (const std::exception& e) {
    std::snprintf(message, kMessageMax, "Unexpected error in norbIPC: %s\n", e.what());
    failed = true;
  } catch (...) {
    copy_text(message, "Unexpected error in norbIPC.");
    failed = true;
  }
  if (token != nullptr) R_ContinueUnwind(token);
  if (failed) Rf_error("%s", message);
  return out;
}

}  // namespace norb
