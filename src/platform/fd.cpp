/*
 * Closes the held descriptor before taking another; a negative one means none.
 */
#include "platform/fd.h"

#include <unistd.h>

namespace platform {

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace platform
