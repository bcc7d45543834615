#include "platform/process.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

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

}  // namespace platform
