// How a pool worker's process is made and set up.
#pragma once

#include "platform/process.h"

namespace pool {

// Forks a worker of this process. The child (which gets 0) leads a process
// group of its own, so a Ctrl-C in the master's terminal does not reach it;
// it is killed with its parent, ignores interrupts, and has /dev/null for
// standard input, output and error. A child whose parent ended before it
// got that far ends at once (status 1). Throws platform::os_error in the
// parent when no process can be made.
pid_t fork_worker();

// Readies a process started as a worker of `master`: it is killed with its
// parent, ignores interrupts and leads a process group of its own. False,
// with nothing more done, when its parent is no longer `master` (the master
// died before the kernel was asked to kill the worker with it).
bool become_worker(pid_t master);

}  // namespace pool
