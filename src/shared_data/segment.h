// Shared-memory segments holding shared data: their names, their header and
// the checks of an opener, over the shared-memory calls of platform/shm.h.
//
// A segment is a POSIX shared-memory object named
//   norbshare_<creator pid>_<creator start time>_<counter>_<random part>
// (16 hexadecimal digits of random, so that nobody takes the names ahead)
// created owner-only (0600). Its first page is a header; the regions of the
// vectors follow, each at a page-aligned offset so that a region can be
// mapped on its own. The whole size is reserved with posix_fallocate before
// anything is written, so a full /dev/shm is an error at creation and never
// a SIGBUS when a page is touched later. The header's mark is written last:
// an opener refuses a segment without it (not complete, or not ours).
//
// Nothing here includes R's headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/shm.h"

namespace shared_data {

// Rounds `n` up to a multiple of the page size.
std::uint64_t page_round(std::uint64_t n) noexcept;

// Offset of the first region: the header takes one page.
std::uint64_t first_region_offset() noexcept;

// The region of a character vector of n strings holds n + 1 byte offsets
// (uint64, relative to the text), n encoding bytes (0 for NA, else 1 +
// R's cetype_t) padded to 8, then the text: the text's offset in the region.
std::uint64_t string_text_start(std::uint64_t n) noexcept;

// True when `name` has the form of a segment name (also one made before
// names had a random part); fills the creator's pid and start time.
bool parse_name(const std::string& name, pid_t& pid, std::uint64_t& start) noexcept;

// A segment being written by its creator. The constructor makes the object
// under a fresh name of this process and reserves `total` bytes; on any
// failure it removes what it made and throws os_error (ENOSPC for a full
// /dev/shm). The destructor closes the descriptor; unless `complete()` was
// called, it also removes the name.
class NewSegment {
 public:
  explicit NewSegment(std::uint64_t total);
  ~NewSegment();
  NewSegment(const NewSegment&) = delete;
  NewSegment& operator=(const NewSegment&) = delete;

  const std::string& name() const noexcept { return name_; }
  // Writes `length` bytes at `offset` (inside the reserved size).
  void write(std::uint64_t offset, const void* data, std::size_t length);
  // Writes the header's mark: from now on the segment can be opened.
  void complete();

 private:
  std::string name_;
  std::uint64_t total_ = 0;
  platform::Fd fd_;
  bool complete_ = false;
};

// A private (copy-on-write) mapping of one region of a segment: pages read
// are the segment's own, a page written becomes this mapping's copy and the
// segment never changes. Throws os_error when the segment is gone, is not a
// complete segment of this user, or is smaller than the region.
class RegionMap {
 public:
  RegionMap(const std::string& name, std::uint64_t offset, std::uint64_t bytes);
  ~RegionMap();
  RegionMap(const RegionMap&) = delete;
  RegionMap& operator=(const RegionMap&) = delete;

  void* data() const noexcept { return data_; }
  std::uint64_t bytes() const noexcept { return bytes_; }

  // True when a page of this mapping has been written (is a private copy
  // now), so the mapping no longer shows the segment's content.
  bool written() const noexcept;

 private:
  void* data_ = nullptr;
  std::uint64_t bytes_ = 0;
  std::string name_;
  std::uint64_t offset_ = 0;
  platform::PrivateMapping map_;
};

// How many segments this process maps a region of (a mapping of a region
// of bytes) whose creator has released them (their name is gone): one
// look-up per segment mapped, none when nothing is mapped.
int released_mapped() noexcept;

// True when the segment can still be opened by name.
bool segment_exists(const std::string& name) noexcept;

// Removes a segment's name; false when there was none.
bool remove_segment(const std::string& name) noexcept;

// Removes the segments of this user whose creator has ended; returns how
// many were removed.
int remove_stale_segments() noexcept;

// Free bytes of the file system behind shared memory (-1 when unknown).
std::int64_t free_shared_bytes() noexcept;

}  // namespace shared_data
