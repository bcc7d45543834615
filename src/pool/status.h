// The pool's status record: a small shared-memory object beside the task
// queue (name: the queue's name + "_status") that the master creates and
// every worker maps.
//
// It holds one slot per worker (its process id, whether it runs a task, the
// elements it has run, its resident memory of its own), the limits after
// which a worker retires (elements run, resident memory), and counters that
// workers add to while the master reads them: the elements a map has done,
// the workers that arrived in a round of pool_eval(). Every field is an
// atomic word: no lock is taken, no process waits on another, and a process
// that dies leaves nothing held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/shared_object.h"

namespace pool {

constexpr int kWorkerSlots = 1024;
constexpr int kCounters = 64;

// `ending`: past its last task, until the process has ended; `waiting`:
// in a task, waiting for a token of the CPU budget before it runs it.
enum class WorkerState : std::int32_t { none = 0, idle = 1, busy = 2, ending = 3, waiting = 4 };

struct WorkerSlot {
  std::atomic<std::int32_t> pid;    // 0: free
  std::atomic<std::int32_t> state;  // a WorkerState
  std::atomic<std::int64_t> elements;
  std::atomic<std::uint64_t> resident;  // bytes
};

struct StatusRecord {
  std::int64_t max_tasks;    // elements after which a worker retires; 0: none
  std::uint64_t max_memory;  // resident bytes past which it retires; 0: none
  // A counter holds its generation in the upper 32 bits and its count in
  // the lower: the master starts a use of a counter with a new generation,
  // and an add meant for an earlier use is dropped instead of counted.
  std::atomic<std::uint64_t> counters[kCounters];
  WorkerSlot workers[kWorkerSlots];
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "shared counters must be lock-free");
static_assert(std::atomic<std::int32_t>::is_always_lock_free, "shared words must be lock-free");

// One process's mapping of a status record.
class Status {
 public:
  // Creates the record; throws platform::os_error (EEXIST when the name is
  // taken).
  Status(const std::string& name, std::int64_t max_tasks, std::uint64_t max_memory);
  // Opens an existing record; throws platform::os_error.
  explicit Status(const std::string& name);
  static bool remove(const std::string& name) noexcept;

  StatusRecord& record() const noexcept { return *record_; }

  // Starts a new use of counter `index` (count 0) and gives its generation.
  std::uint32_t counter_start(int index) noexcept;
  // Ends the use: adds, and waits for a count, of its generation end.
  void counter_end(int index) noexcept;
  // The count of generation `gen`; -1 once the counter has moved on.
  std::int64_t counter_value(int index, std::uint32_t gen) const noexcept;
  // Adds 1 for generation `gen`; false (nothing added) when it has ended.
  bool counter_add(int index, std::uint32_t gen) noexcept;

 private:
  std::unique_ptr<platform::SharedObject> object_;
  StatusRecord* record_ = nullptr;
};

// A worker's side of the record: this process's slot, for the life of the
// process. Every call does nothing before join() succeeded.
namespace worker {

// Opens the record `name` and takes a free slot (or one whose process has
// ended); false when there is no record or no slot.
bool join(const std::string& name) noexcept;
// Marks the slot `ending` (at the end of the worker); it is taken again
// once the process has ended.
void leave() noexcept;
void set_state(WorkerState state) noexcept;
// After a task of `elements` elements: counts them, reads the resident
// memory, and decides whether the worker retires (see retiring()).
void task_done(std::int64_t elements) noexcept;
// True once the worker has run max_tasks elements or its resident memory
// has passed max_memory: it ends after the task it runs.
bool retiring() noexcept;
// One element of a map done (counter `index`, generation `gen`).
void element_done(int index, std::uint32_t gen) noexcept;
// Arrives at a round of `n` workers (counter `index`, generation `gen`)
// and waits until all `n` have arrived, the master ends the round, or the
// task is interrupted.
void arrive_and_wait(int index, std::uint32_t gen, std::int64_t n) noexcept;

}  // namespace worker

}  // namespace pool
