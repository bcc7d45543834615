/*
 * Reads the monotonic clock and pauses the calling thread, converting between timespec and a
 * single nanosecond count.
 */
#include "platform/clock.h"

#include <ctime>

namespace platform {

std::int64_t monotonic_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_ns(std::int64_t ns) noexcept {
  // tv_nsec must stay below one second: 1500000000 becomes 1 s and 500000000 ns.
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  ::nanosleep(&ts, nullptr);
}

}  // namespace platform
