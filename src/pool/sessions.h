// The sessions record of a pool that other sessions use (a named pool) or
// that runs under the CPU budget: a small shared-memory object beside the
// pool's queue (name: the queue's name + "_sessions"), made by the pool's
// master, owner-only like every object of ours.
//
// Every session that attaches to a named pool brings its own task queue
// (with its own environment slot and results) and lists it in a slot of
// the record: its process id, start time and queue name, and the slot's
// serial, bumped each time the slot is listed (one session that attaches
// again may get the same slot back, with a new queue under the same process
// id and start time: the serial tells the workers so). The workers serve
// the master's queue and the listed ones in turn: the record's turn word
// says which queue comes first, and a worker that takes a task from queue
// k moves it past k, so that sessions with work queued take turns whatever
// each has queued. Every submission to one of these queues bumps the
// record's wake word and wakes the workers sleeping on it.
//
// Every field is an atomic word; no lock is ever held, so a session that
// dies leaves nothing held: its slot is known as ended by its process id
// and start time and taken again by a later session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/shared_object.h"

namespace queue {
class QueueHandle;
class MessageHandle;
}  // namespace queue

namespace pool {

constexpr int kSessionSlots = 64;
constexpr int kQueueNameMax = 128;

enum SessionFlags : std::uint32_t { named_pool = 1, under_budget = 2 };

struct SessionSlot {
  std::atomic<std::int32_t> state;  // 0: free; 1: being filled; 2: listed
  std::atomic<std::int32_t> pid;
  std::atomic<std::uint64_t> start;
  std::atomic<std::uint32_t> serial;  // odd while a listing writes the slot, then even
  char queue[kQueueNameMax];
};

struct SessionsRecord {
  std::uint32_t flags;
  std::int32_t workers;                   // the pool's size
  std::int32_t owner_pid;
  std::uint64_t owner_start;
  char pool[kQueueNameMax];               // the master's queue
  std::atomic<std::uint32_t> stopped;     // set when the master stops the pool
  std::atomic<std::uint32_t> wake;        // bumped by every submission
  std::atomic<std::uint32_t> generation;  // bumped when a slot is listed or freed
  std::atomic<std::uint32_t> turn;
  SessionSlot slots[kSessionSlots];
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "shared words must be lock-free");

class Sessions {
 public:
  // Creates the record; throws platform::os_error (EEXIST when the name is
  // taken).
  Sessions(const std::string& name, const std::string& pool, std::uint32_t flags, std::int32_t workers);
  // Opens an existing one (owner-checked); throws platform::os_error.
  explicit Sessions(const std::string& name);
  static bool remove(const std::string& name) noexcept;

  SessionsRecord& record() const noexcept { return *record_; }
  // The process that made this handle (a fork holds a copy).
  const platform::ProcessIdentity& maker() const noexcept { return maker_; }

  // Lists `queue` for this process; the slot's index, or -1 when every
  // slot is taken by a live session. A free slot is taken first; when the
  // slot taken was one of a session that ended, its queue's name goes to
  // `previous` (for its removal), else `previous` is left empty.
  int list(const std::string& queue, std::string& previous);
  // Frees the slot `index` (this process's).
  void unlist(int index) noexcept;
  // Frees the slots of sessions that ended; gives their queues' names.
  std::vector<std::string> sweep() noexcept;
  // Marks the pool stopped and wakes every waiter.
  void stop() noexcept;
  // Bumps the wake word and wakes the workers.
  void post() noexcept;

 private:
  std::unique_ptr<platform::SharedObject> object_;
  SessionsRecord* record_ = nullptr;
  platform::ProcessIdentity maker_ = platform::this_process();
};

// The submitting side: queue handles whose submissions post a sessions
// record (by the handle's serial).
void link_queue(std::uint64_t serial, Sessions* sessions);
void unlink_queue(std::uint64_t serial) noexcept;
// Called after every submission to a queue; posts its record if it has one.
void posted(std::uint64_t serial) noexcept;
// Forgets every link to `sessions` (before its mapping goes).
void unlink_sessions(Sessions* sessions) noexcept;

// The worker's side: serving the listed queues beside its own.
namespace serving {

// Opens the record `name` for this worker; false when there is none. Its
// flags go to `flags`.
bool join(const std::string& name, std::uint32_t& flags);
// True once join() succeeded for a named pool.
bool active() noexcept;
// The next task of the master's queue `home` or of a listed queue, in
// turn; waits at most `seconds` and gives null when none came. `from` is
// set to the queue the task came from. Throws queue::ShutdownException
// when `home` is shut down; a listed queue that fails is dropped.
queue::MessageHandle* next_task(queue::QueueHandle* home, double seconds, queue::QueueHandle*& from);
// The queue name of the session whose task runs ("" for the master's).
const std::string& current() noexcept;

}  // namespace serving

}  // namespace pool
