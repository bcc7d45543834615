/*
 * Creates, maps, checks and removes the shared-memory segments that carry vectors between
 * processes. A creator constructs NewSegment, writes the regions and calls complete(), which
 * stores the header last; readers go through open_checked, which refuses a segment lacking that
 * header. RegionMap maps one region privately and counts it by segment name in a process-wide
 * table under a mutex, and released_mapped looks up those names to find segments already released.
 * Names carry the creator's pid and start time, so remove_stale_segments judges them without
 * opening anything.
 */
#include "shared_data/segment.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/random.h"

namespace shared_data {

namespace {

const char kPrefix[] = "norbshare_";
const char kMark[8] = {'N', 'O', 'R', 'B', 'S', 'H', 'R', '1'};

// Written and read as raw bytes at offset 0 by different processes, so field order and widths are
// the format: 8 + 3 * 8 = 32 bytes, without padding.
struct Header {
  char mark[8];
  std::uint64_t total;
  std::uint64_t creator_pid;
  std::uint64_t creator_start;
};

std::atomic<unsigned long> counter{0};

// Hexadecimal digits of a name's random part.
constexpr int kRandomDigits = 16;

// Digits only, at least one, no more than `max`.
bool digits(const char*& p, std::uint64_t& value, int max) {
  const char* s = p;
  value = 0;
  while (*p >= '0' && *p <= '9') {
    // Tested before the digit is consumed: with max 10, an eleventh digit fails the parse.
    if (p - s >= max) return false;
    value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    ++p;
  }
  return p > s;
}

// Opens a complete segment of this user read-only and returns its
// descriptor and size; throws os_error otherwise.
platform::Fd open_checked(const std::string& name, std::uint64_t& total) {
  pid_t pid;
  std::uint64_t start;
  if (!parse_name(name, pid, start)) throw platform::os_error(EINVAL, "not a shared data name");
  platform::Fd fd;
  try {
    fd = platform::shm_open_readonly(name, false);
  } catch (const platform::os_error& e) {
    if (e.code() == ENOENT)
      throw platform::os_error(e.code(), "the shared data no longer exist (their creator has released them or ended; to keep shared data, store unshare(x))");
    throw;
  }
  const platform::ObjectStatus st = platform::object_status(fd.get());
  if (!st.own || !st.owner_only || !st.regular)
    throw platform::os_error(EACCES, "the shared data segment is not an owner-only segment of this user");
  Header h;
  // Until complete() runs, the reserved bytes hold no mark. The recorded total must equal the
  // object's real size, so a segment cut short or extended later is refused too.
  if (st.size < first_region_offset() || !platform::read_at(fd.get(), 0, &h, sizeof h) ||
      std::memcmp(h.mark, kMark, sizeof kMark) != 0 || h.total != st.size)
    throw platform::os_error(EINVAL, "not a complete shared data segment");
  total = h.total;
  return fd;
}

// The segments this process maps regions of, with how many regions each.
std::mutex mapped_lock;
std::map<std::string, int>& mapped() {
  static std::map<std::string, int> m;
  return m;
}

}  // namespace

// With 4096-byte pages, 1 gives 4096, 4097 gives 8192 and 0 stays 0, so an empty vector takes no
// room and the next region starts at the same offset.
std::uint64_t page_round(std::uint64_t n) noexcept {
  const std::uint64_t p = platform::page_size();
  return (n + p - 1) / p * p;
}

std::uint64_t first_region_offset() noexcept { return page_round(sizeof(Header)); }

// For 3 strings, 4 offsets take 32 bytes and 3 flags are padded to 8, so the text starts at 40;
// for none it starts at 8.
std::uint64_t string_text_start(std::uint64_t n) noexcept {
  const std::uint64_t flags = (n + 7) / 8 * 8;
  return (n + 1) * 8 + flags;
}

bool parse_name(const std::string& name, pid_t& pid, std::uint64_t& start) noexcept {
  const std::size_t plen = sizeof kPrefix - 1;
  // The longest name the parts below allow has 79 characters.
  if (name.size() > 80 || name.compare(0, plen, kPrefix) != 0) return false;
  const char* p = name.c_str() + plen;
  std::uint64_t v_pid, v_start, v_count;
  if (!digits(p, v_pid, 10) || *p++ != '_') return false;
  if (!digits(p, v_start, 20) || *p++ != '_') return false;
  if (!digits(p, v_count, 20)) return false;
  // The random part; names made before it was added end at the counter.
  if (*p == '_') {
    ++p;
    for (int i = 0; i < kRandomDigits; ++i, ++p) {
      // The terminating NUL fails this test as well, so a random part that is too short ends the
      // loop before it reads past the string.
      if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
    }
  }
  if (*p != '\0') return false;
  // Ten digits can exceed a pid_t. The outputs are set only after this last check, so a refused
  // name leaves the caller's variables untouched.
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
    // The random part keeps anyone from taking the names ahead.
    const std::string token = platform::random_hex(kRandomDigits / 2);
    char buf[96];
    // Each attempt takes a new counter value and a new token, so a retry never repeats the name
    // that was taken.
    std::snprintf(buf, sizeof buf, "%s%d_%llu_%lu_%s", kPrefix, static_cast<int>(pid),
                  static_cast<unsigned long long>(start), counter.fetch_add(1) + 1,
                  token.c_str());
    try {
      fd_ = platform::shm_create_exclusive(buf);
      name_ = buf;
      break;
    } catch (const platform::os_error& e) {
      // A name that is taken is skipped; any other failure is final.
      if (e.code() != EEXIST || attempt > 1000) throw;
    }
  }
  try {
    platform::reserve_owner_only(fd_.get(), total);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the name has to be removed
    // here.
    fd_.reset();
    platform::shm_remove(name_);
    throw;
  }
}

NewSegment::~NewSegment() {
  fd_.reset();
  if (!complete_ && !name_.empty()) platform::shm_remove(name_);
}

void NewSegment::write(std::uint64_t offset, const void* data, std::size_t length) {
  // Subtracting instead of adding offset and length avoids wrap-around: with a total of 8192 and
  // offset 8000, 192 bytes fit and 193 are refused.
  if (offset > total_ || length > total_ - offset) throw platform::os_error(EINVAL, "write outside the segment");
  platform::write_at(fd_.get(), offset, data, length);
}

// Call it after the last write, since it closes the descriptor. The flag is set only once the
// header is written, so a failure leaves the destructor to remove the name.
void NewSegment::complete() {
  Header h;
  std::memset(&h, 0, sizeof h);
  std::memcpy(h.mark, kMark, sizeof kMark);
  h.total = total_;
  h.creator_pid = static_cast<std::uint64_t>(platform::self_pid());
  h.creator_start = platform::self_start_time();
  platform::write_at(fd_.get(), 0, &h, sizeof h);
  fd_.reset();
  complete_ = true;
}

RegionMap::RegionMap(const std::string& name, std::uint64_t offset, std::uint64_t bytes)
    : bytes_(bytes), name_(name), offset_(offset) {
  std::uint64_t total = 0;
  const platform::Fd fd = open_checked(name, total);
  // The offset is compared with the total first, because total - offset would wrap for a larger
  // offset.
  if (offset % platform::page_size() != 0 || offset < first_region_offset() || offset > total ||
      bytes > total - offset)
    throw platform::os_error(EINVAL, "the region lies outside the shared data segment");
  // A mapping of length zero is not possible, so empty regions share a static buffer as a non-null
  // address. They are never counted in the table, and the destructor skips them.
  if (bytes == 0) {
    static double empty[2];
    data_ = empty;
    return;
  }
  map_ = platform::PrivateMapping(fd.get(), offset, static_cast<std::size_t>(bytes));
  data_ = map_.data();
  const std::lock_guard<std::mutex> hold(mapped_lock);
  // Counted only once the mapping has succeeded, as the destructor will not run to undo it
  // otherwise.
  ++mapped()[name_];
}

RegionMap::~RegionMap() {
  if (map_.data() == nullptr) return;
  const std::lock_guard<std::mutex> hold(mapped_lock);
  auto it = mapped().find(name_);
  if (it != mapped().end() && --it->second <= 0) mapped().erase(it);
}

int released_mapped() noexcept {
  std::vector<std::string> names;
  try {
    // Names are copied under the lock and looked up after it is released, so the system calls do
    // not hold up other threads that map or unmap.
    const std::lock_guard<std::mutex> hold(mapped_lock);
    for (const auto& m : mapped()) names.push_back(m.first);
  } catch (...) {
    return 0;
  }
  int n = 0;
  for (const auto& name : names) n += !segment_exists(name);
  return n;
}

bool RegionMap::written() const noexcept {
  if (bytes_ == 0) return false;
  switch (platform::page_state(data_, static_cast<std::size_t>(bytes_))) {
    case platform::PageState::written:
      return true;
    case platform::PageState::unchanged:
      return false;
    case platform::PageState::unknown:
      break;
  }
  // No page map: compare with the segment's content.
  std::uint64_t total = 0;
  platform::Fd segment;
  try {
    segment = open_checked(name_, total);
  } catch (...) {
    // Content that cannot be compared counts as written; the failed reads below do the same.
    return true;
  }
  std::vector<char> buf(std::size_t(1) << 20);
  for (std::uint64_t done = 0; done < bytes_;) {
    // Compares in steps of 1 MiB: a region of 2.5 MiB takes two full reads and one of half a MiB.
    const std::size_t n = bytes_ - done < buf.size() ? static_cast<std::size_t>(bytes_ - done) : buf.size();
    if (!platform::read_at(segment.get(), offset_ + done, buf.data(), n)) return true;
    if (std::memcmp(buf.data(), static_cast<const char*>(data_) + done, n) != 0) return true;
    done += n;
  }
  return false;
}

bool segment_exists(const std::string& name) noexcept {
  std::uint64_t total = 0;
  try {
    open_checked(name, total);
    return true;
  } catch (...) {
    return false;
  }
}

bool remove_segment(const std::string& name) noexcept {
  pid_t pid;
  std::uint64_t start;
  // Restricts removal to names of this format, so other shared-memory objects cannot be hit.
  if (!parse_name(name, pid, start)) return false;
  return platform::shm_remove(name);
}

int remove_stale_segments() noexcept {
  std::vector<std::string> names;
  try {
    names = platform::own_objects([](const char* entry) {
      pid_t pid;
      std::uint64_t start;
      return parse_name(entry, pid, start);
    });
  } catch (...) {
    return 0;
  }
  int removed = 0;
  for (const auto& name : names) {
    pid_t pid;
    std::uint64_t start;
    // The start time is passed with the pid because the system can give an ended creator's pid to
    // a new process.
    if (!parse_name(name, pid, start) || platform::process_alive(pid, start)) continue;
    if (platform::shm_remove(name)) ++removed;
  }
  return removed;
}

std::int64_t free_shared_bytes() noexcept {
  std::uint64_t bytes = 0;
  if (!platform::shm_free_bytes(bytes)) return -1;
  return bytes > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(bytes);
}

}  // namespace shared_data
