/*
 * Keeps a shared-memory record of the sessions whose task queues a pool's workers serve, and lets
 * each worker pick tasks from those queues in turn. A session claims a slot with list() and ties
 * its queue handle to the record with link_queue(), so that posted() bumps the wake word after a
 * submission. A worker calls join() once and then next_task() repeatedly, which mirrors the slots
 * into a private list, scans the queues and sleeps on the wake word. Slots are claimed by
 * compare-and-swap on their state, and their fields are checked through an odd/even serial.
 */
#include "pool/sessions.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/wake.h"
#include "queue/QueueHandle.h"
#include "queue/ShutdownException.h"

namespace pool {

namespace {

constexpr std::uint32_t kSessionsMark = 0x4e505353u;  // "NPSS"

// Cuts a name to 127 bytes, so the zero fill always leaves a terminator: a 200-byte name keeps its
// first 127.
void copy_name(char* to, const std::string& from) {
  std::memset(to, 0, kQueueNameMax);
  std::memcpy(to, from.data(), std::min(from.size(), static_cast<std::size_t>(kQueueNameMax - 1)));
}

std::string read_name(const char* from) { return std::string(from, strnlen(from, kQueueNameMax)); }

bool slot_alive(const SessionSlot& s) noexcept {
  return platform::process_alive(s.pid.load(std::memory_order_acquire),
                                 s.start.load(std::memory_order_acquire));
}

}  // namespace

// The callback sets the plain fields only. Slots and counters rely on the new memory starting as
// zeros, since state 0 is what marks a slot free. record_ is taken from object_, so object_ must
// stay declared first in the class.
Sessions::Sessions(const std::string& name, const std::string& pool, std::uint32_t flags,
                   std::int32_t workers)
    : object_(std::make_unique<platform::SharedObject>(
          platform::Creation::create_only, name, kSessionsMark, sizeof(SessionsRecord),
          [&](void* memory) {
            auto* r = static_cast<SessionsRecord*>(memory);
            r->flags = flags;
            r->workers = workers;
            r->owner_pid = platform::self_pid();
            r->owner_start = platform::self_start_time();
            copy_name(r->pool, pool);
          })),
      record_(static_cast<SessionsRecord*>(object_->record())) {}

Sessions::Sessions(const std::string& name)
    : object_(std::make_unique<platform::SharedObject>(platform::Creation::open_only, name,
                                                       kSessionsMark, sizeof(SessionsRecord), nullptr)),
      record_(static_cast<SessionsRecord*>(object_->record())) {}

bool Sessions::remove(const std::string& name) noexcept {
  return platform::SharedObject::remove_if_kind(name, kSessionsMark);
}

int Sessions::list(const std::string& queue, std::string& previous) {
  previous.clear();
  // Two passes over the slots: i below 64 accepts only free ones, and from 64 on also those of
  // ended processes (i = 70 looks at slot 6 again).
  for (int i = 0; i < 2 * kSessionSlots; ++i) {
    SessionSlot& s = record_->slots[i % kSessionSlots];
    std::int32_t state = s.state.load(std::memory_order_acquire);
    const bool free = state == 0 || (i >= kSessionSlots && state == 2 && !slot_alive(s));
    // The swap to 1 makes this process the slot's only writer; if another one got there first, the
    // search moves on.
    if (!free || !s.state.compare_exchange_strong(state, 1, std::memory_order_acq_rel)) continue;
    // After a successful swap `state` still holds the old value, so 2 means an ended session's
    // slot; its name must be read before copy_name overwrites it.
    if (state == 2) previous = read_name(s.queue);
    // The serial is odd while the slot's fields are written (see read_slot).
    s.serial.fetch_add(1, std::memory_order_acq_rel);
    // Pairs with the acquire fence in read_slot: a reader that sees any of the new relaxed values
    // also sees the serial changed.
    std::atomic_thread_fence(std::memory_order_release);
    s.pid.store(platform::self_pid(), std::memory_order_relaxed);
    s.start.store(platform::self_start_time(), std::memory_order_relaxed);
    copy_name(s.queue, queue);
    s.serial.fetch_add(1, std::memory_order_release);
    // Published only once the fields are complete and the serial is even again: a slot at serial 4
    // goes to 5 while written, then 6. The generation follows, so a worker that sees it move finds
    // the slot listed.
    s.state.store(2, std::memory_order_release);
    record_->generation.fetch_add(1, std::memory_order_acq_rel);
    return i % kSessionSlots;
  }
  return -1;
}

void Sessions::unlist(int index) noexcept {
  // Also accepts the -1 that list() gives when no slot was found.
  if (index < 0 || index >= kSessionSlots) return;
  SessionSlot& s = record_->slots[index];
  // A forked child has another process id, so it can't free its parent's slot through an inherited
  // handle.
  if (s.pid.load() != platform::self_pid()) return;
  // The serial is left as it is: it has to keep counting across listings, or a worker could take a
  // new listing for the old one.
  s.state.store(0, std::memory_order_release);
  record_->generation.fetch_add(1, std::memory_order_acq_rel);
  post();
}

std::vector<std::string> Sessions::sweep() noexcept {
  std::vector<std::string> gone;
  for (SessionSlot& s : record_->slots) {
    std::int32_t state = s.state.load(std::memory_order_acquire);
    if (state != 2 || slot_alive(s)) continue;
    // Holding the slot at 1 keeps list() and other sweeps off it while its name is read, so one
    // caller alone gets the name.
    if (!s.state.compare_exchange_strong(state, 1, std::memory_order_acq_rel)) continue;
    try {
      // Running out of memory here loses the name but must not escape a noexcept function; the
      // slot is freed all the same.
      gone.push_back(read_name(s.queue));
    } catch (...) {
    }
    s.state.store(0, std::memory_order_release);
    record_->generation.fetch_add(1, std::memory_order_acq_rel);
  }
  return gone;
}

void Sessions::stop() noexcept {
  record_->stopped.store(1, std::memory_order_release);
  post();
}

void Sessions::post() noexcept {
  // The word changes before the wake-up, so a worker that read the old value can tell that
  // something was posted since.
  record_->wake.fetch_add(1, std::memory_order_acq_rel);
  platform::word_wake_all(&record_->wake);
}

// ---- The submitting side.

namespace {

// Private to the process. The pointers are not owned: unlink_sessions() has to run before a
// Sessions object is destroyed, or posted() would follow a dangling one.
std::vector<std::pair<std::uint64_t, Sessions*>>& links() {
  static std::vector<std::pair<std::uint64_t, Sessions*>> table;
  return table;
}

}  // namespace

void link_queue(std::uint64_t serial, Sessions* sessions) {
  // Keeps at most one entry per serial, so linking again replaces the old record instead of
  // posting to both.
  unlink_queue(serial);
  links().emplace_back(serial, sessions);
}

void unlink_queue(std::uint64_t serial) noexcept {
  auto& t = links();
  t.erase(std::remove_if(t.begin(), t.end(), [&](const auto& e) { return e.first == serial; }), t.end());
}

void unlink_sessions(Sessions* sessions) noexcept {
  auto& t = links();
  t.erase(std::remove_if(t.begin(), t.end(), [&](const auto& e) { return e.second == sessions; }),
          t.end());
}

void posted(std::uint64_t serial) noexcept {
  for (const auto& e : links()) {
    if (e.first == serial) e.second->post();
  }
}

// ---- The worker's side.

namespace serving {

namespace {

// A worker's own copy of a slot's identity at the time its queue was opened, compared with the
// slot later to notice a change. It owns the open handle.
struct Listed {
  int slot;
  std::uint32_t serial;
  std::int32_t pid;
  std::uint64_t start;
  std::string name;
  std::unique_ptr<queue::QueueHandle> q;
};

// One per worker process. Clearing `fresh` forces the next refresh() to look at the slots;
// `current` keeps its value until another task is taken.
struct State {
  std::unique_ptr<Sessions> sessions;
  std::vector<Listed> listed;
  std::uint32_t generation = 0;
  bool fresh = false;
  std::int64_t next_look = 0;
  std::string current;
  bool active = false;
};

State& state() {
  static State s;
  return s;
}

// A listed slot's fields as one listing wrote them: false while the slot is
// not listed or is being written.
bool read_slot(const SessionSlot& s, int index, Listed& e) {
  const std::uint32_t before = s.serial.load(std::memory_order_acquire);
  if ((before & 1u) != 0 || s.state.load(std::memory_order_acquire) != 2) return false;
  e.slot = index;
  e.pid = s.pid.load(std::memory_order_relaxed);
  e.start = s.start.load(std::memory_order_relaxed);
  // Copied out first and turned into a string only after the serial is confirmed, since a new
  // listing may overwrite the slot meanwhile.
  char name[kQueueNameMax];
  std::memcpy(name, s.queue, kQueueNameMax);
  std::atomic_thread_fence(std::memory_order_acquire);
  // The same even serial before and after means no listing wrote in between; had it gone from 4 to
  // 5 or 6, the mixed fields are thrown away.
  if (s.serial.load(std::memory_order_relaxed) != before || s.state.load(std::memory_order_acquire) != 2)
    return false;
  e.serial = before;
  e.name = read_name(name);
  return true;
}

// Brings the worker's list of queues in line with the record: when a slot
// was listed or freed, and once a second for sessions that ended.
void refresh(State& st) {
  SessionsRecord& r = st.sessions->record();
  // Read before the slots, so a change made during the scan shows up as a new generation on the
  // next call.
  const std::uint32_t gen = r.generation.load(std::memory_order_acquire);
  const std::int64_t now = platform::monotonic_ns();
  if (st.fresh && gen == st.generation && now < st.next_look) return;
  st.fresh = true;
  st.generation = gen;
  st.next_look = now + 1000000000LL;
  auto& l = st.listed;
  l.erase(std::remove_if(l.begin(), l.end(),
                         [&](const Listed& e) {
                           const SessionSlot& s = r.slots[e.slot];
                           // Process id and start time alone would miss a session that listed a
                           // new queue in the same slot; the serial catches that. Erasing the
                           // entry closes the old handle, and the loop below opens the new queue.
                           return s.state.load() != 2 || s.serial.load() != e.serial || s.pid.load() != e.pid ||
                                  s.start.load() != e.start || !platform::process_alive(e.pid, e.start);
                         }),
          l.end());
  for (int i = 0; i < kSessionSlots; ++i) {
    const SessionSlot& s = r.slots[i];
    if (std::any_of(l.begin(), l.end(), [&](const Listed& e) { return e.slot == i; })) continue;
    Listed e{};
    // A slot being listed anew is looked at again next time.
    if (!read_slot(s, i, e) || !platform::process_alive(e.pid, e.start)) continue;
    try {
      e.q = std::make_unique<queue::QueueHandle>(e.name);
    } catch (...) {
      continue;  // not made yet, gone, or not ours: looked at again later
    }
    if (!e.q->has_record()) continue;
    l.push_back(std::move(e));
  }
  // Slot order gives workers with the same list the same queue positions, which the shared turn
  // word counts in.
  std::sort(l.begin(), l.end(), [](const Listed& a, const Listed& b) { return a.slot < b.slot; });
}

}  // namespace

bool join(const std::string& name, std::uint32_t& flags) {
  State& st = state();
  try {
    st.sessions = std::make_unique<Sessions>(name);
  } catch (...) {
    return false;
  }
  flags = st.sessions->record().flags;
  // A record with only under_budget set (flags 2) is joined, yet active() stays false.
  st.active = (flags & named_pool) != 0;
  return true;
}

bool active() noexcept { return state().active; }

const std::string& current() noexcept { return state().current; }

// Needs a successful join() first. The handle put in `from` belongs to the worker's list unless it
// is `home`, and a later call may destroy it. With `seconds` at 0 the queues are scanned without
// sleeping.
queue::MessageHandle* next_task(queue::QueueHandle* home, double seconds, queue::QueueHandle*& from) {
  State& st = state();
  SessionsRecord& r = st.sessions->record();
  const std::int64_t deadline = platform::monotonic_ns() + static_cast<std::int64_t>(seconds * 1e9);
  for (;;) {
    home->require_open();
    refresh(st);
    // Taken before the scan, so a task submitted while the queues are being looked at leaves the
    // wake word different from `seen`.
    const std::uint32_t seen = r.wake.load(std::memory_order_acquire);
    const std::size_t n = st.listed.size() + 1;
    // Position 0 is `home`, k is listed[k - 1]. With two listed queues n is 3, and a turn of 5
    // gives the order 2, 0, 1.
    const std::size_t first = r.turn.load(std::memory_order_relaxed) % n;
    bool dropped = false;
    for (std::size_t i = 0; i < n && !dropped; ++i) {
      const std::size_t k = (first + i) % n;
      queue::QueueHandle* q = k == 0 ? home : st.listed[k - 1].q.get();
      if (q->queued_tasks() <= 0) continue;
      queue::MessageHandle* m = nullptr;
      if (k == 0) {
        m = home->dequeue(0);
      } else {
        try {
          m = q->dequeue(0);
        } catch (...) {
          // The session ended or detached: its queue is served no more.
          st.listed.erase(st.listed.begin() + static_cast<std::ptrdiff_t>(k - 1));
          // The positions have shifted and `q` is gone, so the scan stops here and starts over
          // with a fresh look at the slots.
          st.fresh = false;
          dropped = true;
          continue;
        }
      }
      // Another worker may have taken the task after it was counted.
      if (m == nullptr) continue;
      // Stored unreduced: after k = 2 of 3 it is 3, which wraps to `home`. Racing workers may
      // overwrite each other's value, which affects only the order of turns.
      r.turn.store(static_cast<std::uint32_t>(k + 1), std::memory_order_relaxed);
      from = q;
      st.current = k == 0 ? std::string() : st.listed[k - 1].name;
      return m;
    }
    if (dropped) continue;
    const std::int64_t left = deadline - platform::monotonic_ns();
    if (left <= 0) return nullptr;
    // Sleeps at most a quarter second at a time, because list() bumps the generation without
    // waking anyone, and `home` must be checked for shutdown again.
    platform::word_wait(&r.wake, seen, std::min<double>(static_cast<double>(left) / 1e9, 0.25));
  }
}

}  // namespace serving

}  // namespace pool
