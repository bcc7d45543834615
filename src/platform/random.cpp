/*
 * Fills buffers from the kernel's getrandom and turns such bytes into hexadecimal text. When the
 * kernel answers ENOSYS, the part still missing is read from /dev/urandom, so either way the
 * caller gets a full buffer or an os_error.
 */
#include "platform/random.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "platform/fd.h"

namespace platform {

namespace {

// The same bytes from /dev/urandom, for a kernel without getrandom.
void urandom_bytes(char* p, std::size_t length) {
  Fd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw os_error(errno);
  while (length > 0) {
    const ssize_t n = ::read(fd.get(), p, length);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes does not set errno, so the end of the file is reported as EIO; going on
    // would loop forever.
    if (n <= 0) throw os_error(n < 0 ? errno : EIO);
    p += n;
    length -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void random_bytes(void* data, std::size_t length) {
  char* p = static_cast<char*>(data);
  while (length > 0) {
    const ssize_t n = ::getrandom(p, length, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS) return urandom_bytes(p, length);
      throw os_error(errno);
    }
    p += n;
    length -= static_cast<std::size_t>(n);
  }
}

std::string random_hex(std::size_t bytes) {
  static const char digits[] = "0123456789abcdef";
  std::vector<unsigned char> raw(bytes);
  random_bytes(raw.data(), raw.size());
  std::string out;
  out.reserve(2 * bytes);
  for (unsigned char b : raw) {
    // The high half goes first: the byte 0x3f gives "3f".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace platform
