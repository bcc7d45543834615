#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/os_error.h"

namespace platform {

namespace {

// Reads /proc/PID/stat: the state letter and the start time (field 22).
bool read_stat(pid_t pid, char& state, std::uint64_t& start) noexcept {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The command name (field 2) is in parentheses and may hold spaces or
  // parentheses itself: the fields after it start behind the last ')'.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr || p[1] != ' ') return false;
  p += 2;
  state = *p;
  // Field 3 is the state; the start time is field 22, 19 fields further.
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (p == nullptr) return false;
    ++p;
  }
  start = std::strtoull(p, nullptr, 10);
  return true;
}

}  // namespace

std::uint64_t process_start_time(pid_t pid) noexcept {
  char state = 0;
  std::uint64_t start = 0;
  return read_stat(pid, state, start) ? start : 0;
}

pid_t self_pid() noexcept { return ::getpid(); }

std::uint64_t self_start_time() noexcept {
  // Not cached: a forked child is a new process with a start time of its own.
  return process_start_time(::getpid());
}

bool process_alive(pid_t pid, std::uint64_t start) noexcept {
  if (pid <= 0) return false;
  char state = 0;
  std::uint64_t actual = 0;
  if (!read_stat(pid, state, actual)) {
    // No /proc entry to read: fall back on the signal check.
    return ::kill(pid, 0) == 0 || errno == EPERM;
  }
  if (state == 'Z' || state == 'X') return false;
  return start == 0 || actual == start;
}

pid_t parent_pid() noexcept { return ::getppid(); }

pid_t fork_process() {
  const pid_t pid = ::fork();
  if (pid < 0) throw os_error(errno);
  return pid;
}

void exit_now(int status) noexcept { ::_exit(status); }

void die_with_parent() noexcept { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }

void ignore_interrupts() noexcept { std::signal(SIGINT, SIG_IGN); }

void lead_own_process_group() noexcept {
  if (::getpgrp() != ::getpid()) ::setpgid(0, 0);
}

void silence_stdio() noexcept {
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    if (null_fd > 2) ::close(null_fd);
  }
}

bool child_ended(pid_t pid) noexcept {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return true;
  if (r < 0) return !process_alive(pid, 0);
  return false;
}

int usable_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n < 1) n = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  return n < 1 ? 1 : n;
}

}  // namespace platform
