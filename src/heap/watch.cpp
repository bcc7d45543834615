/*
 * Measures the growth of anonymous resident memory from a mark; due() only reports, so the caller
 * runs the collection and then calls collected(), which moves the mark.
 */
#include "heap/watch.h"

#include "platform/clock.h"
#include "platform/memory.h"

namespace heap {

void Watch::set_limit(std::uint64_t limit) noexcept {
  limit_ = limit;
  mark_ = platform::anonymous_resident();
  last_read_ns_ = platform::monotonic_ns();
}

bool Watch::due(std::int64_t interval_ns) noexcept {
  if (limit_ == 0) return false;
  const std::int64_t now = platform::monotonic_ns();
  if (now - last_read_ns_ < interval_ns) return false;
  last_read_ns_ = now;
  const std::uint64_t level = read_level();
  if (level == 0) return false;
  // A fall lowers the mark, which also keeps the unsigned subtraction below from wrapping: with
  // mark 300 MB, level 250 MB and limit 100 MB, a collection is next due above 350 MB.
  if (mark_ == 0 || level < mark_) {
    mark_ = level;
    return false;
  }
  return level - mark_ > limit_;
}

void Watch::collected() noexcept {
  ++collections_;
  untrimmed_ = true;
  last_read_ns_ = platform::monotonic_ns();
  const std::uint64_t level = read_level();
  if (level != 0) mark_ = level;
}

void Watch::rest() noexcept {
  untrimmed_ = false;
  // Trimming comes before the read, so that pages handed back do not count in the new mark.
  platform::trim_heap();
  last_read_ns_ = platform::monotonic_ns();
  const std::uint64_t level = read_level();
  if (level != 0) mark_ = level;
}

std::uint64_t Watch::read_level() noexcept {
  const std::uint64_t level = platform::anonymous_resident();
  if (level > peak_) peak_ = level;
  if (publish_ != nullptr && level != 0) publish_->store(level, std::memory_order_relaxed);
  return level;
}

std::uint64_t Watch::take_peak() noexcept {
  const std::uint64_t peak = peak_;
  peak_ = 0;
  return peak;
}

Watch& process_watch() noexcept {
  static Watch w;
  return w;
}

}  // namespace heap
