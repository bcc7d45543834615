// R objects as bytes: serialization into a native buffer and back, for the
// routines that carry R objects in native containers.
#pragma once

#include <cstddef>
#include <string>

#include "binding/r.h"

namespace norb {

// Serializes `object` (R's XDR format, version 3) into `out`, shared vectors
// as references (see shared_data/by_reference.h). When `limit`
// is not 0 and the bytes would exceed it, the serialization stops with the
// R error `too_large` (a template with one "%zu" for the limit). Runs through
// r_safe, so an R error leaves as a C++ exception.
void serialize_into(SEXP object, std::string& out, std::size_t limit, const char* too_large);

// The R object serialized in `bytes`; a malformed buffer gives an R error
// (through r_safe).
SEXP unserialize_from(const char* bytes, std::size_t length);

}  // namespace norb
