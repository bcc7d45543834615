// This process's memory, as the kernel counts it.
#pragma once

#include <cstdint>

namespace platform {

// The anonymous resident memory of this process in bytes (resident minus
// file-backed and shared pages, from /proc/self/statm); 0 when it cannot be
// read. Cheap enough to ask often: the file stays open (a forked child
// opens its own).
std::uint64_t anonymous_resident() noexcept;

// Gives memory freed by the heap back to the system.
void trim_heap() noexcept;

}  // namespace platform
