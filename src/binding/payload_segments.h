// The payload segments of this process (see serialize.h): the layout of a
// segment and of the reference that travels for it, the segments the
// process writes its payloads into, and those it keeps mapped for reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "binding/serialize.h"
#include "platform/payload_segment.h"

namespace norb {
namespace segments {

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
// a NUL. No output of R's serializer starts with "S\n", nor does a plain
// value.
constexpr char kRefMagic[3] = {'S', '\n', 1};
constexpr std::size_t kRefManyAt = 3;
constexpr std::size_t kRefLengthAt = 8;
constexpr std::size_t kRefSequenceAt = 16;
constexpr std::size_t kRefNameAt = 24;

inline std::uint32_t load_state(const char* data) {
  const auto* h = reinterpret_cast<const SegmentHeader*>(data);
  return __atomic_load_n(&h->state, __ATOMIC_ACQUIRE);
}

inline void store_state(char* data, std::uint32_t state) {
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

// A free segment of the queue's for a payload of at least `need` bytes
// (header included): the largest free one, else a new one; null, with
// errno's value in `error`, when none can be made.
Cached* take_segment(const Route& route, std::size_t need, int& error) noexcept;

// Makes room for `need` bytes (header included) in the segment; errno's
// value when it cannot.
int make_room(Cached* s, std::size_t need) noexcept;

// The payload of many readers of `queue` is now in `s` (null: in the queue
// itself); the segment of the one it replaces stays busy until the queue
// has nothing outstanding.
void pin(const std::string& queue, Cached* s) noexcept;

// Removes free segments beyond what a process keeps, and those a sweep
// took away from their names.
void trim() noexcept;

// The bytes of free segments a process keeps for its next payloads.
std::size_t kept_most() noexcept;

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

// A mapping of at least `size` bytes of the segment `name` (null when none
// could be made: errno's value in `error`); its `readers` count is raised.
Mapped* map_segment(const char* name, std::size_t size, int& error) noexcept;

// Done with a mapping (lowers its `readers` count): a large one goes at once.
void unmap_segment(Mapped* e) noexcept;

}  // namespace segments
}  // namespace norb
