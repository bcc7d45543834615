// Processes: identity and liveness by process id and start time, and the
// making, setting up and reaping of child processes.
//
// A process id alone can be taken again by a new process once the old one
// is gone; the start time (in clock ticks since boot, as the kernel reports
// it) tells the two apart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace platform {

// The start time of process `pid`; 0 when there is no such process (or it
// cannot be read).
std::uint64_t process_start_time(pid_t pid) noexcept;

// This process's id and start time, read once.
pid_t self_pid() noexcept;
std::uint64_t self_start_time() noexcept;

// A process: its id and start time.
struct ProcessIdentity {
  pid_t pid;
  std::uint64_t start;
  bool operator==(const ProcessIdentity& o) const noexcept { return pid == o.pid && start == o.start; }
  bool operator!=(const ProcessIdentity& o) const noexcept { return !(*this == o); }
};

// This process: its start time is read once per process (the copy a
// forked child inherits is dropped in the child), so that the call costs
// no more than a look at the process id.
ProcessIdentity this_process() noexcept;

// True while the process `pid` started at `start` runs (a zombie counts as
// ended). A `start` of 0 checks the id alone.
bool process_alive(pid_t pid, std::uint64_t start) noexcept;

// The login name of the user `uid`; empty when it has none.
std::string user_name(std::uint32_t uid);

// The value of the environment variable `name`; null when it is not set.
const char* environment_value(const char* name) noexcept;

// This process's parent.
pid_t parent_pid() noexcept;

// Forks this process: 0 in the child, the child's id in the parent. Throws
// os_error when no process can be made.
pid_t fork_process();

// Ends this process at once by SIGKILL to itself: no exit handler runs, no
// buffer is flushed, no clean-up of any library happens. For a forked
// child, which must not run its parent's.
[[noreturn]] void end_now() noexcept;

// Sends SIGKILL to the process group that the process `leader` leads (the
// processes it started, and theirs, unless they made groups of their own)
// and to `leader` itself (which may not lead its group yet, just after a
// fork). For a process known to run: while it does, its id is no other
// process's or group's.
void kill_with_group(pid_t leader) noexcept;

// Ends this process at once as end_now() does and, when it leads a process
// group of its own, every other process of that group with it.
// Async-signal-safe.
[[noreturn]] void end_with_group() noexcept;

// Starts the program at `path` (no search along PATH) with `args` (the
// program's name first) and this process's environment, in which each
// NAME=value of `overrides` replaces the variable of that name. The new
// process leads a process group of its own from the start; its standard
// input is /dev/null, its standard output and error go to the file
// `output` (created when missing, appended to), or to /dev/null when
// `output` is empty; no other descriptor of this process reaches it.
// Throws os_error when the program cannot be started.
pid_t spawn_process(const std::string& path, const std::vector<std::string>& args,
                    const std::vector<std::string>& overrides, const std::string& output);

// Asks the kernel to kill this process (SIGKILL) when its parent ends.
void die_with_parent() noexcept;


// Makes this process the leader of a process group of its own, unless it
// leads one already.
void lead_own_process_group() noexcept;

// Points standard input, output and error at /dev/null.
void silence_stdio() noexcept;

// Gives the signals on which an R session cleans up and ends (the crash
// signals SIGSEGV, SIGBUS and SIGILL, and SIGUSR1 and SIGUSR2) their
// default action again: the process ends at once, with nothing cleaned up.
void default_ending_signals() noexcept;

// True when the child `pid` (started at `start`; 0: unknown) has ended: it
// is reaped now, or it is no child of this process (someone else reaped
// it) and the process `pid` started at `start` no longer runs. Never waits.
bool child_ended(pid_t pid, std::uint64_t start) noexcept;

// The number of cores this process may run on (its affinity mask; the
// number online when the mask cannot be read), at least 1.
int usable_cores() noexcept;

}  // namespace platform
