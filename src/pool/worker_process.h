// How a pool worker's process is made and set up.
#pragma once

#include <string>
#include <vector>

#include "platform/process.h"

namespace pool {

// Starts an Rscript worker: `program` with `args`, this process's
// environment with `overrides` (NAME=value) in it, its output and errors
// appended to `log` (discarded when empty). It leads a process group of its
// own from the start, so a Ctrl-C in the master's terminal does not reach
// it. Throws platform::os_error when it cannot be started.
pid_t start_worker(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& overrides, const std::string& log);

// Readies a process started as a worker of `master`: it is killed with its
// parent, ignores interrupts and leads a process group of its own. False,
// with nothing more done, when its parent is no longer `master` (the master
// died before the kernel was asked to kill the worker with it).
bool become_worker(pid_t master);

// Forks a worker of this process. The child (which gets 0) leads a process
// group of its own, so a Ctrl-C in the master's terminal does not reach it;
// it is killed with its parent, ignores interrupts, has /dev/null for
// standard input, and appends its standard output and error to the file
// `log` (/dev/null when `log` is null or cannot be opened). The signals on
// which R cleans up and ends at once (a crash: SIGSEGV, SIGBUS, SIGILL;
// SIGUSR1, SIGUSR2) end it with no clean-up instead: R's would remove the
// temporary directory it shares with the master. A child whose parent ended
// before it got that far ends at once. Throws platform::os_error in the
// parent when no process can be made.
pid_t fork_worker(const char* log);

// Ends a forked worker: nothing of the master's (exit handlers, R's exit,
// buffers) runs in it.
[[noreturn]] void end_forked_worker() noexcept;

}  // namespace pool
