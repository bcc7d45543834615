/*
 * Sleeps on a shared word and wakes its sleepers by the raw futex call, leaving changes of the
 * word to the callers.
 */
#include "platform/wake.h"

#include <climits>

#include <time.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "the futex word must be a plain 32-bit word");

void word_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected, double seconds) noexcept {
  if (!(seconds > 0)) return;
  // The cap keeps the nanoseconds within long long; 1.5 becomes 1 s and 500000000 ns.
  const double capped = seconds > 1e6 ? 1e6 : seconds;
  const auto ns = static_cast<long long>(capped * 1e9);
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
  ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
  // The kernel compares the word with expected before sleeping, so a change made just before is
  // not slept through; FUTEX_PRIVATE_FLAG would confine it to one process.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT, expected, &ts, nullptr, 0);
}

void word_wake_all(std::atomic<std::uint32_t>* word) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

unsigned effective_uid() noexcept { return static_cast<unsigned>(geteuid()); }

}  // namespace platform
