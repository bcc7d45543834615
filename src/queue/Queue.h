// The records inside a task queue's shared segment.
//
// The segment holds one `Queue` record under the name "QueueBuf" and one
// anonymous array of `Message` slots.
//
// The segment is an object of the platform layer (its memory reserved when
// it is made, so a full /dev/shm fails at once and never as a SIGBUS at a
// later write) with Boost's segment manager built in it after a small
// header that marks it as a queue's segment. Every link is an offset pointer, so
// processes that map the segment at different addresses see the same lists.
// The list operations and the id counter take no lock; the queue handle
// (QueueHandle.cpp) takes the queue lock around every one of them, and only
// the operations here move a list or a count.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/containers/string.hpp>
#include <boost/interprocess/indexes/iset_index.hpp>
#include <boost/interprocess/managed_external_buffer.hpp>
#include <boost/interprocess/mem_algo/rbtree_best_fit.hpp>
#include <boost/interprocess/offset_ptr.hpp>

#include "platform/robust_mutex.h"
#include "platform/shm.h"

namespace queue {

namespace bip = boost::interprocess;

// The allocator's locks are robust: a process that dies inside an
// allocation marks the segment broken (platform::SegmentBroken) instead of
// leaving a lock that throws forever.
using ManagedBuffer = bip::basic_managed_external_buffer<
    char, bip::rbtree_best_fit<platform::RobustMutexFamily>, bip::iset_index>;

// The mapping comes before the manager built in it, and goes after it.
struct SegmentMemory {
  platform::SharedMapping mapping;
};

// A task queue's segment N + "(Shm)", mapped read-write.
class Segment : private SegmentMemory, public ManagedBuffer {
 public:
  // Builds a segment of `size` bytes (its memory reserved) under a
  // temporary name and puts it under `shm_name`, with a segment manager
  // and nothing in it yet. Throws platform::os_error (ENOSPC for a full
  // /dev/shm), bip::bad_alloc for a size too small for the manager, or
  // bip::interprocess_exception (already_exists_error) when the name is
  // taken; nothing is left under either name then. An object under the
  // name whose header was never written (empty, or zero bytes only: a
  // creator killed at its start) is no queue's, and is replaced.
  static std::unique_ptr<Segment> create(const std::string& shm_name, std::size_t size);
  // Maps the segment `shm_name`, this user's own and owner-only (see
  // platform::shm_open_private), after checking its header and size.
  // Throws platform::os_error (ENOENT when there is none, EACCES when it is
  // not ours, EINVAL when it is no queue's segment).
  static std::unique_ptr<Segment> open(const std::string& shm_name);

 private:
  Segment(platform::SharedMapping mapping, bip::create_only_t);
  Segment(platform::SharedMapping mapping, bip::open_only_t);
};

using SegmentString = bip::basic_string<char, std::char_traits<char>,
                                        bip::allocator<char, ManagedBuffer::segment_manager>>;

// One slot: a task, its result (in the same slot), or the environment.
struct Message {
  bip::offset_ptr<Message> next;  // link in the one list that holds the slot
  bip::offset_ptr<char> data;     // in-line payload, or the spill file's path
  std::int32_t id = 0;            // given when the slot is taken from the free list
  std::int32_t length = 0;        // >= 0: in-line length; < 0: ~(path length)
  std::int32_t holder = 0;         // process id of the worker holding the task; 0 when none
  std::int32_t note = 0;           // what the holder left for the master (see QueueHandle::note_word)
  std::uint64_t holder_start = 0;  // that process's start time

  bool spilled() const noexcept { return length < 0; }
};

class Queue {
 public:
  static constexpr const char* kObjectName = "QueueBuf";
  static constexpr std::int32_t kFirstId = 1000;

  Queue(Segment& segment, const std::string& name, const std::string& tmp_dir, long shm_size,
        int queue_length, int file_threshold);
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Constructs the record in the segment under "QueueBuf"; every failure
  // throws (bip::bad_alloc when the segment is too small).
  static Queue* create(Segment& segment, const std::string& name, const std::string& tmp_dir,
                       long shm_size, int queue_length, int file_threshold);
  // The record of a segment, or null when it holds none.
  static Queue* open(Segment& segment);

  // ---- The slots and their lists. Each operation keeps the counts in step
  // with the lists: num_tasks and num_results count the two lists,
  // num_free the free list, and num_outstanding the slots that are or will
  // be results nobody took yet (a queued task, a task a worker holds, a
  // result on the list).

  // Takes the most recently freed slot and gives it the next id; null when
  // no slot is free. Ids run from 1000 to 2^31 - 1 and then start again at
  // 1000 (ids_wrapped is set then).
  Message* allocate_task() noexcept;
  // Appends a slot to the task list as one more outstanding task; returns
  // its id.
  std::int32_t enqueue(Message* m) noexcept;
  // Takes the oldest task; null when the task list is empty.
  Message* dequeue() noexcept;
  // Appends the result stored in a task's slot to the result list; the slot
  // has no holder any more.
  void return_result(Message* m) noexcept;
  // Appends a slot to the result list as one more outstanding result (a
  // reply that no task of the list stands for).
  void post_reply(Message* m) noexcept;
  // Takes the oldest result; null when the result list is empty.
  Message* get_result() noexcept;
  // Marks a slot empty (its storage already released) and frees it.
  void discard_result(Message* m) noexcept;
  // Unlinks the queued tasks whose ids are in `sorted_ids` (ascending) and
  // appends their slots to `out`, whose capacity the caller has made room
  // for (at least sorted_ids.size()): they are no longer outstanding.
  void remove_tasks(const std::vector<int>& sorted_ids, std::vector<Message*>& out) noexcept;
  // Gives up the task in `m` held by the process `pid` started at `start`:
  // the slot has no holder and the task is no longer outstanding. False,
  // and nothing changed, when the slot no longer holds task `id` of that
  // holder.
  bool drop_held(Message* m, std::int32_t id, std::int32_t pid, std::uint64_t start) noexcept;
  // Every slot, for a look at their holders.
  Message* slots() noexcept { return messages.get(); }
  std::int32_t queue_length() const noexcept { return queue_length_; }

  // The environment slot, taken from the free list the first time (null
  // when none is free); bumps the environment version on every call.
  Message* new_environment() noexcept;
  // True when new_environment() has a slot to give.
  bool environment_possible() const noexcept {
    return environment != nullptr || free_head != nullptr;
  }
  Message* environment_slot() const noexcept { return environment.get(); }
  std::int32_t env_version() const noexcept { return env_version_; }

  // ---- The counts and settings.
  std::int32_t num_outstanding() const noexcept { return num_outstanding_; }
  std::int32_t num_tasks() const noexcept { return num_tasks_; }
  // num_tasks read without the lock, for a worker that polls for work.
  std::int32_t tasks_queued() const noexcept {
    return __atomic_load_n(&num_tasks_, __ATOMIC_RELAXED);
  }
  std::int32_t next_id() const noexcept { return next_id_; }
  bool ids_wrapped() const noexcept { return ids_wrapped_; }
  // Sets the id the next slot gets (ids already given out stay as they are).
  void set_next_id(std::int32_t id) noexcept { next_id_ = id; }
  std::string name() const { return std::string(name_.c_str(), name_.size()); }
  std::string tmp_dir() const { return std::string(tmp_dir_.c_str(), tmp_dir_.size()); }
  std::int32_t file_threshold() const noexcept { return file_threshold_; }
  std::int32_t master_pid() const noexcept { return master_pid_; }
  std::uint64_t master_start() const noexcept { return master_start_; }

  bool is_shutdown() const noexcept { return is_shutdown_; }
  void mark_shutdown() noexcept { is_shutdown_ = true; }
  // Set once a process died inside an allocation of the segment: every
  // routine on the queue refuses to work from then on.
  bool broken() const noexcept { return broken_.load(std::memory_order_acquire) != 0; }
  void mark_broken() noexcept { broken_.store(1, std::memory_order_release); }

 private:
  // Gives out the next id (wrapping, see allocate_task).
  std::int32_t take_id() noexcept;

  std::int32_t next_id_;
  std::int32_t num_outstanding_;
  std::int32_t num_tasks_;
  std::int32_t num_results_;
  std::int32_t num_free_;
  std::int32_t env_version_;
  bip::offset_ptr<Message> messages;
  bip::offset_ptr<Message> task_head;
  bip::offset_ptr<Message> task_tail;
  bip::offset_ptr<Message> result_head;
  bip::offset_ptr<Message> result_tail;
  bip::offset_ptr<Message> free_head;
  bip::offset_ptr<Message> environment;
  SegmentString name_;
  SegmentString tmp_dir_;
  std::int32_t shm_size_;
  std::int32_t queue_length_;
  std::int32_t file_threshold_;
  bool is_shutdown_;
  std::int32_t master_pid_;      // the creating process
  std::uint64_t master_start_;   // and its start time
  std::atomic<std::int32_t> broken_;
  bool ids_wrapped_;             // next_id has passed 2^31 - 1 at least once
};

}  // namespace queue
