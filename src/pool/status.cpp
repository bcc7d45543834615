/*
 * Keeps a pool's worker states, retirement limits and progress counters in shared memory, using
 * atomics instead of locks. The master creates the record and starts each use of a counter under a
 * new generation, so that late adds are dropped. A worker calls join() to claim a slot; from then
 * on task_done() adds up its work, compares the total and the memory peak with the limits, and
 * sets the flag that retiring() reports. leave() marks the slot and gives up the mapping.
 */
#include "pool/status.h"

#include <cstring>

#include "heap/watch.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/task_signals.h"

namespace pool {

namespace {

constexpr std::uint32_t kStatusMark = 0x4e505354u;  // "NPST"

// pack(3, 5) is 0x0000000300000005: generation 3 with a count of 5.
constexpr std::uint64_t pack(std::uint32_t gen, std::uint32_t count) noexcept {
  return (static_cast<std::uint64_t>(gen) << 32) | count;
}
constexpr std::uint32_t generation(std::uint64_t v) noexcept { return static_cast<std::uint32_t>(v >> 32); }
constexpr std::uint32_t count(std::uint64_t v) noexcept { return static_cast<std::uint32_t>(v); }

bool valid_counter(int index) noexcept { return index >= 0 && index < kCounters; }

}  // namespace

Status::Status(const std::string& name, std::int64_t max_tasks, std::uint64_t max_memory)
    : object_(std::make_unique<platform::SharedObject>(
          platform::Creation::create_only, name, kStatusMark, sizeof(StatusRecord),
          [&](void* memory) {
            // The memory is zero-filled: every atomic starts at 0.
            auto* r = static_cast<StatusRecord*>(memory);
            r->max_tasks = max_tasks;
            r->max_memory = max_memory;
          })),
      record_(static_cast<StatusRecord*>(object_->record())) {}

Status::Status(const std::string& name)
    : object_(std::make_unique<platform::SharedObject>(platform::Creation::open_only, name,
                                                       kStatusMark, sizeof(StatusRecord), nullptr)),
      record_(static_cast<StatusRecord*>(object_->record())) {}

bool Status::remove(const std::string& name) noexcept {
  return platform::SharedObject::remove_if_kind(name, kStatusMark);
}

std::uint32_t Status::counter_start(int index) noexcept {
  if (!valid_counter(index)) return 0;
  std::atomic<std::uint64_t>& c = record_->counters[index];
  // A plain load and store are enough as long as a single process starts and ends the counter: an
  // add that slips in between belongs to the old use and may be lost. Generation 4 with count 7
  // becomes generation 5 with count 0.
  const std::uint32_t gen = generation(c.load(std::memory_order_acquire)) + 1;
  c.store(pack(gen, 0), std::memory_order_release);
  return gen;
}

void Status::counter_end(int index) noexcept {
  if (!valid_counter(index)) return;
  std::atomic<std::uint64_t>& c = record_->counters[index];
  // Moves to a generation that no caller was given, so adds and waits for the last one fail from
  // here on.
  c.store(pack(generation(c.load(std::memory_order_acquire)) + 1, 0), std::memory_order_release);
}

std::int64_t Status::counter_value(int index, std::uint32_t gen) const noexcept {
  if (!valid_counter(index)) return -1;
  const std::uint64_t v = record_->counters[index].load(std::memory_order_acquire);
  return generation(v) == gen ? static_cast<std::int64_t>(count(v)) : -1;
}

bool Status::counter_add(int index, std::uint32_t gen) noexcept {
  if (!valid_counter(index)) return false;
  std::atomic<std::uint64_t>& c = record_->counters[index];
  std::uint64_t v = c.load(std::memory_order_relaxed);
  do {
    // At UINT32_MAX, v + 1 would carry into the generation. A failed swap reloads v, so both
    // checks run again on the new value.
    if (generation(v) != gen || count(v) == UINT32_MAX) return false;
  } while (!c.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
  return true;
}

namespace worker {

namespace {

struct Self {
  std::unique_ptr<Status> status;
  WorkerSlot* slot = nullptr;
  std::int32_t pid = 0;
  bool retiring = false;
  std::int64_t last_read_ns = 0;
};

Self& self() noexcept {
  static Self s;
  return s;
}

// Takes a free slot, or one whose process has ended (a worker killed
// without giving its slot back), with one compare-and-swap of its id.
WorkerSlot* claim(StatusRecord& r, std::int32_t pid) noexcept {
  // Free slots come first, so processes are checked for life only when none was won. A slot that
  // already bears this id is used as it stands.
  for (int pass = 0; pass < 2; ++pass) {
    for (WorkerSlot& s : r.workers) {
      std::int32_t held = s.pid.load(std::memory_order_acquire);
      if (held == pid) return &s;
      if (pass == 0 ? held != 0 : (held == 0 || platform::process_alive(held, 0))) continue;
      if (s.pid.compare_exchange_strong(held, pid, std::memory_order_acq_rel)) return &s;
    }
  }
  return nullptr;
}

void read_resident(Self& me) noexcept {
  me.last_read_ns = platform::monotonic_ns();
  const std::uint64_t level = heap::process_watch().read_level();
  // A reading of 0 leaves the slot's last figure in place.
  if (level != 0) me.slot->resident.store(level, std::memory_order_relaxed);
}

}  // namespace

bool join(const std::string& name) noexcept {
  Self& me = self();
  if (me.slot != nullptr) return true;
  try {
    me.status = std::make_unique<Status>(name);
  } catch (...) {
    return false;
  }
  me.pid = static_cast<std::int32_t>(platform::self_pid());
  me.slot = claim(me.status->record(), me.pid);
  if (me.slot == nullptr) {
    me.status.reset();
    return false;
  }
  // A slot taken over still holds its last owner's count.
  me.slot->elements.store(0, std::memory_order_relaxed);
  me.slot->state.store(static_cast<std::int32_t>(WorkerState::idle), std::memory_order_release);
  heap::process_watch().publish_to(&me.slot->resident);
  read_resident(me);
  heap::process_watch().take_peak();
  return true;
}

void leave() noexcept {
  Self& me = self();
  if (me.slot == nullptr) return;
  // The watch must let go of the slot's address before status.reset() drops the mapping. The pid
  // stays in the slot, so claim() passes it over for other processes while this one lives.
  heap::process_watch().publish_to(nullptr);
  me.slot->state.store(static_cast<std::int32_t>(WorkerState::ending), std::memory_order_release);
  me.slot = nullptr;
  me.status.reset();
}

void set_state(WorkerState state) noexcept {
  Self& me = self();
  if (me.slot != nullptr) me.slot->state.store(static_cast<std::int32_t>(state), std::memory_order_release);
}

void task_done(std::int64_t elements) noexcept {
  Self& me = self();
  if (me.slot == nullptr) return;
  const std::int64_t total = me.slot->elements.fetch_add(elements, std::memory_order_relaxed) + elements;
  const StatusRecord& r = me.status->record();
  // With a memory limit every task ends with a reading; without, the
  // figure for pool_status() is read at most once a millisecond.
  if (r.max_memory != 0 || platform::monotonic_ns() - me.last_read_ns >= 1000000) read_resident(me);
  const std::uint64_t peak = heap::process_watch().take_peak();
  // Checked between tasks, so a task may overshoot: with max_tasks = 100, 90 elements done and a
  // task of 30, total is 120 and the worker retires. The flag is not cleared again.
  if (r.max_tasks != 0 && total >= r.max_tasks) me.retiring = true;
  if (r.max_memory != 0 && peak > r.max_memory) me.retiring = true;
}

bool retiring() noexcept { return self().retiring; }

void element_done(int index, std::uint32_t gen) noexcept {
  Self& me = self();
  // The result is ignored: an add for a map that has ended is simply dropped.
  if (me.status) me.status->counter_add(index, gen);
}

void arrive_and_wait(int index, std::uint32_t gen, std::int64_t n) noexcept {
  Self& me = self();
  // A failed add means there is no such round to wait for, as when the master has already ended
  // it.
  if (!me.status || !me.status->counter_add(index, gen)) return;
  std::int64_t pause = 50000;  // 50 µs, growing to 2 ms
  for (;;) {
    const std::int64_t got = me.status->counter_value(index, gen);
    // got is -1 once the counter has moved on. With n = 3 the third arrival returns at once and
    // the other two at their next look.
    if (got < 0 || got >= n) return;
    // An interrupt of the task (the round was given up) is R's to take.
    if (platform::task_interrupt_cause(false) != 0) return;
    platform::sleep_ns(pause);
    // Doubles while below 2 ms: 50, 100, 200, 400, 800, 1600, then 3200 µs, where it stays.
    if (pause < 2000000) pause *= 2;
  }
}

}  // namespace worker

}  // namespace pool
