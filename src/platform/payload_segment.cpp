/*
 * Creates, grows, maps and removes shared-memory objects that hold payload bytes, reporting
 * failures as errno values. A writer's record keeps its descriptor open beside the mapping,
 * because growing reserves pages through it and the link check asks it for the link count. A
 * reader maps the same object by name after its type, owner, mode and size are checked on the
 * opened descriptor. Both sides end in the same unmapping, which resets the record.
 */
#include "platform/payload_segment.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/shm.h"

namespace platform {

namespace {

// "/" + name, the name shm_open takes; false when it does not fit.
bool os_name(const char* name, char (&out)[kPayloadNameMax + 2]) noexcept {
  const std::size_t n = std::strlen(name);
  // The buffer holds the slash, up to 200 characters and the NUL, 202 bytes in all; a second slash
  // is refused.
  if (n == 0 || n > kPayloadNameMax || std::strchr(name, '/') != nullptr) return false;
  out[0] = '/';
  std::memcpy(out + 1, name, n + 1);
  return true;
}

// posix_fallocate returns its error instead of setting errno, and extends the file when the range
// ends beyond it.
int reserve(int fd, std::size_t from, std::size_t to) noexcept {
  int e;
  do {
    e = ::posix_fallocate(fd, static_cast<off_t>(from), static_cast<off_t>(to - from));
  } while (e == EINTR);
  return e;
}

}  // namespace

int payload_create(PayloadSegment& s, const char* name, std::size_t size) noexcept {
  char path[kPayloadNameMax + 2];
  if (!os_name(name, path) || size == 0) return EINVAL;
  const int fd = ::shm_open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  // The umask can clear bits from the mode given to shm_open, so it is set again here.
  int e = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  if (e == 0) e = reserve(fd, 0, size);
  void* p = MAP_FAILED;
  if (e == 0) {
    p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) e = errno;
  }
  if (e != 0) {
    ::shm_unlink(path);
    ::close(fd);
    return e;
  }
  s.fd = fd;
  s.data = static_cast<char*>(p);
  s.size = size;
  std::memcpy(s.name, name, std::strlen(name) + 1);
  return 0;
}

int payload_grow(PayloadSegment& s, std::size_t size) noexcept {
  if (s.fd < 0 || size <= s.size) return EINVAL;
  // Only the added range is reserved: growing from 4096 to 10000 asks for 5904 bytes at offset
  // 4096.
  const int e = reserve(s.fd, s.size, size);
  if (e != 0) {
    // The file keeps its size: the pages reserved beyond it go again.
    while (::ftruncate(s.fd, static_cast<off_t>(s.size)) != 0 && errno == EINTR) {
    }
    return e;
  }
#ifdef MREMAP_MAYMOVE
  void* p = ::mremap(s.data, s.size, size, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return errno;
#else
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, s.fd, 0);
  if (p == MAP_FAILED) return errno;
  ::munmap(s.data, s.size);
#endif
  s.data = static_cast<char*>(p);
  s.size = size;
  return 0;
}

void payload_close(PayloadSegment& s, bool remove) noexcept {
  if (s.fd < 0) return;
  if (remove) {
    char path[kPayloadNameMax + 2];
    if (os_name(s.name, path)) ::shm_unlink(path);
  }
  payload_unmap(s);
}

bool payload_linked(const PayloadSegment& s) noexcept { return payload_view_linked(s); }

int payload_map(const char* name, std::size_t size, PayloadView& v) noexcept {
  char path[kPayloadNameMax + 2];
  if (!os_name(name, path) || size == 0) return EINVAL;
  const int fd = ::shm_open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) return errno;
  struct stat st;
  int e = ::fstat(fd, &st) == 0 ? 0 : errno;
  // Any group or other bit refuses the object: 0640 & 077 leaves 040, so EACCES.
  if (e == 0 && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0))
    e = EACCES;
  if (e == 0 && static_cast<std::uint64_t>(st.st_size) < size) e = ENODATA;
  void* p = MAP_FAILED;
  if (e == 0) {
    // From here `size` is the whole file, which may exceed the minimum asked for.
    size = static_cast<std::size_t>(st.st_size);
    p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) e = errno;
  }
  if (e != 0) {
    ::close(fd);
    return e;
  }
  v.fd = fd;
  v.data = static_cast<char*>(p);
  v.size = size;
  return 0;
}

void payload_unmap(PayloadView& v) noexcept {
  if (v.data != nullptr) ::munmap(v.data, v.size);
  if (v.fd >= 0) ::close(v.fd);
  // With the record reset, a second call does nothing.
  v.fd = -1;
  v.data = nullptr;
  v.size = 0;
}

bool payload_view_linked(const PayloadView& v) noexcept {
  struct stat st;
  // The count belongs to the opened object, so a new one made under the same name is not mistaken
  // for it.
  return v.fd >= 0 && ::fstat(v.fd, &st) == 0 && st.st_nlink > 0;
}

std::size_t payload_remove_all(const std::string& prefix) noexcept {
  // An empty prefix would match every name, since strncmp over 0 characters gives 0.
  if (prefix.empty()) return 0;
  std::size_t n = 0;
  try {
    const std::vector<std::string> found = own_objects(
        [&](const char* name) { return std::strncmp(name, prefix.c_str(), prefix.size()) == 0; });
    for (const std::string& name : found)
      if (shm_remove(name)) ++n;
  } catch (...) {
  }
  return n;
}

std::uint64_t payload_space_total() noexcept {
  struct statvfs fs;
  if (::statvfs("/dev/shm", &fs) != 0) return 0;
  // f_blocks counts units of f_frsize bytes; widening first keeps the product in 64 bits.
  return static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
}

}  // namespace platform
