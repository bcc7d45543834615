/*
 * Redirects the standard streams or writes to them by raw system calls, and opens files for
 * appending.
 */
#include "platform/stdio.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

void write_all(int fd, const char* data, std::size_t length) noexcept {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    // A signal before any byte went out only repeats the call; a short write continues at the
    // first byte left.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
}

}  // namespace

Fd open_append(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw os_error(errno);
  return Fd(fd);
}

bool stdio_to_file(const char* path) noexcept {
  const int null_fd = ::open("/dev/null", O_RDWR);
  const int log_fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  const int out = log_fd >= 0 ? log_fd : null_fd;
  if (null_fd >= 0) ::dup2(null_fd, 0);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  // If a standard stream was closed at entry, open may itself return 0 to 2, and closing that
  // number would undo the redirection.
  if (null_fd > 2) ::close(null_fd);
  if (log_fd > 2) ::close(log_fd);
  return log_fd >= 0;
}

void write_standard(bool error, const char* data, std::size_t length) noexcept {
  write_all(error ? 2 : 1, data, length);
}

}  // namespace platform
