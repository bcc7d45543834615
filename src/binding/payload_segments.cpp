#include "binding/payload_segments.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "binding/binding_routines.h"
#include "binding/coerce.h"
#include "binding/errors.h"
#include "platform/process.h"
#include "platform/shm.h"

namespace norb {
namespace segments {

// The bytes of free segments a process keeps for its next payloads: a
// sixteenth of /dev/shm (a pool's master and workers each keep theirs), at
// most 1 GiB.
std::size_t kept_most() noexcept {
  static const std::size_t most = [] {
    const std::uint64_t total = platform::payload_space_total();
    const std::uint64_t cap = std::uint64_t(1) << 30;
    return static_cast<std::size_t>(total / 16 < cap ? total / 16 : cap);
  }();
  return most;
}

namespace {

// The segments of this process. A forked child finds its parent's here:
// it forgets them (they are the parent's) before it makes its own.
struct Cache {
  long owner = 0;
  std::uint64_t counter = 0;
  std::vector<std::unique_ptr<Cached>> segments;
};

Cache& cache() {
  static Cache c;
  const long self = static_cast<long>(platform::self_pid());
  if (c.owner != self) {
    // The parent's mappings and descriptors, copies in this process.
    for (auto& s : c.segments) platform::payload_close(s->seg, false);
    c.segments.clear();
    c.owner = self;
    c.counter = 0;
  }
  return c;
}

std::size_t round_up(std::size_t n) {
  const std::size_t page = platform::page_size();
  return (n + page - 1) / page * page;
}

// Removes free segments (the largest first) beyond what is kept, and those
// a sweep took away from their names.
void trim(Cache& c) {
  std::size_t kept = 0;
  for (auto it = c.segments.begin(); it != c.segments.end();) {
    Cached& s = **it;
    const bool free = !s.writing && load_state(s.seg.data) == kFree;
    if (free && !platform::payload_linked(s.seg)) {
      platform::payload_close(s.seg, false);
      it = c.segments.erase(it);
      continue;
    }
    if (free) kept += s.seg.size;
    ++it;
  }
  while (kept > kept_most()) {
    Cached* largest = nullptr;
    for (auto& s : c.segments)
      if (!s->writing && load_state(s->seg.data) == kFree && (!largest || s->seg.size > largest->seg.size))
        largest = s.get();
    if (largest == nullptr) break;
    kept -= largest->seg.size;
    platform::payload_close(largest->seg, true);
    for (auto it = c.segments.begin(); it != c.segments.end(); ++it)
      if (it->get() == largest) {
        c.segments.erase(it);
        break;
      }
  }
}

// Removes the free segments (of every queue) but `except`: room in a full
// /dev/shm for the payload being written.
void release_free(Cache& c, const Cached* except) {
  for (auto it = c.segments.begin(); it != c.segments.end();) {
    Cached& s = **it;
    if (&s != except && !s.writing && !s.pinned && load_state(s.seg.data) == kFree) {
      platform::payload_close(s.seg, true);
      it = c.segments.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

// A free segment of the queue's for a payload of at least `need` bytes
// (header included): the largest free one, else a new one; null, with
// errno's value in `error`, when none can be made.
Cached* take_segment(const Route& route, std::size_t need, int& error) noexcept {
  Cache& c = cache();
  Cached* best = nullptr;
  for (auto& s : c.segments) {
    if (s->writing || s->pinned || s->queue != route.queue || load_state(s->seg.data) != kFree)
      continue;
    if (!platform::payload_linked(s->seg)) continue;  // swept: trim() drops it
    if (best == nullptr || s->seg.size > best->seg.size) best = s.get();
  }
  if (best == nullptr) {
    std::unique_ptr<Cached> made;
    try {
      made = std::make_unique<Cached>();
      made->queue = route.queue;
      c.segments.reserve(c.segments.size() + 1);
    } catch (...) {
      error = ENOMEM;
      return nullptr;
    }
    const std::size_t least = 2 * route.threshold > (std::size_t(1) << 20) ? 2 * route.threshold
                                                                           : (std::size_t(1) << 20);
    const std::size_t size = round_up(need > least ? need : least);
    error = EEXIST;
    for (int attempt = 0; attempt < 16 && error == EEXIST; ++attempt) {
      char name[platform::kPayloadNameMax + 1];
      const int n = std::snprintf(name, sizeof name, "%s(P%ld_%llu)", route.queue.c_str(),
                                  c.owner,
                                  static_cast<unsigned long long>(++c.counter));
      if (n < 0 || static_cast<std::size_t>(n) >= sizeof name) {
        error = ENAMETOOLONG;
        return nullptr;
      }
      error = platform::payload_create(made->seg, name, size);
      if (error == ENOSPC && !c.segments.empty()) {
        // The free segments of this process give their room first.
        release_free(c, nullptr);
        error = platform::payload_create(made->seg, name, size);
      }
    }
    if (error != 0) return nullptr;
    std::memcpy(made->seg.data, kSegmentMagic, sizeof kSegmentMagic);
    store_state(made->seg.data, kFree);
    best = made.get();
    c.segments.push_back(std::move(made));
  }
  best->writing = true;
  return best;
}

// Makes room for `need` bytes (header included) in the segment; errno's
// value when it cannot.
int make_room(Cached* s, std::size_t need) noexcept {
  if (need <= s->seg.size) return 0;
  // Doubling, so that a payload costs few remaps; where that does not fit,
  // just what is needed.
  const std::size_t doubled = 2 * s->seg.size;
  if (need < doubled && platform::payload_grow(s->seg, doubled) == 0) return 0;
  int e = platform::payload_grow(s->seg, round_up(need));
  if (e == ENOSPC) {
    // The other free segments of this process give their room first.
    release_free(cache(), s);
    e = platform::payload_grow(s->seg, round_up(need));
  }
  return e;
}

namespace {

struct Mappings {
  long owner = 0;
  std::vector<std::unique_ptr<Mapped>> list;
};

constexpr std::size_t kMappingsMost = 16;

Mappings& mappings() {
  static Mappings m;
  const long self = static_cast<long>(platform::self_pid());
  if (m.owner != self) {
    // A forked child's copies of its parent's mappings.
    for (auto& e : m.list) platform::payload_unmap(e->view);
    m.list.clear();
    m.owner = self;
  }
  return m;
}

// Lets go of the mappings whose segments left their names, and of the
// oldest beyond the number kept.
void sweep_mappings(Mappings& m) {
  // The list runs from the latest read to the oldest.
  std::size_t kept = 0;
  for (auto it = m.list.begin(); it != m.list.end();) {
    Mapped& e = **it;
    if (e.readers == 0 && (kept >= kMappingsMost || !platform::payload_view_linked(e.view))) {
      platform::payload_unmap(e.view);
      it = m.list.erase(it);
    } else {
      ++kept;
      ++it;
    }
  }
}

}  // namespace

// A mapping of at least `size` bytes of the segment `name`, in the list
// (null when none could be made: errno's value in `error`). Its `readers`
// count is raised.
Mapped* map_segment(const char* name, std::size_t size, int& error) noexcept {
  Mappings& m = mappings();
  sweep_mappings(m);
  Mapped* found = nullptr;
  for (auto& e : m.list)
    if (e->name == name) found = e.get();
  if (found != nullptr && found->view.size < size && found->readers == 0) {
    // The segment grew since.
    platform::payload_unmap(found->view);
    error = platform::payload_map(name, size, found->view);
    if (error != 0) {
      for (auto it = m.list.begin(); it != m.list.end(); ++it)
        if (it->get() == found) {
          m.list.erase(it);
          break;
        }
      return nullptr;
    }
  } else if (found == nullptr || found->view.size < size) {
    std::unique_ptr<Mapped> made;
    try {
      made = std::make_unique<Mapped>();
      made->name = name;
      m.list.reserve(m.list.size() + 1);
    } catch (...) {
      error = ENOMEM;
      return nullptr;
    }
    error = platform::payload_map(name, size, made->view);
    if (error != 0) return nullptr;
    found = made.get();
    m.list.insert(m.list.begin(), std::move(made));
  }
  if (m.list.front().get() != found) {
    for (auto it = m.list.begin(); it != m.list.end(); ++it)
      if (it->get() == found) {
        std::unique_ptr<Mapped> e = std::move(*it);
        m.list.erase(it);
        m.list.insert(m.list.begin(), std::move(e));
        break;
      }
  }
  ++found->readers;
  return found;
}

// Done with a mapping: a large one goes at once.
void unmap_segment(Mapped* e) noexcept {
  --e->readers;
  if (e->readers == 0 && e->view.size > kept_most() / 8) {
    Mappings& m = mappings();
    for (auto it = m.list.begin(); it != m.list.end(); ++it)
      if (it->get() == e) {
        platform::payload_unmap(e->view);
        m.list.erase(it);
        break;
      }
  }
}

void pin(const std::string& queue, Cached* s) noexcept {
  for (auto& other : cache().segments)
    if (other->queue == queue) other->pinned = false;
  if (s != nullptr) s->pinned = true;
}

void trim() noexcept { trim(cache()); }

}  // namespace segments

using segments::Cache;
using segments::Mappings;
using segments::cache;
using segments::mappings;
using segments::trim;
using segments::kFree;
using segments::store_state;

void payloads_settled(const std::string& queue) noexcept {
  Cache& c = cache();
  bool any = false;
  for (auto& s : c.segments) {
    if (s->queue != queue || s->writing || s->pinned) continue;
    store_state(s->seg.data, kFree);
    any = true;
  }
  if (any) trim(c);
}

std::size_t payloads_remove(const std::string& queue) noexcept {
  Cache& c = cache();
  for (auto it = c.segments.begin(); it != c.segments.end();) {
    if ((*it)->queue == queue && !(*it)->writing) {
      platform::payload_close((*it)->seg, true);
      it = c.segments.erase(it);
    } else {
      ++it;
    }
  }
  Mappings& m = mappings();
  for (auto it = m.list.begin(); it != m.list.end();) {
    if ((*it)->readers == 0 && (*it)->name.compare(0, queue.size(), queue) == 0) {
      platform::payload_unmap((*it)->view);
      it = m.list.erase(it);
    } else {
      ++it;
    }
  }
  try {
    return platform::payload_remove_all(queue + "(P");
  } catch (...) {
    return 0;
  }
}

}  // namespace norb

extern "C" SEXP norb_payloads_remove(SEXP queue) {
  return norb::boundary([&]() -> SEXP {
    const std::string name = norb::string_arg(queue, "The queue name must be one string.");
    return norb::integer(static_cast<int>(norb::payloads_remove(name)));
  });
}
