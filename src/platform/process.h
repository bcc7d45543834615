// Identity and liveness of processes, by process id and start time.
//
// A process id alone can be taken again by a new process once the old one
// is gone; the start time (in clock ticks since boot, as the kernel reports
// it) tells the two apart.
#pragma once

#include <cstdint>

#include <sys/types.h>

namespace platform {

// The start time of process `pid`; 0 when there is no such process (or it
// cannot be read).
std::uint64_t process_start_time(pid_t pid) noexcept;

// This process's id and start time, read once.
pid_t self_pid() noexcept;
std::uint64_t self_start_time() noexcept;

// True while the process `pid` started at `start` runs (a zombie counts as
// ended). A `start` of 0 checks the id alone.
bool process_alive(pid_t pid, std::uint64_t start) noexcept;

}  // namespace platform
