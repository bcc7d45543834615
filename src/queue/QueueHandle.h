// One process's connection to a task queue N: the mapping of the segment
// N + "(Shm)" with its "QueueBuf" record, the task and reply semaphores
// N + "(SemNumTasks)" and N + "(SemNumReplies)", and the queue lock
// N + "(MtxLock)".
//
// A process always waits on a semaphore before it takes the lock and never
// waits while holding it; the lock is held only for list updates (and for
// storing the environment).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/named_lock.h"
#include "platform/named_semaphore.h"
#include "queue/MessageHandle.h"
#include "queue/Queue.h"
#include "queue/QueueFullException.h"
#include "queue/ShutdownException.h"

namespace queue {

class QueueHandle {
 public:
  // Creates the queue. Never disturbs a live queue: when the segment exists
  // it throws before touching anything. Stale semaphores or locks left under
  // the name are replaced by fresh ones. On any failure everything this call
  // made under the name (and a directory it made) is removed again before
  // the exception leaves (a segment only when the name was free). A relative
  // `tmp_dir` is taken relative to the current directory. Throws
  // bip::interprocess_exception (bip::bad_alloc when the queue does not fit
  // in the segment), platform::os_error, or SpillDirectoryException when
  // `tmp_dir` is not a directory and cannot be made one.
  QueueHandle(const std::string& name, const std::string& tmp_dir, long shm_size,
              int queue_length, int file_threshold);
  // Opens an existing queue. A segment without record gives a handle that
  // acts as shut down; a missing semaphore or lock makes it throw.
  explicit QueueHandle(const std::string& name);
  // Closes this process's handles and mapping; removes nothing.
  ~QueueHandle();
  QueueHandle(const QueueHandle&) = delete;
  QueueHandle& operator=(const QueueHandle&) = delete;

  // Marks the queue shut down and wakes one waiting worker, which passes the
  // wake-up on. Works on a broken queue too.
  void shutdown();
  // Shuts the queue down and removes it: the kernel objects' names, the
  // spill files, then the segment. The handle is dead afterwards.
  void destroy() noexcept;

  std::int32_t enqueue(MessageHandle* task);
  // Stores the payload in a free slot and queues it; throws
  // QueueFullException (changing nothing) when no slot is free.
  std::int32_t enqueue(const char* data, int length);
  // Waits for a task; throws ShutdownException once the queue is shut down,
  // or when the process that created the queue ends while this one waits.
  // With `seconds` >= 0 the wait lasts at most that long and gives null when
  // no task came. The slot records this process as the task's holder.
  MessageHandle* dequeue(double seconds = -1);
  // Queues the result stored in the task's slot and takes the handle over;
  // throws ShutdownException (the handle stays with the caller) once the
  // queue is shut down.
  void return_result(MessageHandle* task);
  // The oldest result, without waiting; null when none is ready.
  MessageHandle* check_result();
  // The oldest result, waiting for one while tasks are outstanding; null
  // when none is outstanding. With `seconds` >= 0 the wait lasts at most
  // that long and gives null when no result came.
  MessageHandle* wait_result(double seconds = -1);
  void set_environment(const char* data, int length);
  // Sets the id the next slot gets (ids already given out stay as they are).
  void set_next_id(std::int32_t id);

  // A payload copied out of the segment, or a spill file mapped.
  struct Payload {
    std::vector<char> bytes;
    std::unique_ptr<platform::FileMap> file;
    const char* data() const noexcept { return file ? file->data() : bytes.data(); }
    std::size_t size() const noexcept { return file ? file->size() : bytes.size(); }
  };
  // The environment's current payload, taken under the lock so that the
  // master can replace it at any time.
  void read_environment(MessageHandle* env, Payload& out);
  // Frees the result's payload and slot and deletes the handle.
  void discard_result(MessageHandle* result);

  Queue* queue_record = nullptr;
  std::unique_ptr<platform::NamedSemaphore> sem_tasks;
  std::unique_ptr<platform::NamedSemaphore> sem_replies;
  std::unique_ptr<platform::NamedLock> mutex;
  std::unique_ptr<Segment> segment;
  std::int32_t seen_env_version = -1;
  std::unique_ptr<MessageHandle> env_handle;

  // True once a process died inside an allocation of the segment; every
  // operation but release and destroy then throws platform::SegmentBroken.
  bool broken() const noexcept;
  // Marks the queue broken for every process (after a SegmentBroken).
  void mark_broken() noexcept;

  // Unique among the handles this process ever made.
  std::uint64_t serial() const noexcept { return serial_; }

 private:
  Queue& record();  // the record, or ShutdownException
  // The environment's handle for the slot seen under the lock, made once.
  MessageHandle* get_environment(Message* slot) noexcept;
  // Returns a slot that holds no payload to the free list, under the lock.
  void free_slot(Queue& q, Message* slot);
  // True when the queue's creator (another process) has ended.
  bool master_gone(const Queue& q) const noexcept;
  // Takes one count of the task semaphore, waiting without limit for
  // negative `seconds`; throws ShutdownException when the master ends
  // during the wait.
  bool take_task_count(const Queue& q, double seconds);
  // The oldest result, taken under the lock once its count was taken; null
  // when a count had no result behind it.
  MessageHandle* take_result(Queue& q);
  void close_all() noexcept;
  // Keeps the segment's index lock, just taken by a lookup, for broken().
  void note_index_lock() noexcept;

  // Takes one count of `sem`: without limit for negative `seconds`.
  static bool take_count(platform::NamedSemaphore& sem, double seconds);

  std::uint64_t serial_;
  // This process, as recorded in the slots of the tasks it holds.
  std::int32_t holder_pid_ = 0;
  std::uint64_t holder_start_ = 0;
  // True when this handle's creation made the spill directory: destroy then
  // empties it entirely; a directory that was there before (or a handle
  // that opened the queue) only loses the spill files.
  bool made_directory_ = false;
  platform::DirectoryId directory_id_;  // of the directory it made
  const platform::RobustSegmentMutex* index_lock_ = nullptr;  // in the segment
};

// Removes from `dir` the spill files of the ids a queue gave out: those
// below `next_id`, or every id once the ids have wrapped.
void remove_spill_files(const std::string& dir, std::int32_t next_id, bool ids_wrapped) noexcept;

// Names of a queue's shared objects.
std::string segment_name(const std::string& name);
std::string tasks_semaphore_name(const std::string& name);
std::string replies_semaphore_name(const std::string& name);
std::string lock_name(const std::string& name);

}  // namespace queue
