// R objects as bytes: serialization into a native buffer and back, for the
// routines that carry R objects in native containers (the objects of
// message queues, the payloads of the pool).
//
// Both directions run R code (allocation, hooks) and may raise an R error:
// call them only where no inter-process lock is held.
#pragma once

#include <cstddef>
#include <string>

#include "binding/r.h"

namespace norb {

// How the objects of one kind of container are written, and what a reader
// says of bytes that are not a serialized object.
struct Wire {
  bool xdr;                // R's XDR format; else its native binary one (version 3 both)
  bool checks_header;      // refuses bytes that do not start as the XDR format
  const char* truncated;   // the error of bytes that end early (or fail the header check)
  const char* no_memory;   // the error of a buffer that cannot grow
};

// The objects of message queues: XDR, which any R reads back; bytes that
// are not such an object are refused with a clear text.
extern const Wire kMessageWire;
// The payloads of the pool: R's native binary format, without byte swapping.
extern const Wire kPoolWire;

// Serializes `object` into `out`, replacing its contents. When `limit` is
// not 0 and the bytes would exceed it, the serialization stops with the R
// error `too_large` (a template with one "%zu" for the limit). Runs through
// r_safe, so an R error leaves as a C++ exception.
void serialize_into(SEXP object, std::string& out, const Wire& wire, std::size_t limit = 0,
                    const char* too_large = nullptr);

// The R object serialized in `bytes`; malformed bytes give an R error
// (through r_safe).
SEXP unserialize_from(const char* bytes, std::size_t length, const Wire& wire);

// The same without r_safe, for code that already runs inside one protected
// R call (an R error longjmps straight out of them).
void serialize_raw(SEXP object, std::string& out, const Wire& wire, std::size_t limit = 0,
                   const char* too_large = nullptr);
// For the pool's wire, bytes of a plain value (plain.h) are read too.
SEXP unserialize_raw(const char* bytes, std::size_t length, const Wire& wire);

}  // namespace norb
