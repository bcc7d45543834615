// Shared-memory segments that carry one large payload at a time between
// the processes of a pool: the writer makes one under a name (exclusively,
// owner-only, its pages reserved so that a full /dev/shm fails at once and
// never as a SIGBUS at a later write), keeps it mapped and grows it as its
// payload grows; a reader maps it by name for the time of one read.
//
// Every call is noexcept and reports failures as an errno value: the
// callers run inside R's serializer, where no C++ exception may pass and
// no object with a destructor may be alive where R raises an error, so the
// records here are plain structs that their owner closes explicitly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// The longest name of a payload segment, without the terminating NUL.
constexpr std::size_t kPayloadNameMax = 200;

// A segment as its writer holds it: `data` maps all `size` bytes, which
// are reserved. fd < 0 once closed.
// A segment open in this process: its descriptor and its mapping.
struct PayloadView {
  int fd = -1;
  char* data = nullptr;
  std::size_t size = 0;
};

// A segment this process writes, with its name.
struct PayloadSegment : PayloadView {
  char name[kPayloadNameMax + 1] = {0};
};

// Creates the segment `name` exclusively (EEXIST when the name is taken),
// owner-only and never through a link, reserves `size` (> 0) bytes and
// maps them read-write. On a failure nothing is left under the name.
int payload_create(PayloadSegment& s, const char* name, std::size_t size) noexcept;

// Reserves `size` (> s.size) bytes and maps them all; the bytes written so
// far stay (the mapping may move). On a failure the segment stays as it was.
int payload_grow(PayloadSegment& s, std::size_t size) noexcept;

// Unmaps and closes the segment; removes its name too when `remove`.
void payload_close(PayloadSegment& s, bool remove) noexcept;

// Whether the segment is still under its name (a sweep may have removed
// it while its writer held it).
bool payload_linked(const PayloadSegment& s) noexcept;

// A reader's mapping of a segment, read-write (the reader marks it read),
// with its descriptor kept open to tell whether the name still holds it.

// Maps the segment `name`, all of it: it must be a regular
// object of this user that gives no one else access (else EACCES; links
// are not followed) and hold at least `size` bytes (else ENODATA).
int payload_map(const char* name, std::size_t size, PayloadView& v) noexcept;

// Unmaps and closes.
void payload_unmap(PayloadView& v) noexcept;

// Whether the segment mapped is still under its name.
bool payload_view_linked(const PayloadView& v) noexcept;

// Removes every shared-memory object of this user whose name starts with
// `prefix`; gives how many went.
std::size_t payload_remove_all(const std::string& prefix) noexcept;

// The bytes of the file system behind shared memory (0 when unknown).
std::uint64_t payload_space_total() noexcept;

}  // namespace platform
