// How a pool worker's process is made and set up.
#pragma once

#include "platform/process.h"

namespace pool {

// Forks a worker of this process. The child (which gets 0) leads a process
// group of its own, so a Ctrl-C in the master's terminal does not reach it;
// it is killed with its parent, ignores interrupts, has /dev/null for
// standard input, and appends its standard output and error to the file
// `log` (/dev/null when `log` is null or cannot be opened), line by line. A
// child whose parent ended before it got that far ends at once (status 1).
// Throws platform::os_error in the parent when no process can be made.
pid_t fork_worker(const char* log);

// Readies a process started as a worker of `master`: it is killed with its
// parent, ignores interrupts, leads a process group of its own and writes
// its standard output and error line by line. False,
// with nothing more done, when its parent is no longer `master` (the master
// died before the kernel was asked to kill the worker with it).
bool become_worker(pid_t master);

}  // namespace pool
