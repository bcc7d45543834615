#include "pool/worker_process.h"

#include "platform/stdio.h"

namespace pool {

pid_t fork_worker(const char* log) {
  const pid_t parent = platform::self_pid();
  // What C's streams hold is written now, or the child would write it again.
  platform::flush_stdio();
  const pid_t pid = platform::fork_process();
  if (pid > 0) return pid;
  platform::lead_own_process_group();
  platform::die_with_parent();
  if (platform::parent_pid() != parent) platform::exit_now(1);
  platform::ignore_interrupts();
  if (log == nullptr) {
    platform::silence_stdio();
  } else {
    platform::stdio_to_file(log);
  }
  platform::line_buffer_stdio();
  return 0;
}

bool become_worker(pid_t master) {
  platform::die_with_parent();
  if (platform::parent_pid() != master) return false;
  platform::ignore_interrupts();
  platform::lead_own_process_group();
  platform::line_buffer_stdio();
  return true;
}

}  // namespace pool
