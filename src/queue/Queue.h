// The records inside a task queue's shared segment.
//
// The segment holds one `Queue` record under the name "QueueBuf" and one
// anonymous array of `Message` slots. Every link is an offset pointer, so
// processes that map the segment at different addresses see the same lists.
// The list operations and the id counter take no lock; the queue handle
// takes the queue lock around every one of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/containers/string.hpp>
#include <boost/interprocess/indexes/iset_index.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/mem_algo/rbtree_best_fit.hpp>
#include <boost/interprocess/offset_ptr.hpp>

#include "platform/robust_mutex.h"

namespace queue {

namespace bip = boost::interprocess;

// The allocator's locks are robust: a process that dies inside an
// allocation marks the segment broken (platform::SegmentBroken) instead of
// leaving a lock that throws forever.
using Segment = bip::basic_managed_shared_memory<
    char, bip::rbtree_best_fit<platform::RobustMutexFamily>, bip::iset_index>;
using SegmentString =
    bip::basic_string<char, std::char_traits<char>, bip::allocator<char, Segment::segment_manager>>;

// One slot: a task, its result (in the same slot), or the environment.
struct Message {
  bip::offset_ptr<Message> next;  // link in the one list that holds the slot
  bip::offset_ptr<char> data;     // in-line payload, or the spill file's path
  std::int32_t id = 0;            // given when the slot is taken from the free list
  std::int32_t length = 0;        // >= 0: in-line length; < 0: ~(path length)
  std::int32_t holder = 0;         // process id of the worker holding the task; 0 when none
  std::uint64_t holder_start = 0;  // that process's start time

  bool spilled() const noexcept { return length < 0; }
};

class Queue {
 public:
  static constexpr const char* kObjectName = "QueueBuf";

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

  // Takes the most recently freed slot and gives it the next id; null when
  // no slot is free. Ids run from 1000 to 2^31 - 1 and then start again at
  // 1000 (ids_wrapped is set then).
  Message* allocate_task() noexcept;
  // Appends a slot to the task list; returns its id.
  std::int32_t enqueue(Message* m) noexcept;
  // Takes the oldest task; null when the task list is empty.
  Message* dequeue() noexcept;
  // Appends a slot to the result list.
  void return_result(Message* m) noexcept;
  // Takes the oldest result; null when the result list is empty.
  Message* get_result() noexcept;
  // Marks a slot empty (its storage already released) and frees it.
  void discard_result(Message* m) noexcept;
  // The environment slot, taken from the free list the first time (null
  // when none is free); bumps the environment version on every call.
  Message* new_environment() noexcept;

  std::int32_t next_id;
  std::int32_t num_outstanding;
  std::int32_t num_tasks;
  std::int32_t num_results;
  std::int32_t num_free;
  std::int32_t env_version;
  bip::offset_ptr<Message> messages;
  bip::offset_ptr<Message> task_head;
  bip::offset_ptr<Message> task_tail;
  bip::offset_ptr<Message> result_head;
  bip::offset_ptr<Message> result_tail;
  bip::offset_ptr<Message> free_head;
  bip::offset_ptr<Message> environment;
  SegmentString name;
  SegmentString tmp_dir;
  std::int32_t shm_size;
  std::int32_t queue_length;
  std::int32_t file_threshold;
  bool is_shutdown;
  std::int32_t master_pid;      // the creating process
  std::uint64_t master_start;   // and its start time
  // Set once a process died inside an allocation of the segment: every
  // routine on the queue refuses to work from then on.
  std::atomic<std::int32_t> broken;
  bool ids_wrapped;             // next_id has passed 2^31 - 1 at least once

  static constexpr std::int32_t kFirstId = 1000;
  // Gives out the next id (wrapping, see allocate_task).
  std::int32_t take_id() noexcept;
};

}  // namespace queue
