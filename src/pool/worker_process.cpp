#include "pool/worker_process.h"

namespace pool {

pid_t start_worker(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& overrides, const std::string& log) {
  return platform::spawn_process(program, args, overrides, log);
}

pid_t fork_worker() {
  const pid_t parent = platform::self_pid();
  const pid_t pid = platform::fork_process();
  if (pid > 0) return pid;
  platform::lead_own_process_group();
  platform::die_with_parent();
  if (platform::parent_pid() != parent) platform::exit_now(1);
  platform::ignore_interrupts();
  platform::silence_stdio();
  return 0;
}

bool become_worker(pid_t master) {
  platform::die_with_parent();
  if (platform::parent_pid() != master) return false;
  platform::ignore_interrupts();
  platform::lead_own_process_group();
  return true;
}

}  // namespace pool
