#include "platform/memory.h"

#include <cstdio>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

namespace platform {

namespace {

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

void trim_heap() noexcept { ::malloc_trim(0); }

}  // namespace platform
