#include "shared_data/segment.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/process.h"

namespace shared_data {

namespace {

const char kPrefix[] = "norbshare_";
const char kMark[8] = {'N', 'O', 'R', 'B', 'S', 'H', 'R', '1'};

struct Header {
  char mark[8];
  std::uint64_t total;
  std::uint64_t creator_pid;
  std::uint64_t creator_start;
};

std::atomic<unsigned long> counter{0};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string os_name(const std::string& name) { return "/" + name; }

// Digits only, at least one, no more than `max`.
bool digits(const char*& p, std::uint64_t& value, int max) {
  const char* s = p;
  value = 0;
  while (*p >= '0' && *p <= '9') {
    if (p - s >= max) return false;
    value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    ++p;
  }
  return p > s;
}

void pwrite_all(int fd, std::uint64_t offset, const void* data, std::size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const std::size_t chunk = length < (std::size_t(1) << 30) ? length : (std::size_t(1) << 30);
    const ssize_t n = ::pwrite(fd, p, chunk, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw platform::os_error(errno);
    }
    p += n;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::size_t>(n);
  }
}

bool pread_all(int fd, std::uint64_t offset, void* data, std::size_t length) {
  char* p = static_cast<char*>(data);
  while (length > 0) {
    const ssize_t n = ::pread(fd, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// Opens a complete segment of this user read-only and returns its
// descriptor and size; throws os_error otherwise.
int open_checked(const std::string& name, std::uint64_t& total) {
  pid_t pid;
  std::uint64_t start;
  if (!parse_name(name, pid, start)) throw platform::os_error(EINVAL, "not a shared data name");
  const int fd = ::shm_open(os_name(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT)
      throw platform::os_error(e, "the shared data no longer exist (their creator has released them or ended; to keep shared data, store unshare(x))");
    throw platform::os_error(e);
  }
  Fd guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) throw platform::os_error(errno);
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 || !S_ISREG(st.st_mode))
    throw platform::os_error(EACCES, "the shared data segment is not an owner-only segment of this user");
  Header h;
  if (static_cast<std::uint64_t>(st.st_size) < first_region_offset() || !pread_all(fd, 0, &h, sizeof h) ||
      std::memcmp(h.mark, kMark, sizeof kMark) != 0 || h.total != static_cast<std::uint64_t>(st.st_size))
    throw platform::os_error(EINVAL, "not a complete shared data segment");
  total = h.total;
  return guard.release();
}

}  // namespace

std::size_t page_size() noexcept {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::uint64_t page_round(std::uint64_t n) noexcept {
  const std::uint64_t p = page_size();
  return (n + p - 1) / p * p;
}

std::uint64_t first_region_offset() noexcept { return page_round(sizeof(Header)); }

bool parse_name(const std::string& name, pid_t& pid, std::uint64_t& start) noexcept {
  const std::size_t plen = sizeof kPrefix - 1;
  if (name.size() > 80 || name.compare(0, plen, kPrefix) != 0) return false;
  const char* p = name.c_str() + plen;
  std::uint64_t v_pid, v_start, v_count;
  if (!digits(p, v_pid, 10) || *p++ != '_') return false;
  if (!digits(p, v_start, 20) || *p++ != '_') return false;
  if (!digits(p, v_count, 20) || *p != '\0') return false;
  if (v_pid == 0 || v_pid > 0x7fffffff) return false;
  pid = static_cast<pid_t>(v_pid);
  start = v_start;
  return true;
}

NewSegment::NewSegment(std::uint64_t total) : total_(total) {
  if (total < first_region_offset() || total > static_cast<std::uint64_t>(INT64_MAX))
    throw platform::os_error(EFBIG);
  const pid_t pid = platform::self_pid();
  const std::uint64_t start = platform::self_start_time();
  for (int attempt = 0;; ++attempt) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s%d_%llu_%lu", kPrefix, static_cast<int>(pid),
                  static_cast<unsigned long long>(start), counter.fetch_add(1) + 1);
    fd_ = ::shm_open(os_name(buf).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
      name_ = buf;
      break;
    }
    // A name left by an earlier process with our pid and start time is
    // skipped; any other failure is final.
    if (errno != EEXIST || attempt > 1000) throw platform::os_error(errno);
  }
  int e = ::fchmod(fd_, 0600) == 0 ? 0 : errno;
  if (e == 0) {
    do {
      e = ::posix_fallocate(fd_, 0, static_cast<off_t>(total));
    } while (e == EINTR);
  }
  if (e != 0) {
    ::close(fd_);
    ::shm_unlink(os_name(name_).c_str());
    fd_ = -1;
    throw platform::os_error(e);
  }
}

NewSegment::~NewSegment() {
  if (fd_ >= 0) ::close(fd_);
  if (!complete_ && !name_.empty()) ::shm_unlink(os_name(name_).c_str());
}

void NewSegment::write(std::uint64_t offset, const void* data, std::size_t length) {
  if (offset > total_ || length > total_ - offset) throw platform::os_error(EINVAL, "write outside the segment");
  pwrite_all(fd_, offset, data, length);
}

void NewSegment::complete() {
  Header h;
  std::memset(&h, 0, sizeof h);
  std::memcpy(h.mark, kMark, sizeof kMark);
  h.total = total_;
  h.creator_pid = static_cast<std::uint64_t>(platform::self_pid());
  h.creator_start = platform::self_start_time();
  pwrite_all(fd_, 0, &h, sizeof h);
  ::close(fd_);
  fd_ = -1;
  complete_ = true;
}

RegionMap::RegionMap(const std::string& name, std::uint64_t offset, std::uint64_t bytes)
    : bytes_(bytes), name_(name), offset_(offset) {
  std::uint64_t total = 0;
  Fd fd(open_checked(name, total));
  if (offset % page_size() != 0 || offset < first_region_offset() || offset > total || bytes > total - offset)
    throw platform::os_error(EINVAL, "the region lies outside the shared data segment");
  if (bytes == 0) {
    static double empty[2];
    data_ = empty;
    return;
  }
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd.get(), static_cast<off_t>(offset));
  if (p == MAP_FAILED) throw platform::os_error(errno);
  data_ = p;
}

RegionMap::~RegionMap() {
  if (bytes_ > 0 && data_ != nullptr) ::munmap(data_, bytes_);
}

bool RegionMap::written() const noexcept {
  if (bytes_ == 0) return false;
  const std::size_t ps = page_size();
  const std::size_t pages = (bytes_ + ps - 1) / ps;
  // The kernel's page map tells a private copy (an anonymous page) from a
  // page of the segment (a file page) without reading the data.
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    Fd guard(fd);
    const std::uint64_t first = reinterpret_cast<std::uintptr_t>(data_) / ps;
    std::vector<std::uint64_t> entries(pages < 65536 ? pages : 65536);
    bool readable = true;
    for (std::size_t done = 0; done < pages && readable;) {
      const std::size_t n = pages - done < entries.size() ? pages - done : entries.size();
      if (!pread_all(fd, (first + done) * 8, entries.data(), n * 8)) {
        readable = false;
        break;
      }
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t e = entries[i];
        const bool present = (e >> 63) & 1, swapped = (e >> 62) & 1, file = (e >> 61) & 1;
        if (swapped || (present && !file)) return true;
      }
      done += n;
    }
    if (readable) return false;
  }
  // No page map: compare with the segment's content.
  std::uint64_t total = 0;
  int sfd;
  try {
    sfd = open_checked(name_, total);
  } catch (...) {
    return true;
  }
  Fd sguard(sfd);
  std::vector<char> buf(std::size_t(1) << 20);
  for (std::uint64_t done = 0; done < bytes_;) {
    const std::size_t n = bytes_ - done < buf.size() ? static_cast<std::size_t>(bytes_ - done) : buf.size();
    if (!pread_all(sfd, offset_ + done, buf.data(), n)) return true;
    if (std::memcmp(buf.data(), static_cast<const char*>(data_) + done, n) != 0) return true;
    done += n;
  }
  return false;
}

bool segment_exists(const std::string& name) noexcept {
  std::uint64_t total = 0;
  try {
    Fd fd(open_checked(name, total));
    return true;
  } catch (...) {
    return false;
  }
}

bool remove_segment(const std::string& name) noexcept {
  pid_t pid;
  std::uint64_t start;
  if (!parse_name(name, pid, start)) return false;
  return ::shm_unlink(os_name(name).c_str()) == 0;
}

int remove_stale_segments() noexcept {
  DIR* dir = ::opendir("/dev/shm");
  if (dir == nullptr) return 0;
  std::vector<std::string> stale;
  const uid_t me = ::geteuid();
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    pid_t pid;
    std::uint64_t start;
    if (!parse_name(name, pid, start)) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_uid != me || !S_ISREG(st.st_mode)) continue;
    if (!platform::process_alive(pid, start)) stale.push_back(name);
  }
  ::closedir(dir);
  int removed = 0;
  for (const auto& name : stale)
    if (::shm_unlink(os_name(name).c_str()) == 0) ++removed;
  return removed;
}

std::int64_t free_shared_bytes() noexcept {
  struct statvfs s;
  if (::statvfs("/dev/shm", &s) != 0) return -1;
  return static_cast<std::int64_t>(s.f_bavail) * static_cast<std::int64_t>(s.f_frsize);
}

}  // namespace shared_data
