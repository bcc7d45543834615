// The monotonic clock, short pauses, and polling for a moment.
#pragma once

#include <cstdint>

namespace platform {

// Nanoseconds on the monotonic clock (the vDSO one: tens of nanoseconds a
// read; the coarse clock is cheaper still but moves in steps of several
// milliseconds).
std::int64_t monotonic_ns() noexcept;

// Sleeps about `ns` nanoseconds.
void sleep_ns(std::int64_t ns) noexcept;

// Tells the processor that this thread is polling.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Polls `ready()` for up to `micros` microseconds; true as soon as it gives
// true. A hand-off between two busy processes then costs no scheduler
// wake-up.
template <class F>
bool spin_until(F&& ready, long micros) {
  const std::int64_t start = monotonic_ns();
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (ready()) return true;
      cpu_relax();
    }
    if ((monotonic_ns() - start) / 1000 >= micros) return false;
  }
}

}  // namespace platform
