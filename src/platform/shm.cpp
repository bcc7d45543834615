/*
 * Creates, opens, checks and maps the entries of /dev/shm. A new object starts as a draft under a
 * name unique to this process, gets its space reserved before it is filled, and reaches its real
 * name either by a hard link, which fails if the name is taken, or by a rename over a stale
 * object. Opening for use relies on the descriptor: owner, mode and identity are read from the
 * open object, so a name that changes meanwhile cannot mix two objects up. The sweep of dead
 * drafts parses the names that new_draft_name writes, so the two must change together.
 */
#include "platform/shm.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/process.h"

namespace platform {

namespace {

std::string os_name(const std::string& name) { return "/" + name; }

constexpr const char* kDraftPrefix = "norbIPC-draft-";

// An inode number is unique only within its device and can be reused once the object is gone, so a
// comparison holds only while one side is kept open.
bool same_object(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the drafts of this user's processes that ended (killed while
// building an object); the pid and start time are in the draft's name.
void remove_dead_drafts() noexcept {
  DIR* dir = ::opendir("/dev/shm");
  if (dir == nullptr) return;
  const uid_t me = ::geteuid();
  const std::size_t n = std::strlen(kDraftPrefix);
  while (dirent* e = ::readdir(dir)) {
    if (std::strncmp(e->d_name, kDraftPrefix, n) != 0) continue;
    unsigned long long pid = 0, start = 0, serial = 0;
    // All three numbers must parse: a tail of "812-5521-1" gives 3, while "812-5521" gives 2 and
    // the entry is left alone.
    if (std::sscanf(e->d_name + n, "%llu-%llu-%llu", &pid, &start, &serial) != 3) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_uid != me || !S_ISREG(st.st_mode)) continue;
    // The start time goes with the pid because the system reuses pids.
    if (process_alive(static_cast<pid_t>(pid), start)) continue;
    ::unlinkat(::dirfd(dir), e->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace

std::string shm_path(const std::string& name) { return "/dev/shm/" + name; }

std::size_t page_size() noexcept {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

Fd shm_create_exclusive(const std::string& name) {
  const int fd =
      ::shm_open(os_name(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw os_error(errno);
  return Fd(fd);
}

Fd shm_open_readonly(const std::string& name, bool follow_links) {
  const int flags = O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  const int fd = ::shm_open(os_name(name).c_str(), flags, 0);
  if (fd < 0) throw os_error(errno);
  return Fd(fd);
}

void require_private(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throw os_error(errno);
  // Mode 0600 & 077 is 0 and passes; 0640 & 077 is 040 and is refused.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) throw os_error(EACCES);
}

Fd shm_open_private(const std::string& name) {
  const int fd = ::shm_open(os_name(name).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) throw os_error(errno);
  // The descriptor gets its owner before the check, so a throw from require_private does not leak
  // it.
  Fd out(fd);
  require_private(out.get());
  return out;
}

PrivateName::PrivateName(const std::string& name)
    : name_(name), fd_(shm_open_readonly(name, false)) {
  require_private(fd_.get());
}

// fd_ has stayed open since the constructor, so the checked object's inode cannot have been given
// to a newer one; equal device and inode therefore mean the same object. A name that can no longer
// be opened is reported as EACCES, whatever the cause.
void PrivateName::confirm() const {
  struct stat checked, now;
  if (::fstat(fd_.get(), &checked) != 0) throw os_error(errno);
  const int fd = ::shm_open(os_name(name_).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) throw os_error(EACCES);
  const Fd again(fd);
  if (::fstat(again.get(), &now) != 0) throw os_error(errno);
  if (now.st_dev != checked.st_dev || now.st_ino != checked.st_ino) throw os_error(EACCES);
}

bool shm_name_free(const std::string& name) {
  const std::string path = os_name(name);
  const int fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw os_error(errno);
  }
  ::close(fd);
  // The name is ours while the entries are looked at: another kind's entry
  // holding it (a semaphore's "sem." + name, a task queue's name + "(Shm)")
  // makes it taken as well.
  bool taken = false;
  if (DIR* dir = ::opendir("/dev/shm")) {
    while (dirent* e = ::readdir(dir)) {
      // The claimed entry itself is passed over. For the name "job", "sem.job" makes it taken, and
      // so does an unrelated "jobs".
      if (name != e->d_name && std::strstr(e->d_name, name.c_str()) != nullptr) {
        taken = true;
        break;
      }
    }
    ::closedir(dir);
  }
  ::shm_unlink(path.c_str());
  return !taken;
}

bool shm_remove(const std::string& name) noexcept {
  return ::shm_unlink(os_name(name).c_str()) == 0;
}

ObjectStatus object_status(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throw os_error(errno);
  ObjectStatus out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.regular = S_ISREG(st.st_mode);
  out.own = st.st_uid == ::geteuid();
  out.owner_only = (st.st_mode & 077) == 0;
  return out;
}

bool object_owner(const std::string& name, std::uint32_t& uid) noexcept {
  struct stat st;
  if (::lstat(shm_path(name).c_str(), &st) != 0) return false;
  uid = static_cast<std::uint32_t>(st.st_uid);
  return true;
}

// On failure `size` keeps its former value.
bool object_size(int fd, std::uint64_t& size) noexcept {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

void reserve_owner_only(int fd, std::uint64_t size) {
  // The mode passed at creation is cut by the umask (0277 would leave 0400), whereas fchmod sets
  // it exactly.
  int e = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  if (e == 0) {
    do {
      // posix_fallocate returns its error number and does not set errno, so the loop and the throw
      // below test e.
      e = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    } while (e == EINTR);
  }
  if (e != 0) throw os_error(e);
}

void write_at(int fd, std::uint64_t offset, const void* data, std::size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    // At most 1 GiB is asked for per call, so 2.5 GiB takes at least three. A short write is no
    // error: the loop goes on from the bytes really written.
    const std::size_t chunk = length < (std::size_t(1) << 30) ? length : (std::size_t(1) << 30);
    const ssize_t n = ::pwrite(fd, p, chunk, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    p += n;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::size_t>(n);
  }
}

bool read_at(int fd, std::uint64_t offset, void* data, std::size_t length) noexcept {
  char* p = static_cast<char*>(data);
  while (length > 0) {
    const ssize_t n = ::pread(fd, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // 0 means the end of the object. Reading 16 bytes from a 10-byte object gets 10, then 0, and
    // returns false with the buffer partly filled.
    if (n <= 0) return false;
    p += n;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

Mapping::Mapping(int fd, std::uint64_t offset, std::size_t bytes, bool shared) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, shared ? MAP_SHARED : MAP_PRIVATE, fd,
                   static_cast<off_t>(offset));
  // The members are set only after success, because a throwing constructor runs no destructor for
  // this object.
  if (p == MAP_FAILED) throw os_error(errno);
  data_ = p;
  bytes_ = bytes;
}

Mapping::~Mapping() {
  if (data_ != nullptr) ::munmap(data_, bytes_);
}

// The address does not change, so pointers into the mapping outlive the move; the emptied source
// then unmaps nothing.
Mapping::Mapping(Mapping&& other) noexcept : data_(other.data_), bytes_(other.bytes_) {
  other.data_ = nullptr;
  other.bytes_ = 0;
}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, bytes_);
    data_ = other.data_;
    bytes_ = other.bytes_;
    other.data_ = nullptr;
    other.bytes_ = 0;
  }
  return *this;
}

namespace {

// A temporary name of this process's, free when made.
std::string new_draft_name() {
  static std::atomic<std::uint64_t> serial{0};
  static pid_t swept = 0;
  // A pid is stored, not a flag, so a forked child with its own pid sweeps again.
  if (swept != self_pid()) {
    swept = self_pid();
    remove_dead_drafts();
  }
  for (;;) {
    std::string name = kDraftPrefix + std::to_string(self_pid()) + "-" +
                       std::to_string(self_start_time()) + "-" + std::to_string(++serial);
    struct stat st;
    // The name is only looked up, not claimed. Another creator may still take it, which the
    // exclusive create in Draft detects.
    if (::lstat(shm_path(name).c_str(), &st) != 0 && errno == ENOENT) return name;
  }
}

// The names shm_open takes: no '/' inside, not empty, not "." or "..".
void require_shm_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    throw os_error(EINVAL);
}

bool link_name(const std::string& draft, const std::string& name) {
  require_shm_name(name);
  // The kernel tests for the name and makes the link in one step, so of several publishers of a
  // free name just one succeeds. Afterwards both names lead to the object until the draft's is
  // removed.
  if (::link(shm_path(draft).c_str(), shm_path(name).c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw os_error(errno);
  }
  shm_remove(draft);
  return true;
}

bool rename_over_stale(const std::string& draft, const std::string& name, int stale) {
  require_shm_name(name);
  // The lock is the stale object's own: it goes with the object, also when
  // a replacer dies holding it.
  int rc;
  do {
    rc = ::flock(stale, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw os_error(errno);
  struct stat held, under_name;
  // Say A and B both hold the same stale object. A locks, renames and unlocks; B then gets the
  // lock, finds another inode under the name and returns false. Without this comparison B would
  // replace A's finished object.
  const bool still = ::fstat(stale, &held) == 0 &&
                     ::lstat(shm_path(name).c_str(), &under_name) == 0 &&
                     same_object(held, under_name);
  int err = 0;
  // errno is saved at once, since the unlock that follows may overwrite it.
  if (still && ::rename(shm_path(draft).c_str(), shm_path(name).c_str()) != 0) err = errno;
  ::flock(stale, LOCK_UN);
  if (err != 0) throw os_error(err);
  return still;
}

}  // namespace

// The base class has already chosen name_, so the first round tries that one and a new name is
// made only on EEXIST.
Draft::Draft(std::uint64_t size) {
  for (;;) {
    try {
      fd_ = shm_create_exclusive(name_);
      break;
    } catch (const os_error& e) {
      // Taken in the meantime: another name.
      if (e.code() != EEXIST) throw;
      name_ = new_draft_name();
    }
  }
  // A failure here leaves through ~NamedDraft, which removes the name.
  reserve_owner_only(fd_.get(), size);
}

NamedDraft::NamedDraft() : name_(new_draft_name()) {}

NamedDraft::~NamedDraft() {
  // After a publish or replace the temporary name is already gone. If either one throws,
  // published_ is still false and the name is removed here.
  if (!published_) shm_remove(name_);
}

bool NamedDraft::publish(const std::string& name) {
  published_ = link_name(name_, name);
  return published_;
}

// After false the draft still exists under its temporary name, so the same draft can be offered
// again, as publish_over_stale does.
bool NamedDraft::replace(const std::string& name, int stale) {
  published_ = rename_over_stale(name_, name, stale);
  return published_;
}

bool NamedDraft::publish_over_stale(const std::string& name, const std::function<bool(int fd)>& stale) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (publish(name)) return true;
    Fd fd;
    try {
      fd = shm_open_private(name);
    } catch (const os_error& e) {
      // The holder vanished between the failed publish and this open, so the name may be free in
      // the next round.
      if (e.code() == ENOENT) continue;
      return false;
    }
    if (!stale(fd.get())) return false;
    if (replace(name, fd.get())) return true;
  }
  return false;
}

PageState page_state(const void* data, std::size_t bytes) noexcept {
  if (bytes == 0) return PageState::unchanged;
  const std::size_t ps = page_size();
  // Rounds up to whole pages: with 4096-byte pages, 4096 bytes are one page and 4097 are two.
  const std::size_t pages = (bytes + ps - 1) / ps;
  // The kernel's page map tells a private copy (an anonymous page) from a
  // page of the object (a file page) without reading the data.
  Fd fd(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return PageState::unknown;
  const std::uint64_t first = reinterpret_cast<std::uintptr_t>(data) / ps;
  // The buffer is capped at 65536 entries (512 KiB), and larger ranges are read in several rounds.
  std::vector<std::uint64_t> entries(pages < 65536 ? pages : 65536);
  for (std::size_t done = 0; done < pages;) {
    const std::size_t n = pages - done < entries.size() ? pages - done : entries.size();
    // The page map has one 8-byte entry per virtual page, so address 0x7000 with 4096-byte pages
    // is page 7, at offset 56.
    if (!read_at(fd.get(), (first + done) * 8, entries.data(), n * 8)) return PageState::unknown;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t e = entries[i];
      const bool present = (e >> 63) & 1, swapped = (e >> 62) & 1, file = (e >> 61) & 1;
      // A page never touched is neither present nor swapped and counts as unchanged. The first
      // private copy found settles the answer.
      if (swapped || (present && !file)) return PageState::written;
    }
    done += n;
  }
  return PageState::unchanged;
}

std::vector<std::string> own_objects(const std::function<bool(const char*)>& wanted) {
  std::vector<std::string> out;
  DIR* dir = ::opendir("/dev/shm");
  if (dir == nullptr) return out;
  const uid_t me = ::geteuid();
  // `wanted` and the growing vector can both throw, and the directory handle has no owner that
  // would close it.
  try {
    while (dirent* e = ::readdir(dir)) {
      if (!wanted(e->d_name)) continue;
      struct stat st;
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (st.st_uid != me || !S_ISREG(st.st_mode)) continue;
      out.emplace_back(e->d_name);
    }
  } catch (...) {
    ::closedir(dir);
    throw;
  }
  ::closedir(dir);
  return out;
}

bool shm_free_bytes(std::uint64_t& bytes) noexcept {
  struct statvfs vfs;
  if (::statvfs("/dev/shm", &vfs) != 0) return false;
  const std::uint64_t block = vfs.f_frsize;
  // The product is capped instead of wrapping: with 4096-byte blocks, 2^52 free blocks or more
  // give UINT64_MAX. A block size of 0 is tested first to avoid dividing by it, and gives 0 bytes.
  bytes = block != 0 && vfs.f_bavail > UINT64_MAX / block
              ? UINT64_MAX
              : static_cast<std::uint64_t>(vfs.f_bavail) * block;
  return true;
}

}  // namespace platform
