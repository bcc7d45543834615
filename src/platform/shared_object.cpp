#include "platform/shared_object.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <new>

#include <fcntl.h>
#include <unistd.h>

#include "platform/fault.h"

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

// The header as read from the object's descriptor.
struct PlainHeader {
  std::uint32_t ready;
  std::uint32_t kind_mark;
  std::uint64_t record_size;
};

constexpr std::size_t kRecordOffset = 64;  // record starts on its own cache line
static_assert(sizeof(Header) <= kRecordOffset, "header must fit before the record");
static_assert(sizeof(Header) == sizeof(PlainHeader), "one header layout");

enum class Found { valid, stale, foreign };

// What the object open at `fd` is for a record of `kind_mark` and
// `record_size`. Read through the descriptor, never a mapping, so that a
// short object is no fault.
Found classify(int fd, std::uint32_t kind_mark, std::size_t record_size, bool reserved) {
  const ObjectStatus st = object_status(fd);
  if (!st.regular) return Found::foreign;
  PlainHeader h{};
  if (st.size < kRecordOffset || !read_at(fd, 0, &h, sizeof h)) return Found::stale;
  if (h.ready == kReady && h.kind_mark == kind_mark && h.record_size == record_size &&
      st.size == kRecordOffset + record_size) {
    return Found::valid;
  }
  if (reserved) return Found::stale;
  // A creator killed before it marked its record ready (in the builds that
  // made records in place).
  if (h.ready == 0 && (h.kind_mark == 0 || h.kind_mark == kind_mark)) return Found::stale;
  return Found::foreign;
}

}  // namespace

SharedObject::SharedObject(Creation mode, const std::string& name, std::uint32_t kind_mark,
                           std::size_t record_size, const std::function<void(void*)>& init,
                           ObjectOptions options)
    : record_size_(record_size), keep_fd_(options.keep_descriptor) {
  std::unique_ptr<Draft> draft;
  // A name can appear, vanish or be replaced between two steps; a few
  // rounds settle it.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // open_or_create looks first: most calls find the object there.
    if (mode == Creation::create_only || (mode == Creation::open_or_create && attempt > 0)) {
      build(draft, kind_mark, init);
      fault_point(Fault::draft);
      if (draft->publish(name)) {
        adopt(std::move(draft_mapping_), draft->fd(), true);
        return;
      }
    }
    Fd fd;
    try {
      fd = shm_open_private(name);
    } catch (const os_error& e) {
      if (e.code() == ENOENT && mode != Creation::open_only) continue;
      throw;
    }
    switch (classify(fd.get(), kind_mark, record_size, options.reserved_name)) {
      case Found::valid:
        if (mode == Creation::create_only) throw os_error(EEXIST);
        adopt(SharedMapping(fd.get(), kRecordOffset + record_size), fd.get(), false);
        return;
      case Found::foreign:
        if (mode == Creation::create_only) throw os_error(EEXIST);
        throw os_error(EINVAL, "an object of another kind has this name");
      case Found::stale:
        if (mode == Creation::open_only)
          throw os_error(EINVAL, "the object under this name was never completed");
        build(draft, kind_mark, init);
        if (draft->replace(name, fd.get())) {
          adopt(std::move(draft_mapping_), draft->fd(), true);
          return;
        }
        break;
    }
  }
  throw os_error(EAGAIN, "the object under this name kept changing");
}

void SharedObject::build(std::unique_ptr<Draft>& draft, std::uint32_t kind_mark,
                         const std::function<void(void*)>& init) {
  if (draft != nullptr) return;
  const std::size_t size = kRecordOffset + record_size_;
  auto made = std::make_unique<Draft>(size);
  SharedMapping mapping(made->fd(), size);
  auto* header = new (mapping.data()) Header;
  header->kind_mark = kind_mark;
  header->record_size = record_size_;
  if (init) init(static_cast<char*>(mapping.data()) + kRecordOffset);
  // Nobody sees the draft: the mark is set for the openers of the
  // published object.
  header->ready.store(kReady, std::memory_order_release);
  draft_mapping_ = std::move(mapping);
  draft = std::move(made);
}

void SharedObject::adopt(SharedMapping mapping, int fd, bool created) {
  mapping_ = std::move(mapping);
  record_ = static_cast<char*>(mapping_.data()) + kRecordOffset;
  created_ = created;
  if (keep_fd_) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw os_error(errno);
    fd_.reset(copy);
  }
}

SharedObject::~SharedObject() = default;

bool SharedObject::remove(const std::string& name) noexcept { return shm_remove(name); }

bool SharedObject::remove_if_kind(const std::string& name, std::uint32_t kind_mark) noexcept {
  try {
    const Fd fd = shm_open_readonly(name, false);
    const ObjectStatus st = object_status(fd.get());
    PlainHeader h{};
    const bool match = st.regular && st.size >= kRecordOffset && read_at(fd.get(), 0, &h, sizeof h) &&
                       h.ready == kReady && h.kind_mark == kind_mark &&
                       kRecordOffset + h.record_size == st.size;
    return match && shm_remove(name);
  } catch (...) {
    return false;
  }
}

}  // namespace platform
