#include "binding/serialize.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "binding/errors.h"
#include "binding/plain.h"
#include "binding/payload_segments.h"
#include "shared_data/by_reference.h"

namespace norb {

const Wire kMessageWire{true, true, "The message does not hold a serialized R object.",
                        "Out of memory while serializing an object."};
const Wire kPoolWire{false, false, "Damaged or truncated payload in norbIPC.",
                     "Out of memory while serializing in norbIPC."};

namespace {

using segments::Cached;
using segments::Mapped;
using segments::SegmentHeader;
using segments::kBusy;
using segments::kFree;
using segments::kPayloadAt;
using segments::kRefLengthAt;
using segments::kRefMagic;
using segments::kRefManyAt;
using segments::kRefNameAt;
using segments::kRefSequenceAt;
using segments::kSegmentMagic;
using segments::load_state;
using segments::store_state;

// ---- Writing.

// The state of one serialization. The callbacks run inside R's serializer:
// no C++ exception may leave them, and they raise R errors only when no C++
// object of theirs is alive.
struct Sink final : norb::PlainOut {
  std::string* out;
  std::size_t limit;
  const char* too_large;
  const char* no_memory;
  const norb::Route* route;  // null: everything goes into `out`
  Cached* segment;           // once the payload passed the route's threshold
  std::size_t used;          // the payload's bytes in `segment`
  int error;                 // errno's value when no segment could be had
  std::size_t wanted;        // the bytes it was wanted for
  bool may_wait;             // no segment: the payload is dropped, not an error
  bool dropped;              // the payload was dropped
  char message[256];

  Sink(std::string* o, std::size_t l, const char* big, const char* mem, const norb::Route* r)
      : out(o), limit(l), too_large(big), no_memory(mem), route(r), segment(nullptr), used(0),
        error(0), wanted(0), may_wait(false), dropped(false) {
    message[0] = '\0';
  }

  // 0 when the bytes were taken; 1 past the limit, 2 out of memory, 3 no
  // segment.
  int append(const char* bytes, std::size_t n) noexcept {
    if (dropped) return 0;
    if (segment != nullptr) return to_segment(bytes, n);
    if (limit != 0 && out->size() + n > limit) return 1;
    if (route != nullptr && out->size() + n > route->threshold) {
      wanted = kPayloadAt + out->size() + n;
      segment = segments::take_segment(*route, wanted, error);
      if (segment == nullptr) return 3;
      used = 0;
      const int got = to_segment(out->data(), out->size());
      if (got != 0) return got;
      out->clear();
      return to_segment(bytes, n);
    }
    try {
      out->append(bytes, n);
    } catch (...) {
      return 2;
    }
    return 0;
  }

  int to_segment(const char* bytes, std::size_t n) noexcept {
    wanted = kPayloadAt + used + n;
    error = segments::make_room(segment, wanted);
    if (error != 0) return 3;
    std::memcpy(segment->seg.data + kPayloadAt + used, bytes, n);
    used += n;
    return 0;
  }

  bool put(const void* data, std::size_t n) noexcept override {
    return append(static_cast<const char*>(data), n) == 0;
  }

  // The segment goes back unused (the payload failed or was not plain).
  void abandon() noexcept {
    if (segment != nullptr) segment->writing = false;
    segment = nullptr;
    used = 0;
  }

  // Completes a payload written into a segment: marks it busy and puts the
  // reference into `out`; false when memory ran out for it.
  bool finish() noexcept {
    if (segment == nullptr) {
      // A payload of many readers in the queue itself replaces one in a
      // segment too.
      if (route != nullptr && route->many_readers) segments::pin(route->queue, nullptr);
      return true;
    }
    Cached* s = segment;
    auto* h = reinterpret_cast<SegmentHeader*>(s->seg.data);
    h->sequence = ++s->sequence;
    h->length = used;
    const std::size_t name_length = std::strlen(s->seg.name);
    try {
      out->assign(kRefNameAt + name_length + 1, '\0');
    } catch (...) {
      abandon();
      return false;
    }
    char* r = &(*out)[0];
    std::memcpy(r, kRefMagic, sizeof kRefMagic);
    const std::uint64_t length = used;
    std::memcpy(r + kRefLengthAt, &length, sizeof length);
    std::memcpy(r + kRefSequenceAt, &h->sequence, sizeof h->sequence);
    std::memcpy(r + kRefNameAt, s->seg.name, name_length);
    if (route->many_readers) {
      r[kRefManyAt] = 1;
      segments::pin(route->queue, s);
    }
    store_state(s->seg.data, kBusy);
    s->writing = false;
    segment = nullptr;
    segments::trim();
    return true;
  }

  // The text of a failure of append().
  const char* failure(int code) noexcept {
    if (code == 1) {
      std::snprintf(message, sizeof message, too_large, limit);
    } else if (code == 3) {
      std::snprintf(message, sizeof message,
                    "No shared memory for a payload of %.0f bytes in norbIPC (%s): /dev/shm is "
                    "too small or full (a container's is often 64 MB: docker run --shm-size "
                    "sets it).",
                    static_cast<double>(wanted), std::strerror(error));
    } else {
      std::snprintf(message, sizeof message, "%s", no_memory);
    }
    return message;
  }
};

void append_or_fail(Sink* sink, const char* bytes, std::size_t n) {
  const int code = sink->append(bytes, n);
  if (code == 3 && sink->may_wait) {
    // The serializer runs to its end; nothing more is written.
    sink->dropped = true;
    return;
  }
  if (code != 0) Rf_error("%s", sink->failure(code));
}

void out_char(R_outpstream_t stream, int c) {
  const char byte = static_cast<char>(c);
  append_or_fail(static_cast<Sink*>(stream->data), &byte, 1);
}

void out_bytes(R_outpstream_t stream, void* buf, int n) {
  append_or_fail(static_cast<Sink*>(stream->data), static_cast<const char*>(buf),
                 static_cast<std::size_t>(n));
}

struct Serialization {
  SEXP object;
  Sink* sink;
  const norb::Wire* wire;
  bool done;
};

SEXP serialize_body(void* data) {
  auto* s = static_cast<Serialization*>(data);
  R_outpstream_st stream;
  R_InitOutPStream(&stream, s->sink, s->wire->xdr ? R_pstream_xdr_format : R_pstream_binary_format,
                   3, out_char, out_bytes, nullptr, R_NilValue);
  // Our payloads go to processes of this machine: shared vectors travel as
  // references.
  shared_data::serialize_by_reference(s->object, &stream);
  s->done = true;
  return R_NilValue;
}

// A segment taken by a serialization that R's error ended goes back.
void serialize_cleanup(void* data) {
  auto* s = static_cast<Serialization*>(data);
  if (!s->done) s->sink->abandon();
}

// Serializes into the sink; a segment taken is given back on every way
// out (an R error continues after that).
void serialize_sink(SEXP object, Sink& sink, const norb::Wire& wire) {
  Serialization s{object, &sink, &wire, false};
  if (sink.route == nullptr) {
    serialize_body(&s);
    return;
  }
  R_ExecWithCleanup(serialize_body, &s, serialize_cleanup, &s);
}

// ---- Reading.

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

SEXP read_bytes(const char* bytes, std::size_t length, const norb::Wire& wire) {
  // The pool's payloads may be plain values written without the serializer.
  if (!wire.checks_header && norb::plain_bytes(bytes, length))
    return norb::plain_read(bytes, length, wire.truncated);
  Source src{bytes, length, 0, wire.truncated};
  R_inpstream_st stream;
  R_InitInPStream(&stream, &src, R_pstream_any_format, in_char, in_bytes, nullptr, R_NilValue);
  return R_Unserialize(&stream);
}

bool is_reference(const char* bytes, std::size_t length) {
  return length > kRefNameAt + 1 && std::memcmp(bytes, kRefMagic, sizeof kRefMagic) == 0 &&
         bytes[length - 1] == '\0';
}

struct SegmentRead {
  Mapped* mapped;
  std::uint64_t length;
  const norb::Wire* wire;
  bool many_readers;
};

SEXP segment_read_body(void* data) {
  auto* r = static_cast<SegmentRead*>(data);
  return read_bytes(r->mapped->view.data + kPayloadAt, static_cast<std::size_t>(r->length),
                    *r->wire);
}

// The segment is read (or its payload failed): its writer may use it again.
void segment_read_done(void* data) {
  auto* r = static_cast<SegmentRead*>(data);
  if (!r->many_readers) store_state(r->mapped->view.data, kFree);
  segments::unmap_segment(r->mapped);
}

// The payload a reference names, read in place.
SEXP read_reference(const char* bytes, std::size_t length, const norb::Wire& wire) {
  std::uint64_t payload_length = 0;
  std::uint64_t sequence = 0;
  std::memcpy(&payload_length, bytes + kRefLengthAt, sizeof payload_length);
  std::memcpy(&sequence, bytes + kRefSequenceAt, sizeof sequence);
  const char* name = bytes + kRefNameAt;
  if (std::strlen(name) != length - kRefNameAt - 1) Rf_error("%s", wire.truncated);
  int e = 0;
  SegmentRead r{segments::map_segment(name, kPayloadAt + payload_length, e), payload_length, &wire,
                bytes[kRefManyAt] != 0};
  if (r.mapped == nullptr) {
    char message[320];
    std::snprintf(message, sizeof message, "The payload segment %.200s could not be read: %s",
                  name, std::strerror(e));
    Rf_error("%s", message);
  }
  const char* data = r.mapped->view.data;
  const auto* h = reinterpret_cast<const SegmentHeader*>(data);
  if (std::memcmp(h->magic, kSegmentMagic, sizeof kSegmentMagic) != 0 ||
      h->sequence != sequence || h->length != payload_length || load_state(data) != kBusy) {
    // Not this payload's segment, or an earlier use of it: nothing changes.
    segments::unmap_segment(r.mapped);
    Rf_error("%s", wire.truncated);
  }
  return R_ExecWithCleanup(segment_read_body, &r, segment_read_done, &r);
}

}  // namespace

void serialize_raw(SEXP object, std::string& out, const Wire& wire, std::size_t limit,
                   const char* too_large) {
  out.clear();
  Sink sink(&out, limit, too_large, wire.no_memory, nullptr);
  serialize_sink(object, sink, wire);
}

SEXP unserialize_raw(const char* bytes, std::size_t length, const Wire& wire) {
  // R's reader takes anything that does not start as a known format for
  // the XDR format; refuse it here with a clear text.
  if (wire.checks_header && (length < 2 || std::memcmp(bytes, "X\n", 2) != 0))
    Rf_error("%s", wire.truncated);
  if (!wire.checks_header && is_reference(bytes, length)) return read_reference(bytes, length, wire);
  return read_bytes(bytes, length, wire);
}

bool payload_raw(SEXP object, std::string& out, const Route& route, bool plain, bool may_wait) {
  out.clear();
  Sink sink(&out, 0, nullptr, kPoolWire.no_memory, &route);
  sink.may_wait = may_wait;
  if (plain) {
    if (plain_write(object, sink) && sink.finish()) return true;
    // Not plain (or memory ran out): the serializer writes it anew. No
    // segment to be had is the same failure there: it is taken now.
    const int failed = sink.error;
    sink.abandon();
    out.clear();
    if (failed != 0 && may_wait) return false;
    if (failed != 0) Rf_error("%s", sink.failure(3));
  }
  serialize_sink(object, sink, kPoolWire);
  if (sink.dropped) {
    sink.abandon();
    out.clear();
    return false;
  }
  if (!sink.finish()) Rf_error("%s", kPoolWire.no_memory);
  return true;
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

bool payload_into(SEXP object, std::string& out, const Route& route, bool plain, bool may_wait) {
  bool written = false;
  r_safe([&]() -> SEXP {
    written = payload_raw(object, out, route, plain, may_wait);
    return R_NilValue;
  });
  return written;
}

}  // namespace norb
