// Waiting on a shared 32-bit word: a process sleeps until another changes
// the word and wakes it (a futex of memory mapped by several processes), or
// until a time-out. For the wake-up counters of named pools and of the CPU
// budget.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

// Sleeps while `*word` holds `expected`, at most `seconds` (> 0). Returns at
// a wake-up, a signal, a change of the word or the time-out alike: the
// caller looks at what it waits for again.
void word_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected, double seconds) noexcept;

// Wakes every process sleeping on `word`.
void word_wake_all(std::atomic<std::uint32_t>* word) noexcept;

// This process's effective user id.
unsigned effective_uid() noexcept;

}  // namespace platform
