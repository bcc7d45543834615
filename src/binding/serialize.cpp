#include "binding/serialize.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "binding/binding_routines.h"
#include "binding/coerce.h"
#include "binding/errors.h"
#include "binding/plain.h"
#include "platform/payload_segment.h"
#include "platform/process.h"
#include "platform/shm.h"
#include "shared_data/by_reference.h"

namespace norb {

const Wire kMessageWire{true, true, "The message does not hold a serialized R object.",
                        "Out of memory while serializing an object."};
const Wire kPoolWire{false, false, "Damaged or truncated payload in norbIPC.",
                     "Out of memory while serializing in norbIPC."};

namespace {

// ---- Payload segments (see serialize.h).
//
// A segment starts with a header; the payload follows at kPayloadAt. Its
// writer sets `state` busy (release) once the payload is complete, and the
// reader of the reference sets it free again (release) once it has read
// it; the writer takes a free segment (acquire) for its next payload. The
// use count `sequence` tells a reference to an earlier use of the segment
// from the current one.
struct SegmentHeader {
  char magic[8];
  std::uint32_t state;
  std::uint32_t reserved;
  std::uint64_t sequence;
  std::uint64_t length;
};
constexpr char kSegmentMagic[8] = {'n', 'o', 'r', 'b', 'P', 'A', 'Y', '1'};
constexpr std::uint32_t kFree = 0;
constexpr std::uint32_t kBusy = 1;
constexpr std::size_t kPayloadAt = 64;
static_assert(sizeof(SegmentHeader) <= kPayloadAt, "the header fits before the payload");

// The bytes that travel: "S\n", a version, whether the payload has many
// readers, the payload's length and use count, then the segment's name and
// a NUL. No output of R's serializer
// starts with "S\n", nor does a plain value.
constexpr char kRefMagic[3] = {'S', '\n', 1};
constexpr std::size_t kRefManyAt = 3;
constexpr std::size_t kRefLengthAt = 8;
constexpr std::size_t kRefSequenceAt = 16;
constexpr std::size_t kRefNameAt = 24;

std::uint32_t load_state(const char* data) {
  const auto* h = reinterpret_cast<const SegmentHeader*>(data);
  return __atomic_load_n(&h->state, __ATOMIC_ACQUIRE);
}

void store_state(char* data, std::uint32_t state) {
  auto* h = reinterpret_cast<SegmentHeader*>(data);
  __atomic_store_n(&h->state, state, __ATOMIC_RELEASE);
}

// One segment this process writes its payloads into.
struct Cached {
  platform::PayloadSegment seg;
  std::string queue;
  std::uint64_t sequence = 0;
  bool writing = false;  // a payload is being written into it
  bool pinned = false;   // holds the queue's current payload of many readers
};

// The segments of this process. A forked child finds its parent's here:
// it forgets them (they are the parent's) before it makes its own.
struct Cache {
  long owner = 0;
  std::uint64_t counter = 0;
  std::vector<std::unique_ptr<Cached>> segments;
};

Cache& cache() {
  static Cache c;
  const long self = static_cast<long>(platform::self_pid());
  if (c.owner != self) {
    // The parent's mappings and descriptors, copies in this process.
    for (auto& s : c.segments) platform::payload_close(s->seg, false);
    c.segments.clear();
    c.owner = self;
    c.counter = 0;
  }
  return c;
}

std::size_t round_up(std::size_t n) {
  const std::size_t page = platform::page_size();
  return (n + page - 1) / page * page;
}

// The bytes of free segments a process keeps for its next payloads: a
// sixteenth of /dev/shm (a pool's master and workers each keep theirs), at
// most 1 GiB.
std::size_t kept_most() {
  static const std::size_t most = [] {
    const std::uint64_t total = platform::payload_space_total();
    const std::uint64_t cap = std::uint64_t(1) << 30;
    return static_cast<std::size_t>(total / 16 < cap ? total / 16 : cap);
  }();
  return most;
}

// Removes free segments (the largest first) beyond what is kept, and those
// a sweep took away from their names.
void trim(Cache& c) {
  std::size_t kept = 0;
  for (auto it = c.segments.begin(); it != c.segments.end();) {
    Cached& s = **it;
    const bool free = !s.writing && load_state(s.seg.data) == kFree;
    if (free && !platform::payload_linked(s.seg)) {
      platform::payload_close(s.seg, false);
      it = c.segments.erase(it);
      continue;
    }
    if (free) kept += s.seg.size;
    ++it;
  }
  while (kept > kept_most()) {
    Cached* largest = nullptr;
    for (auto& s : c.segments)
      if (!s->writing && load_state(s->seg.data) == kFree && (!largest || s->seg.size > largest->seg.size))
        largest = s.get();
    if (largest == nullptr) break;
    kept -= largest->seg.size;
    platform::payload_close(largest->seg, true);
    for (auto it = c.segments.begin(); it != c.segments.end(); ++it)
      if (it->get() == largest) {
        c.segments.erase(it);
        break;
      }
  }
}

// Removes the free segments (of every queue) but `except`: room in a full
// /dev/shm for the payload being written.
void release_free(Cache& c, const Cached* except) {
  for (auto it = c.segments.begin(); it != c.segments.end();) {
    Cached& s = **it;
    if (&s != except && !s.writing && !s.pinned && load_state(s.seg.data) == kFree) {
      platform::payload_close(s.seg, true);
      it = c.segments.erase(it);
    } else {
      ++it;
    }
  }
}

// A free segment of the queue's for a payload of at least `need` bytes
// (header included): the largest free one, else a new one; null, with
// errno's value in `error`, when none can be made.
Cached* take_segment(const norb::Route& route, std::size_t need, int& error) {
  Cache& c = cache();
  Cached* best = nullptr;
  for (auto& s : c.segments) {
    if (s->writing || s->pinned || s->queue != route.queue || load_state(s->seg.data) != kFree)
      continue;
    if (!platform::payload_linked(s->seg)) continue;  // swept: trim() drops it
    if (best == nullptr || s->seg.size > best->seg.size) best = s.get();
  }
  if (best == nullptr) {
    std::unique_ptr<Cached> made;
    try {
      made = std::make_unique<Cached>();
      made->queue = route.queue;
      c.segments.reserve(c.segments.size() + 1);
    } catch (...) {
      error = ENOMEM;
      return nullptr;
    }
    const std::size_t least = 2 * route.threshold > (std::size_t(1) << 20) ? 2 * route.threshold
                                                                           : (std::size_t(1) << 20);
    const std::size_t size = round_up(need > least ? need : least);
    error = EEXIST;
    for (int attempt = 0; attempt < 16 && error == EEXIST; ++attempt) {
      char name[platform::kPayloadNameMax + 1];
      const int n = std::snprintf(name, sizeof name, "%s(P%ld_%llu)", route.queue.c_str(),
                                  c.owner,
                                  static_cast<unsigned long long>(++c.counter));
      if (n < 0 || static_cast<std::size_t>(n) >= sizeof name) {
        error = ENAMETOOLONG;
        return nullptr;
      }
      error = platform::payload_create(made->seg, name, size);
      if (error == ENOSPC && !c.segments.empty()) {
        // The free segments of this process give their room first.
        release_free(c, nullptr);
        error = platform::payload_create(made->seg, name, size);
      }
    }
    if (error != 0) return nullptr;
    std::memcpy(made->seg.data, kSegmentMagic, sizeof kSegmentMagic);
    store_state(made->seg.data, kFree);
    best = made.get();
    c.segments.push_back(std::move(made));
  }
  best->writing = true;
  return best;
}

// Makes room for `need` bytes (header included) in the segment; errno's
// value when it cannot.
int make_room(Cached* s, std::size_t need) {
  if (need <= s->seg.size) return 0;
  // Doubling, so that a payload costs few remaps; where that does not fit,
  // just what is needed.
  const std::size_t doubled = 2 * s->seg.size;
  if (need < doubled && platform::payload_grow(s->seg, doubled) == 0) return 0;
  int e = platform::payload_grow(s->seg, round_up(need));
  if (e == ENOSPC) {
    // The other free segments of this process give their room first.
    release_free(cache(), s);
    e = platform::payload_grow(s->seg, round_up(need));
  }
  return e;
}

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
      segment = take_segment(*route, wanted, error);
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
    error = make_room(segment, wanted);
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
      if (route != nullptr && route->many_readers)
        for (auto& other : cache().segments)
          if (other->queue == route->queue) other->pinned = false;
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
      // The payload it replaces stays busy until nothing is outstanding.
      for (auto& other : cache().segments)
        if (other->queue == route->queue) other->pinned = false;
      s->pinned = true;
    }
    store_state(s->seg.data, kBusy);
    s->writing = false;
    segment = nullptr;
    trim(cache());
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

// The segments this process read lately, kept mapped: a writer's next
// payload is mostly in a segment read before, and a mapping kept costs no
// page faults and no unmapping. Only segments of up to an eighth of what a
// writer keeps are kept here (16 at most), and one whose name went (its
// writer let it go) is let go at the next read, so that these mappings
// hold little of /dev/shm that its writers gave up.
struct Mapped {
  std::string name;
  platform::PayloadView view;
  int readers = 0;  // reads of it under way (a read may run R code that reads)
};

struct Mappings {
  long owner = 0;
  std::vector<std::unique_ptr<Mapped>> list;
};

constexpr std::size_t kMappingsMost = 16;

Mappings& mappings() {
  static Mappings m;
  const long self = static_cast<long>(platform::self_pid());
  if (m.owner != self) {
    // A forked child's copies of its parent's mappings.
    for (auto& e : m.list) platform::payload_unmap(e->view);
    m.list.clear();
    m.owner = self;
  }
  return m;
}

// Lets go of the mappings whose segments left their names, and of the
// oldest beyond the number kept.
void sweep_mappings(Mappings& m) {
  // The list runs from the latest read to the oldest.
  std::size_t kept = 0;
  for (auto it = m.list.begin(); it != m.list.end();) {
    Mapped& e = **it;
    if (e.readers == 0 && (kept >= kMappingsMost || !platform::payload_view_linked(e.view))) {
      platform::payload_unmap(e.view);
      it = m.list.erase(it);
    } else {
      ++kept;
      ++it;
    }
  }
}

// A mapping of at least `size` bytes of the segment `name`, in the list
// (null when none could be made: errno's value in `error`). Its `readers`
// count is raised.
Mapped* map_segment(const char* name, std::size_t size, int& error) {
  Mappings& m = mappings();
  sweep_mappings(m);
  Mapped* found = nullptr;
  for (auto& e : m.list)
    if (e->name == name) found = e.get();
  if (found != nullptr && found->view.size < size && found->readers == 0) {
    // The segment grew since.
    platform::payload_unmap(found->view);
    error = platform::payload_map(name, size, found->view);
    if (error != 0) {
      for (auto it = m.list.begin(); it != m.list.end(); ++it)
        if (it->get() == found) {
          m.list.erase(it);
          break;
        }
      return nullptr;
    }
  } else if (found == nullptr || found->view.size < size) {
    std::unique_ptr<Mapped> made;
    try {
      made = std::make_unique<Mapped>();
      made->name = name;
      m.list.reserve(m.list.size() + 1);
    } catch (...) {
      error = ENOMEM;
      return nullptr;
    }
    error = platform::payload_map(name, size, made->view);
    if (error != 0) return nullptr;
    found = made.get();
    m.list.insert(m.list.begin(), std::move(made));
  }
  if (m.list.front().get() != found) {
    for (auto it = m.list.begin(); it != m.list.end(); ++it)
      if (it->get() == found) {
        std::unique_ptr<Mapped> e = std::move(*it);
        m.list.erase(it);
        m.list.insert(m.list.begin(), std::move(e));
        break;
      }
  }
  ++found->readers;
  return found;
}

// Done with a mapping: a large one goes at once.
void unmap_segment(Mapped* e) {
  --e->readers;
  if (e->readers == 0 && e->view.size > kept_most() / 8) {
    Mappings& m = mappings();
    for (auto it = m.list.begin(); it != m.list.end(); ++it)
      if (it->get() == e) {
        platform::payload_unmap(e->view);
        m.list.erase(it);
        break;
      }
  }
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
  unmap_segment(r->mapped);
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
  SegmentRead r{map_segment(name, kPayloadAt + payload_length, e), payload_length, &wire,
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
    unmap_segment(r.mapped);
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

void payloads_settled(const std::string& queue) noexcept {
  Cache& c = cache();
  bool any = false;
  for (auto& s : c.segments) {
    if (s->queue != queue || s->writing || s->pinned) continue;
    store_state(s->seg.data, kFree);
    any = true;
  }
  if (any) trim(c);
}

std::size_t payloads_remove(const std::string& queue) noexcept {
  Cache& c = cache();
  for (auto it = c.segments.begin(); it != c.segments.end();) {
    if ((*it)->queue == queue && !(*it)->writing) {
      platform::payload_close((*it)->seg, true);
      it = c.segments.erase(it);
    } else {
      ++it;
    }
  }
  Mappings& m = mappings();
  for (auto it = m.list.begin(); it != m.list.end();) {
    if ((*it)->readers == 0 && (*it)->name.compare(0, queue.size(), queue) == 0) {
      platform::payload_unmap((*it)->view);
      it = m.list.erase(it);
    } else {
      ++it;
    }
  }
  try {
    return platform::payload_remove_all(queue + "(P");
  } catch (...) {
    return 0;
  }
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

extern "C" SEXP norb_payloads_remove(SEXP queue) {
  return norb::boundary([&]() -> SEXP {
    const std::string name = norb::string_arg(queue, "The queue name must be one string.");
    return norb::integer(static_cast<int>(norb::payloads_remove(name)));
  });
}
