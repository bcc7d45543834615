// One process's connection to a task queue N: the mapping of the segment
// N + "(Shm)" with its "QueueBuf" record, the task and reply semaphores
// N + "(SemNumTasks)" and N + "(SemNumReplies)", and the queue lock
// N + "(MtxLock)".
//
// The rules of the queue live in this class's source: a process always
// waits on a semaphore before it takes the lock and never waits while
// holding it; the lock is held only for the record's list and count updates
// (Queue.h), for storing the environment and for reading it. Every queued
// task and every listed result has one count of its semaphore.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/named_lock.h"
#include "platform/named_semaphore.h"
#include "platform/process.h"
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

  // ---- One task or result at a time (the task-queue routines).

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
  // Frees the result's payload and slot and deletes the handle.
  void discard_result(MessageHandle* result);
  // Sets the id the next slot gets (ids already given out stay as they are).
  void set_next_id(std::int32_t id);

  // ---- The environment. Both calls need the queue's record (else
  // ShutdownException); a broken segment is met by its allocator.

  // Replaces the environment under one lock hold, as readers read it under
  // the lock: the old payload goes first, so a spill file is written anew
  // (a new file: a reader's mapping of the old one stays valid). Throws
  // QueueFullException when the queue has no environment yet and no slot is
  // free.
  void set_environment(const char* data, int length);

  // A payload copied out of the segment, or a spill file mapped.
  struct Payload {
    std::vector<char> bytes;
    std::unique_ptr<platform::FileMap> file;
    const char* data() const noexcept { return file ? file->data() : bytes.data(); }
    std::size_t size() const noexcept { return file ? file->size() : bytes.size(); }
  };
  // The environment's current payload, taken under the lock so that the
  // master can replace it at any time: an in-line one is copied, a spilled
  // one opened (the mapping outlives a later replacement of the file).
  // False, with `out` left empty, when the environment holds no payload.
  bool read_environment(MessageHandle* env, Payload& out);

  // ---- Many slots at a time (the worker pool). These take a queue whose
  // segment is broken too: its allocator refuses what they store.

  // Slots taken from the free list for one call: each is filled outside the
  // lock, then all are linked under one lock hold. Whatever has not been
  // linked when the batch ends (or at release()) goes back to the free
  // list, payloads and spill files included, under one lock hold.
  class Batch {
   public:
    explicit Batch(QueueHandle& queue) noexcept : queue_(queue) {}
    ~Batch() { release(); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Takes a free slot and stores the payload in it; false, with nothing
    // changed, when no slot is free. Throws as MessageHandle::set_data (the
    // slot stays in the batch).
    bool add(const char* data, int length);
    // Links every slot as a task under one lock hold, writes their ids to
    // `ids` (size() of them) and posts one count per task. Throws
    // ShutdownException, linking nothing, once the queue is shut down.
    void submit(std::int32_t* ids);
    std::size_t size() const noexcept { return slots_.size(); }
    // The view of the i-th slot (a result, for a batch of take_results).
    MessageHandle handle(std::size_t i) const noexcept { return MessageHandle(slots_[i], &queue_); }
    // Frees every slot of the batch now.
    void release() noexcept;

   private:
    friend class QueueHandle;
    QueueHandle& queue_;
    std::vector<Message*> slots_;
  };

  // ShutdownException when the queue is gone or shut down.
  void require_open() const;
  // Waits at most `seconds` for a result (after a short spin; 0 or less:
  // no wait), then takes every result that is ready, under one lock hold,
  // into `out`. ShutdownException when the queue is gone or shut down.
  void take_results(double seconds, Batch& out);
  // Stores `data` in a free slot and lists it as a result that no queued
  // task stands for (one more outstanding result: a message from a worker
  // to the master); false when no slot is free. ShutdownException when the
  // queue is gone or shut down.
  bool post_reply(const char* data, int length);
  // Removes the queued tasks of these ids and frees their slots; a count
  // that no worker took yet is taken back with each (a worker that has
  // taken one finds no task and waits again). Gives the ids removed, in
  // queue order; none when the queue is gone.
  std::vector<int> cancel(std::vector<int> ids);

  // A task a worker holds: its id, the worker's pid and start time, and the
  // note the worker left in the slot (0 when none).
  struct Holder {
    std::int32_t id;
    std::int32_t pid;
    std::uint64_t start;
    std::int32_t note;
  };
  // The tasks held by workers, as seen under one lock hold; none when the
  // queue is gone.
  std::vector<Holder> holders();
  // Takes back the tasks whose holder has ended: their slots are freed and
  // they are no longer outstanding. Gives them; none when the queue is gone.
  std::vector<Holder> reap_dead_holders();
  // The word of a held task's slot where its worker may leave a note for
  // the master, which reap_dead_holders gives with the task once the worker
  // has died: a plain word, written without the lock (a signal handler may
  // write it). It is 0 when a worker takes the task.
  std::int32_t* note_word(MessageHandle& task) const noexcept { return &task.message->note; }
  // Polls for a moment for a queued task: true as soon as there is one. A
  // task that follows within a moment is then taken without a wake-up.
  bool spin_for_task() const noexcept;

  // ---- State.

  // False for a handle whose segment holds no queue record.
  bool has_record() const noexcept { return queue_record != nullptr; }
  // The counts, 0 without a record.
  std::int32_t outstanding() const noexcept;
  std::int32_t queued_tasks() const noexcept;
  // True once a process died inside an allocation of the segment; every
  // operation but release and destroy then throws platform::SegmentBroken.
  bool broken() const noexcept;
  // Marks the queue broken for every process (after a SegmentBroken).
  void mark_broken() noexcept;
  // Unique among the handles this process ever made.
  std::uint64_t serial() const noexcept { return serial_; }
  // The process that made this handle; a forked child holds a copy of its
  // parent's handles, which are not its own.
  const platform::ProcessIdentity& maker() const noexcept { return maker_; }
  // The queue's name, and its file threshold (0 without a record).
  const std::string& name() const noexcept { return name_; }
  std::int32_t file_threshold() const noexcept {
    return queue_record != nullptr ? queue_record->file_threshold() : 0;
  }

 private:
  friend class MessageHandle;

  // The record, or ShutdownException; platform::SegmentBroken when broken.
  Queue& record();
  // The record, or ShutdownException.
  Queue& present_record();
  // The record of a queue not shut down, or ShutdownException.
  Queue& open_record();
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
  // The slots held by workers, with their holders, under one lock hold.
  struct HeldSlot {
    Message* slot;
    Holder holder;
  };
  std::vector<HeldSlot> held_slots(Queue& q);
  void close_all() noexcept;
  // Keeps the segment's index lock, just taken by a lookup, for broken().
  void note_index_lock() noexcept;

  // Takes one count of `sem`: without limit for negative `seconds`.
  static bool take_count(platform::NamedSemaphore& sem, double seconds);

  Queue* queue_record = nullptr;
  std::unique_ptr<platform::NamedSemaphore> sem_tasks;
  std::unique_ptr<platform::NamedSemaphore> sem_replies;
  std::unique_ptr<platform::NamedLock> mutex;
  std::unique_ptr<Segment> segment;
  std::int32_t seen_env_version = -1;
  std::unique_ptr<MessageHandle> env_handle;

  std::uint64_t serial_;
  platform::ProcessIdentity maker_ = platform::this_process();
  std::string name_;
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

// What remove_abandoned found under a name.
enum class Abandoned { none, removed, served };

// Removes what a queue left under `name` once its master is gone. A
// complete queue is destroyed as its master would (its workers are woken
// and see it shut down); of an incomplete one, whatever is left goes.
// `none` when there is no queue of this name; `served`, with the master's
// pid in `master` and nothing removed, while its master still runs. A
// non-null `dir` gets the spill directory of a removed queue whose record
// was still there (empty otherwise); the directory itself is left.
Abandoned remove_abandoned(const std::string& name, std::int32_t& master,
                           std::string* dir = nullptr);

// Names of a queue's shared objects.
std::string segment_name(const std::string& name);
std::string tasks_semaphore_name(const std::string& name);
std::string replies_semaphore_name(const std::string& name);
std::string lock_name(const std::string& name);

}  // namespace queue
