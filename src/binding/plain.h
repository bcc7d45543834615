// Plain R values as bytes, without R's serializer: NULL, atomic vectors and
// lists whose only attribute is their names, none of them ALTREP (a shared
// vector goes through the serializer, as a reference). R's serializer makes
// a hash table for every object it writes or reads, which for the small
// payloads of calls (a task of a few numbers, a result of one) is most of
// their cost. The bytes start with "P\n", which no output of R's
// serializer does; unserialize_raw (serialize.h) reads them for the pool's
// payloads. Both processes are of this machine: the byte order is native.
#pragma once

#include <cstddef>
#include <string>

#include "binding/r.h"

namespace norb {

// Writes `object` into `out` (replacing its contents) when it is plain;
// false (and `out` unspecified) when it is not or memory ran out. Calls no
// R function that can fail.
bool plain_write(SEXP object, std::string& out) noexcept;

// Where plain_write writes its bytes, in order: put() gives false when it
// takes no more (plain_write then gives false).
class PlainOut {
 public:
  virtual bool put(const void* data, std::size_t n) noexcept = 0;

 protected:
  ~PlainOut() = default;
};

// Writes `object` into `out` when it is plain; false when it is not or
// `out` took no more.
bool plain_write(SEXP object, PlainOut& out) noexcept;

// Whether `bytes` hold a plain value.
bool plain_bytes(const char* bytes, std::size_t length) noexcept;

// The value; damaged bytes give the R error `damaged`. Holds no C++ object
// with a destructor.
SEXP plain_read(const char* bytes, std::size_t length, const char* damaged);

}  // namespace norb
