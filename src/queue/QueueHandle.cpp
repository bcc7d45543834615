#include "queue/QueueHandle.h"

#include <atomic>

#include <boost/interprocess/shared_memory_object.hpp>

#include "platform/files.h"
#include "platform/process.h"

namespace queue {

namespace {

std::uint64_t next_serial() noexcept {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

void remove_kernel_objects(const std::string& name) noexcept {
  platform::NamedSemaphore::remove(tasks_semaphore_name(name));
  platform::NamedSemaphore::remove(replies_semaphore_name(name));
  platform::NamedLock::remove(lock_name(name));
}

}  // namespace

std::string segment_name(const std::string& name) { return name + "(Shm)"; }
std::string tasks_semaphore_name(const std::string& name) { return name + "(SemNumTasks)"; }
std::string replies_semaphore_name(const std::string& name) { return name + "(SemNumReplies)"; }
std::string lock_name(const std::string& name) { return name + "(MtxLock)"; }

QueueHandle::QueueHandle(const std::string& name, const std::string& given_dir, long shm_size,
                         int queue_length, int file_threshold)
    : serial_(next_serial()) {
  // Workers run in directories of their own: the spill directory is kept as
  // an absolute path, resolved against the creating process's directory.
  const std::string tmp_dir = platform::absolute_path(given_dir);
  // The segment comes first and create-only: when a queue of this name is
  // alive this throws before anything of it is touched.
  const std::string shm = segment_name(name);
  segment = std::make_unique<Segment>(bip::create_only, shm.c_str(),
                                      static_cast<Segment::size_type>(shm_size), nullptr,
                                      bip::permissions(0600));
  bool made_dir = false;
  try {
    made_dir = platform::make_directory(tmp_dir);
    // The segment name is ours, so no live queue uses these names: whatever
    // is left under them (counts of an earlier queue, a lock of a crashed
    // process) is removed, and the objects are made anew.
    remove_kernel_objects(name);
    sem_tasks = platform::NamedSemaphore::create(tasks_semaphore_name(name));
    sem_replies = platform::NamedSemaphore::create(replies_semaphore_name(name));
    mutex = std::make_unique<platform::NamedLock>(platform::Creation::create_only, lock_name(name));
    queue_record = Queue::create(*segment, name, tmp_dir, shm_size, queue_length, file_threshold);
    made_directory_ = made_dir;
  } catch (...) {
    close_all();
    remove_kernel_objects(name);
    bip::shared_memory_object::remove(shm.c_str());
    if (made_dir) platform::remove_directory(tmp_dir);
    throw;
  }
}

QueueHandle::QueueHandle(const std::string& name) : serial_(next_serial()) {
  segment = std::make_unique<Segment>(bip::open_only, segment_name(name).c_str());
  queue_record = Queue::open(*segment);
  sem_tasks = platform::NamedSemaphore::open(tasks_semaphore_name(name));
  sem_replies = platform::NamedSemaphore::open(replies_semaphore_name(name));
  mutex = std::make_unique<platform::NamedLock>(platform::Creation::open_only, lock_name(name));
}

QueueHandle::~QueueHandle() { close_all(); }

void QueueHandle::close_all() noexcept {
  queue_record = nullptr;
  env_handle.reset();
  sem_tasks.reset();
  sem_replies.reset();
  mutex.reset();
  segment.reset();
}

Queue& QueueHandle::record() {
  if (queue_record == nullptr) throw ShutdownException();
  return *queue_record;
}

void QueueHandle::shutdown() {
  Queue& q = record();
  {
    platform::NamedLock::Guard guard(*mutex);
    q.is_shutdown = true;
  }
  sem_tasks->post();
}

void QueueHandle::destroy() noexcept {
  if (queue_record == nullptr) return;
  try {
    shutdown();
  } catch (...) {
    // Removing the queue goes on regardless.
  }
  const std::string name(queue_record->name.c_str(), queue_record->name.size());
  const std::string dir(queue_record->tmp_dir.c_str(), queue_record->tmp_dir.size());
  close_all();
  // The segment's name goes last: until then no new queue of this name can
  // be created, so nothing removed here belongs to a newer queue.
  remove_kernel_objects(name);
  // A directory the queue made holds only what the queue and its workers
  // put there; one the user gave may hold the user's own files, which stay.
  if (made_directory_) {
    platform::clear_directory(dir);
  } else {
    platform::remove_spill_files(dir);
  }
  bip::shared_memory_object::remove(segment_name(name).c_str());
}

std::int32_t QueueHandle::enqueue(MessageHandle* task) {
  Queue& q = record();
  std::int32_t id;
  {
    platform::NamedLock::Guard guard(*mutex);
    id = q.enqueue(task->message);
  }
  sem_tasks->post();
  return id;
}

std::int32_t QueueHandle::enqueue(const char* data, int length) {
  Queue& q = record();
  Message* slot = q.allocate_task();
  if (slot == nullptr) throw QueueFullException();
  MessageHandle task(slot, this);
  try {
    task.set_data(data, length);
  } catch (...) {
    // The slot was never queued: it goes back to the free list.
    task.drop_data();
    q.discard_result(slot);
    throw;
  }
  return enqueue(&task);
}

bool QueueHandle::take_count(platform::NamedSemaphore& sem, double seconds) {
  if (seconds < 0) {
    sem.wait();
    return true;
  }
  return sem.wait_for(seconds);
}

MessageHandle* QueueHandle::dequeue(double seconds) {
  Queue& q = record();
  if (holder_pid_ != static_cast<std::int32_t>(platform::self_pid())) {
    holder_pid_ = static_cast<std::int32_t>(platform::self_pid());
    holder_start_ = platform::self_start_time();
  }
  Message* slot = nullptr;
  Message* env_slot = nullptr;
  bool env_changed = false;
  while (slot == nullptr) {
    // A count without a task behind it makes the wait start again, with the
    // whole time once more: it happens at most once per stray count.
    if (!take_count(*sem_tasks, seconds)) return nullptr;
    platform::NamedLock::Guard guard(*mutex);
    if (q.is_shutdown) {
      sem_tasks->post();
      throw ShutdownException();
    }
    const std::int32_t version = q.env_version;
    if (version != seen_env_version) {
      env_changed = true;
      env_slot = q.environment.get();
      seen_env_version = version;
    }
    // Every count stands for a queued task; a count without one is not
    // handed out as a task.
    slot = q.dequeue();
    if (slot != nullptr) {
      slot->holder = holder_pid_;
      slot->holder_start = holder_start_;
    }
  }
  MessageHandle* env = env_changed ? get_environment(env_slot) : nullptr;
  return new MessageHandle(slot, this, env);
}

MessageHandle* QueueHandle::get_environment(Message* slot) {
  if (!env_handle && slot != nullptr) env_handle = std::make_unique<MessageHandle>(slot, this);
  return env_handle.get();
}

void QueueHandle::return_result(MessageHandle* task) {
  Queue& q = record();
  {
    platform::NamedLock::Guard guard(*mutex);
    if (q.is_shutdown) {
      sem_tasks->post();
      throw ShutdownException();
    }
    q.return_result(task->message);
  }
  sem_replies->post();
  delete task;
}

MessageHandle* QueueHandle::check_result() {
  Queue& q = record();
  if (q.num_outstanding <= 0) return nullptr;
  if (!sem_replies->try_wait()) return nullptr;
  return take_result(q);
}

MessageHandle* QueueHandle::wait_result(double seconds) {
  Queue& q = record();
  if (q.num_outstanding <= 0) return nullptr;
  if (!take_count(*sem_replies, seconds)) return nullptr;
  return take_result(q);
}

MessageHandle* QueueHandle::take_result(Queue& q) {
  Message* slot;
  {
    platform::NamedLock::Guard guard(*mutex);
    slot = q.get_result();
  }
  return slot == nullptr ? nullptr : new MessageHandle(slot, this);
}

void QueueHandle::set_environment(const char* data, int length) {
  Queue& q = record();
  // Made before the lock is taken, so nothing is allocated under it.
  std::unique_ptr<MessageHandle> fresh;
  if (!env_handle) fresh = std::make_unique<MessageHandle>(nullptr, this);
  platform::NamedLock::Guard guard(*mutex);
  if (q.environment == nullptr && q.free_head == nullptr) throw QueueFullException();
  Message* slot = q.new_environment();
  if (!env_handle) {
    fresh->message = slot;
    env_handle = std::move(fresh);
  }
  env_handle->set_data(data, length);
}

void QueueHandle::discard_result(MessageHandle* result) {
  std::unique_ptr<MessageHandle> owned(result);
  Queue& q = record();
  owned->clear_data();
  q.discard_result(owned->message);
}

}  // namespace queue
