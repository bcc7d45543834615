// How much private memory a process holds, read cheaply enough to ask often.
//
// A worker of the pool serves one task after another; the garbage its code
// leaves (copies of blocks, intermediate vectors) stays in its heap until
// R's collector runs, and R lets its heap grow a long way before it does.
// The watch compares the process's anonymous resident memory (what only this
// process holds: its heaps, not the files and shared segments it maps; read
// by platform::anonymous_resident) with the level seen after the last
// collection, and says when the growth passed a limit.
#pragma once

#include <atomic>
#include <cstdint>

namespace heap {

class Watch {
 public:
  // `limit` bytes of growth start a collection; 0 turns the watch off. The
  // level now is the first mark.
  void set_limit(std::uint64_t limit) noexcept;
  std::uint64_t limit() const noexcept { return limit_; }

  // True when a collection is due. Reads the memory figure at most once per
  // `interval_ns` (a call in between costs a read of the clock):
  // even a fast allocator fills only a few megabytes in that time.
  bool due(std::int64_t interval_ns = 1000000) noexcept;

  // After a collection: its level becomes the new mark. The heap is not
  // trimmed then: the memory the collection freed is what the next
  // allocations take, and handed back to the system it would be faulted in
  // again page by page (a worker whose tasks each churn more than the limit
  // ran a fifth slower so). It is handed back when the worker rests.
  void collected() noexcept;

  // True when collections ran since the heap was last trimmed.
  bool untrimmed() const noexcept { return untrimmed_; }
  // The worker waits for work (after a collection of everything its owner
  // ran): the heap is trimmed and the level read again becomes the mark.
  void rest() noexcept;

  std::uint64_t mark() const noexcept { return mark_; }
  std::uint64_t collections() const noexcept { return collections_; }

  // Reads the level now (whatever the interval), as due() reads it.
  std::uint64_t read_level() noexcept;
  // The highest level read since the last call (0: none read).
  std::uint64_t take_peak() noexcept;
  // Every level read is also stored in `*to` (null: nowhere), for others
  // to see: the pool's status record.
  void publish_to(std::atomic<std::uint64_t>* to) noexcept { publish_ = to; }

 private:
  std::uint64_t limit_ = 0;
  std::uint64_t mark_ = 0;
  std::uint64_t collections_ = 0;
  bool untrimmed_ = false;
  std::int64_t last_read_ns_ = 0;
  std::uint64_t peak_ = 0;
  std::atomic<std::uint64_t>* publish_ = nullptr;
};

// The watch of this process (a pool worker's).
Watch& process_watch() noexcept;

}  // namespace heap
