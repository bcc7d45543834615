/*
 * Creates or opens a named shared-memory object, a 64-byte header area followed by a record, and
 * maps it whole. The creator sizes the object, fills the header, runs `init` and only then stores
 * the ready mark. An opener waits for the size, then for the mark, and compares kind and size
 * before it keeps the mapping. With open_or_create the two attempts alternate until one succeeds
 * or fails for a reason other than a race over the name.
 */
#include "platform/shared_object.h"

#include <atomic>
#include <cerrno>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/shm.h"

namespace platform {

namespace {

constexpr std::uint32_t kReady = 0x52454459u;  // set once the record is built

// Lies at offset 0 of the mapping, so every process that uses an object must agree on this layout.
// The two plain fields are written before `ready`, and readers look at them only after they have
// seen the mark.
struct Header {
  std::atomic<std::uint32_t> ready;
  std::uint32_t kind_mark;
  std::uint64_t record_size;
};

constexpr std::size_t kRecordOffset = 64;  // record starts on its own cache line
static_assert(sizeof(Header) <= kRecordOffset, "header must fit before the record");

std::string os_name(const std::string& name) { return "/" + name; }

void short_sleep() {
  timespec ts{0, 1000000};  // 1 ms
  nanosleep(&ts, nullptr);
}

// Waits at most about a second for `ready`, for an opener that races the
// creator's initialisation.
template <class Ready>
bool wait_ready(Ready ready) {
  for (int i = 0; i < 1000; ++i) {
    if (ready()) return true;
    short_sleep();
  }
  // One last look, since the condition may have come true during the final sleep.
  return ready();
}

}  // namespace

SharedObject::SharedObject(Creation mode, const std::string& name, std::uint32_t kind_mark,
                           std::size_t record_size, const std::function<void(void*)>& init)
    : record_size_(record_size) {
  mapped_size_ = kRecordOffset + record_size;
  const std::string path = os_name(name);
  switch (mode) {
    case Creation::create_only:
      try_create(path, kind_mark, init);
      return;
    case Creation::open_only:
      try_open(path, kind_mark);
      return;
    case Creation::open_or_create:
      // A name can appear or vanish between the two attempts; retry a few
      // times before giving up.
      for (int attempt = 0;; ++attempt) {
        try {
          if (try_create(path, kind_mark, init)) return;
        } catch (const os_error& e) {
          // EEXIST means that someone else has the name, so opening it is tried next. On the last
          // round (attempt 20) the error goes to the caller instead.
          if (e.code() != EEXIST || attempt >= 20) throw;
        }
        try {
          if (try_open(path, kind_mark)) return;
        } catch (const os_error& e) {
          // ENOENT means that the name vanished after the create was refused, so the loop creates
          // again. Another error, such as EINVAL for a wrong kind, ends it at once.
          if (e.code() != ENOENT || attempt >= 20) throw;
        }
      }
  }
}

bool SharedObject::try_create(const std::string& path, std::uint32_t kind_mark,
                              const std::function<void(void*)>& init) {
  int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) throw os_error(errno);
  void* base = MAP_FAILED;
  int err = 0;
  // The memory is reserved up front: on a full /dev/shm this fails with
  // ENOSPC here, instead of a SIGBUS at the first write through the mapping.
  int rc = posix_fallocate(fd, 0, static_cast<off_t>(mapped_size_));
  // These codes are taken to mean that space cannot be reserved here; the object then only gets
  // its size. posix_fallocate returns its error, while ftruncate leaves it in errno.
  if (rc == EOPNOTSUPP || rc == ENOSYS || rc == EINVAL) {
    rc = ftruncate(fd, static_cast<off_t>(mapped_size_)) == 0 ? 0 : errno;
  }
  if (rc != 0) {
    err = rc;
  } else {
    base = mmap(nullptr, mapped_size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) err = errno;
  }
  close(fd);
  if (err != 0) {
    // A name left behind would make later openers wait for an object that never becomes ready.
    shm_unlink(path.c_str());
    throw os_error(err);
  }
  auto* header = new (base) Header;
  header->kind_mark = kind_mark;
  header->record_size = record_size_;
  void* record = static_cast<char*>(base) + kRecordOffset;
  try {
    if (init) init(record);
  } catch (...) {
    munmap(base, mapped_size_);
    shm_unlink(path.c_str());
    throw;
  }
  // The release store pairs with the acquire loads of the openers: whoever sees the mark also sees
  // the finished header and record.
  header->ready.store(kReady, std::memory_order_release);
  base_ = base;
  record_ = record;
  created_ = true;
  return true;
}

// Failures are thrown, never returned as false. The slash is cut off `path` because
// shm_open_private puts one in front itself.
bool SharedObject::try_open(const std::string& path, std::uint32_t kind_mark) {
  // Only an object of this user's, owner-only, is mapped (see shm.h).
  int fd = shm_open_private(path.substr(1)).release();
  // The creator sizes the object right after making it.
  struct stat st;
  const bool sized = wait_ready([&] {
    return fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) >= kRecordOffset;
  });
  // `st` is used only when `sized` is true, as fstat may have failed otherwise. The size must
  // match exactly: a 4-byte record needs 64 + 4 = 68 bytes.
  if (!sized || static_cast<std::size_t>(st.st_size) != mapped_size_) {
    close(fd);
    throw os_error(EINVAL, "an object of another kind has this name");
  }
  void* base = mmap(nullptr, mapped_size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // Saved before close, which may change errno.
  const int err = errno;
  close(fd);
  if (base == MAP_FAILED) throw os_error(err);
  auto* header = static_cast<Header*>(base);
  const bool ready = wait_ready(
      [&] { return header->ready.load(std::memory_order_acquire) == kReady; });
  if (!ready || header->kind_mark != kind_mark || header->record_size != record_size_) {
    munmap(base, mapped_size_);
    throw os_error(EINVAL, ready ? "an object of another kind has this name"
                                 : "the object under this name was never completed");
  }
  base_ = base;
  record_ = static_cast<char*>(base) + kRecordOffset;
  return true;
}

SharedObject::~SharedObject() {
  if (base_ != nullptr) munmap(base_, mapped_size_);
}

bool SharedObject::remove(const std::string& name) noexcept {
  return shm_unlink(os_name(name).c_str()) == 0;
}

bool SharedObject::remove_if_kind(const std::string& name, std::uint32_t kind_mark) noexcept {
  const std::string path = os_name(name);
  int fd = shm_open(path.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  struct stat st;
  bool match = false;
  if (fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) >= kRecordOffset) {
    void* base = mmap(nullptr, kRecordOffset, PROT_READ, MAP_SHARED, fd, 0);
    if (base != MAP_FAILED) {
      const auto* header = static_cast<const Header*>(base);
      // Readiness is tested first, because the other fields mean nothing before it. Only the
      // header is mapped, so the record's size is checked against the object's: 64 + 4 matches a
      // size of 68.
      match = header->ready.load(std::memory_order_acquire) == kReady &&
              header->kind_mark == kind_mark &&
              kRecordOffset + header->record_size == static_cast<std::size_t>(st.st_size);
      munmap(base, kRecordOffset);
    }
  }
  close(fd);
  return match && shm_unlink(path.c_str()) == 0;
}

}  // namespace platform
