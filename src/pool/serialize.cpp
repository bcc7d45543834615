/*
 * Streams R objects to and from memory through R's serialization callbacks. R calls the out or in
 * functions repeatedly, and each finds its buffer through the stream's data pointer, so that
 * buffer lives on the stack of the raw function that started the stream. The raw pair does the
 * work; the other pair wraps it in r_safe.
 */
#include "pool/serialize.h"

#include <cstring>
#include <new>

#include "binding/errors.h"
#include "shared_data/by_reference.h"

namespace pool {

namespace {

struct OutBuffer {
  std::string* bytes;
  bool failed;
};

void append(R_outpstream_t stream, const void* data, std::size_t n) {
  auto* buf = static_cast<OutBuffer*>(stream->data);
  try {
    buf->bytes->append(static_cast<const char*>(data), n);
  } catch (...) {
    // The exception must stop here, since the callers above are R's C frames; the flag carries the
    // failure past the handler.
    buf->failed = true;
  }
  // Outside the try block: no C++ object is alive when R unwinds.
  if (buf->failed) Rf_error("%s", "Out of memory while serializing in norbIPC.");
}

void out_char(R_outpstream_t stream, int c) {
  const char ch = static_cast<char>(c);
  append(stream, &ch, 1);
}

void out_bytes(R_outpstream_t stream, void* data, int n) {
  append(stream, data, static_cast<std::size_t>(n));
}

struct InBuffer {
  const char* bytes;
  std::size_t length;
  std::size_t pos;
};

void take(R_inpstream_t stream, void* to, std::size_t n) {
  auto* buf = static_cast<InBuffer*>(stream->data);
  // pos never exceeds length, so the subtraction cannot wrap, whereas pos + n could. With length
  // 10 and pos 8, a request for 4 fails because 2 < 4.
  if (buf->length - buf->pos < n) Rf_error("%s", "Damaged or truncated payload in norbIPC.");
  std::memcpy(to, buf->bytes + buf->pos, n);
  buf->pos += n;
}

int in_char(R_inpstream_t stream) {
  // Unsigned, so that byte 0xFF returns as 255 and not as -1.
  unsigned char c;
  take(stream, &c, 1);
  return c;
}

void in_bytes(R_inpstream_t stream, void* to, int n) { take(stream, to, static_cast<std::size_t>(n)); }

}  // namespace

void serialize_raw(SEXP object, std::string& out) {
  out.clear();
  OutBuffer buf{&out, false};
  R_outpstream_st stream;
  R_InitOutPStream(&stream, static_cast<R_pstream_data_t>(&buf), R_pstream_binary_format, 3,
                   out_char, out_bytes, nullptr, R_NilValue);
  // Workers and master are processes of this machine: shared vectors go
  // as references.
  shared_data::serialize_by_reference(object, &stream);
}

SEXP unserialize_raw(const char* bytes, std::size_t length) {
  InBuffer buf{bytes, length, 0};
  R_inpstream_st stream;
  // Any format: R learns the actual one from the stream's own header.
  R_InitInPStream(&stream, static_cast<R_pstream_data_t>(&buf), R_pstream_any_format, in_char,
                  in_bytes, nullptr, R_NilValue);
  return R_Unserialize(&stream);
}

void serialize_into(SEXP object, std::string& out) {
  norb::r_safe([&]() -> SEXP {
    serialize_raw(object, out);
    return R_NilValue;
  });
}

SEXP unserialize_from(const char* bytes, std::size_t length) {
  return norb::r_safe([&]() -> SEXP { return unserialize_raw(bytes, length); });
}

}  // namespace pool
