#include "heap/watch.h"

#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

namespace heap {

namespace {

// The vDSO clock: tens of nanoseconds (the coarse clock is cheaper still
// but moves in steps of several milliseconds).
std::int64_t now_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Kept open: one pread per figure. /proc/self is resolved when the file is
// opened, so a forked child opens its own.
int statm_fd() noexcept {
  static int fd = -1;
  static pid_t owner = 0;
  const pid_t self = ::getpid();
  if (owner != self) {
    if (fd >= 0) ::close(fd);
    fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    owner = self;
  }
  return fd;
}

}  // namespace

std::uint64_t anonymous_resident() noexcept {
  const int fd = statm_fd();
  if (fd < 0) return 0;
  char buf[128];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  buf[n] = '\0';
  unsigned long long size = 0, resident = 0, shared = 0;
  if (std::sscanf(buf, "%llu %llu %llu", &size, &resident, &shared) != 3) return 0;
  if (shared > resident) return 0;
  static const long page = ::sysconf(_SC_PAGESIZE);
  return static_cast<std::uint64_t>(resident - shared) * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

void trim() noexcept { ::malloc_trim(0); }

void Watch::set_limit(std::uint64_t limit) noexcept {
  limit_ = limit;
  mark_ = anonymous_resident();
  last_read_ns_ = now_ns();
}

bool Watch::due(std::int64_t interval_ns) noexcept {
  if (limit_ == 0) return false;
  const std::int64_t now = now_ns();
  if (now - last_read_ns_ < interval_ns) return false;
  last_read_ns_ = now;
  const std::uint64_t level = anonymous_resident();
  if (level == 0) return false;
  if (mark_ == 0 || level < mark_) {
    mark_ = level;
    return false;
  }
  return level - mark_ > limit_;
}

void Watch::collected() noexcept {
  trim();
  ++collections_;
  last_read_ns_ = now_ns();
  const std::uint64_t level = anonymous_resident();
  if (level != 0) mark_ = level;
}

}  // namespace heap
