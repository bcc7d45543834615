// R objects in and out of byte buffers, without an intermediate RAW vector.
//
// Both directions run R code (allocation, hooks) and may raise an R error:
// call them only where no inter-process lock is held. They go through
// norb::r_safe, so an R error leaves as norb::Unwind.
#pragma once

#include <string>

#include "binding/r.h"

namespace pool {

// Serializes `object` (native binary format, version 3) into `out`,
// replacing its contents. Shared vectors in it are written as references
// (see shared_data/by_reference.h).
void serialize_into(SEXP object, std::string& out);

// Unserializes the `length` bytes at `bytes`; a short or damaged buffer
// raises an R error.
SEXP unserialize_from(const char* bytes, std::size_t length);

// The same without r_safe, for code that already runs inside one protected
// R call (an R error longjmps straight out of them).
void serialize_raw(SEXP object, std::string& out);
SEXP unserialize_raw(const char* bytes, std::size_t length);

}  // namespace pool
