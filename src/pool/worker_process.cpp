#include "pool/worker_process.h"

#include "platform/stdio.h"

namespace pool {

pid_t start_worker(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& overrides, const std::string& log) {
  return platform::spawn_process(program, args, overrides, log);
}

bool become_worker(pid_t master) {
  platform::die_with_parent();
  if (platform::parent_pid() != master) return false;
  // A process group of its own: a terminal's Ctrl-C does not reach it. R's
  // SIGINT handler stays: the task signal raises SIGINT (task_signals.h).
  platform::lead_own_process_group();
  return true;
}

pid_t fork_worker(const char* log) {
  const pid_t parent = platform::self_pid();
  const pid_t pid = platform::fork_process();
  if (pid > 0) return pid;
  platform::lead_own_process_group();
  platform::die_with_parent();
  if (platform::parent_pid() != parent) end_forked_worker();
  if (log == nullptr) {
    platform::silence_stdio();
  } else {
    platform::stdio_to_file(log);
  }
  platform::default_ending_signals();
  return 0;
}

void end_forked_worker() noexcept { platform::end_now(); }

}  // namespace pool
