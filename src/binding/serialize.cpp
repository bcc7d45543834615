#include "binding/serialize.h"

#include <cstdio>
#include <cstring>

#include "binding/errors.h"
#include "binding/plain.h"
#include "shared_data/by_reference.h"

namespace norb {

const Wire kMessageWire{true, true, "The message does not hold a serialized R object.",
                        "Out of memory while serializing an object."};
const Wire kPoolWire{false, false, "Damaged or truncated payload in norbIPC.",
                     "Out of memory while serializing in norbIPC."};

namespace {

// The state of one serialization. The callbacks run inside R's serializer:
// no C++ exception may leave them, and they raise R errors only when no C++
// object of theirs is alive.
struct Sink {
  std::string* out;
  std::size_t limit;
  const char* too_large;
  const char* no_memory;
  char message[256];
};

void append_or_fail(Sink* sink, const char* bytes, std::size_t n) {
  bool no_room = false;
  bool no_memory = false;
  if (sink->limit != 0 && sink->out->size() + n > sink->limit) {
    no_room = true;
  } else {
    try {
      sink->out->append(bytes, n);
    } catch (...) {
      no_memory = true;
    }
  }
  if (no_room) {
    std::snprintf(sink->message, sizeof sink->message, sink->too_large, sink->limit);
    Rf_error("%s", sink->message);
  }
  if (no_memory) Rf_error("%s", sink->no_memory);
}

void out_char(R_outpstream_t stream, int c) {
  const char byte = static_cast<char>(c);
  append_or_fail(static_cast<Sink*>(stream->data), &byte, 1);
}

void out_bytes(R_outpstream_t stream, void* buf, int n) {
  append_or_fail(static_cast<Sink*>(stream->data), static_cast<const char*>(buf),
                 static_cast<std::size_t>(n));
}

struct Source {
  const char* bytes;
  std::size_t length;
  std::size_t at;
  const char* truncated;
};

int in_char(R_inpstream_t stream) {
  auto* src = static_cast<Source*>(stream->data);
  if (src->at >= src->length) Rf_error("%s", src->truncated);
  return static_cast<unsigned char>(src->bytes[src->at++]);
}

void in_bytes(R_inpstream_t stream, void* buf, int n) {
  auto* src = static_cast<Source*>(stream->data);
  const std::size_t want = static_cast<std::size_t>(n);
  if (src->length - src->at < want) Rf_error("%s", src->truncated);
  std::memcpy(buf, src->bytes + src->at, want);
  src->at += want;
}

}  // namespace

void serialize_raw(SEXP object, std::string& out, const Wire& wire, std::size_t limit,
                   const char* too_large) {
  out.clear();
  Sink sink{&out, limit, too_large, wire.no_memory, {0}};
  R_outpstream_st stream;
  R_InitOutPStream(&stream, &sink, wire.xdr ? R_pstream_xdr_format : R_pstream_binary_format, 3,
                   out_char, out_bytes, nullptr, R_NilValue);
  // Our payloads go to processes of this machine: shared vectors travel as
  // references.
  shared_data::serialize_by_reference(object, &stream);
}

SEXP unserialize_raw(const char* bytes, std::size_t length, const Wire& wire) {
  // R's reader takes anything that does not start as a known format for
  // the XDR format; refuse it here with a clear text.
  if (wire.checks_header && (length < 2 || std::memcmp(bytes, "X\n", 2) != 0))
    Rf_error("%s", wire.truncated);
  // The pool's payloads may be plain values written without the serializer.
  if (!wire.checks_header && plain_bytes(bytes, length)) return plain_read(bytes, length, wire.truncated);
  Source src{bytes, length, 0, wire.truncated};
  R_inpstream_st stream;
  R_InitInPStream(&stream, &src, R_pstream_any_format, in_char, in_bytes, nullptr, R_NilValue);
  return R_Unserialize(&stream);
}

void serialize_into(SEXP object, std::string& out, const Wire& wire, std::size_t limit,
                    const char* too_large) {
  r_safe([&]() -> SEXP {
    serialize_raw(object, out, wire, limit, too_large);
    return R_NilValue;
  });
}

SEXP unserialize_from(const char* bytes, std::size_t length, const Wire& wire) {
  return r_safe([&]() -> SEXP { return unserialize_raw(bytes, length, wire); });
}

}  // namespace norb
