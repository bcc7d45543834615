#include "queue/QueueHandle.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <boost/interprocess/shared_memory_object.hpp>

#include "platform/fault.h"
#include "platform/files.h"
#include "platform/process.h"
#include "queue/SpillDirectoryException.h"

namespace queue {

namespace {

std::uint64_t next_serial() noexcept {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

// The ids a queue has given out so far, to tell its spill files from other
// files with names of digits.
struct IdsGivenOut {
  std::int32_t next_id;
  bool wrapped;

  // True when `entry` is spill_file_name(id), with or without the partial
  // suffix, for an id given out.
  bool gave_out(const char* entry) const {
    char* end = nullptr;
    errno = 0;
    const long long id = std::strtoll(entry, &end, 10);
    if (errno != 0 || end == entry || id < Queue::kFirstId || id > INT32_MAX) return false;
    if (*end != '\0' && std::strcmp(end, platform::kPartialSuffix) != 0) return false;
    const std::string digits(entry, static_cast<std::size_t>(end - entry));
    if (digits != spill_file_name(static_cast<std::int32_t>(id))) return false;
    return wrapped || id < next_id;
  }
};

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
  try {
    segment = std::make_unique<Segment>(bip::create_only, shm.c_str(),
                                        static_cast<Segment::size_type>(shm_size), nullptr,
                                        bip::permissions(0600));
  } catch (const bip::interprocess_exception& e) {
    // Only a name that was taken is someone else's; whatever this call made
    // before failing (a segment too small for its own header) goes again.
    if (e.get_error_code() != bip::already_exists_error) {
      bip::shared_memory_object::remove(shm.c_str());
    }
    throw;
  } catch (...) {
    bip::shared_memory_object::remove(shm.c_str());
    throw;
  }
  bool made_dir = false;
  try {
    errno = 0;
    made_dir = platform::make_directory(tmp_dir);
    const int err = errno != 0 ? errno : ENOTDIR;
    if (!made_dir && !platform::is_directory(tmp_dir)) {
      throw SpillDirectoryException("cannot make the spill directory " + tmp_dir + ": " +
                                    std::strerror(err));
    }
    // The segment name is ours, so no live queue uses these names: whatever
    // is left under them (counts of an earlier queue, a lock of a crashed
    // process) is removed, and the objects are made anew.
    remove_kernel_objects(name);
    sem_tasks = platform::NamedSemaphore::create(tasks_semaphore_name(name));
    sem_replies = platform::NamedSemaphore::create(replies_semaphore_name(name));
    mutex = std::make_unique<platform::NamedLock>(platform::Creation::create_only, lock_name(name));
    queue_record = Queue::create(*segment, name, tmp_dir, shm_size, queue_length, file_threshold);
    note_index_lock();
    made_directory_ = made_dir && platform::directory_identity(tmp_dir, directory_id_);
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
  note_index_lock();
  sem_tasks = platform::NamedSemaphore::open(tasks_semaphore_name(name));
  sem_replies = platform::NamedSemaphore::open(replies_semaphore_name(name));
  mutex = std::make_unique<platform::NamedLock>(platform::Creation::open_only, lock_name(name));
}

QueueHandle::~QueueHandle() { close_all(); }

void QueueHandle::close_all() noexcept {
  queue_record = nullptr;
  index_lock_ = nullptr;
  env_handle.reset();
  sem_tasks.reset();
  sem_replies.reset();
  mutex.reset();
  segment.reset();
}

Queue& QueueHandle::record() {
  if (queue_record == nullptr) throw ShutdownException();
  if (broken()) throw platform::SegmentBroken();
  return *queue_record;
}

void QueueHandle::note_index_lock() noexcept {
  // The lookup of the record just took the segment's index lock; a process
  // dying while it holds that lock breaks the segment as well.
  const auto* lock = platform::RobustSegmentMutex::last_recursive();
  const char* base = static_cast<const char*>(segment->get_address());
  const char* at = reinterpret_cast<const char*>(lock);
  if (lock != nullptr && at >= base && at < base + segment->get_size()) index_lock_ = lock;
}

bool QueueHandle::broken() const noexcept {
  if (queue_record == nullptr) return false;
  if (queue_record->broken.load(std::memory_order_acquire) != 0) return true;
  return index_lock_ != nullptr && index_lock_->broken();
}

void QueueHandle::mark_broken() noexcept {
  if (queue_record != nullptr) queue_record->broken.store(1, std::memory_order_release);
}

void QueueHandle::shutdown() {
  // Also on a broken queue: the flag and the count are outside the
  // allocator, and the workers must still be woken.
  if (queue_record == nullptr) throw ShutdownException();
  Queue& q = *queue_record;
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
  const IdsGivenOut ids{queue_record->next_id, queue_record->ids_wrapped};
  close_all();
  // The segment's name goes last: until then no new queue of this name can
  // be created, so nothing removed here belongs to a newer queue.
  remove_kernel_objects(name);
  // A directory the queue made holds only what the queue and its workers
  // put there; one the user gave may hold the user's own files, which stay:
  // only the names of ids this queue gave out go.
  if (made_directory_) {
    platform::clear_directory(dir, directory_id_);
  } else {
    remove_spill_files(dir, ids.next_id, ids.wrapped);
  }
  bip::shared_memory_object::remove(segment_name(name).c_str());
}

void remove_spill_files(const std::string& dir, std::int32_t next_id, bool ids_wrapped) noexcept {
  const IdsGivenOut ids{next_id, ids_wrapped};
  platform::remove_spill_files(dir, [&](const char* entry) { return ids.gave_out(entry); });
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
  Message* slot;
  {
    // Other processes may enqueue too: the free list and the id counter
    // change only under the lock.
    platform::NamedLock::Guard guard(*mutex);
    slot = q.allocate_task();
  }
  if (slot == nullptr) throw QueueFullException();
  MessageHandle task(slot, this);
  try {
    task.set_data(data, length);
  } catch (...) {
    // The slot was never queued: it goes back to the free list.
    task.drop_data();
    free_slot(q, slot);
    throw;
  }
  return enqueue(&task);
}

void QueueHandle::free_slot(Queue& q, Message* slot) {
  platform::NamedLock::Guard guard(*mutex);
  q.discard_result(slot);
}

bool QueueHandle::master_gone(const Queue& q) const noexcept {
  if (q.master_pid <= 0 || q.master_pid == holder_pid_) return false;
  return !platform::process_alive(static_cast<pid_t>(q.master_pid), q.master_start);
}

bool QueueHandle::take_task_count(const Queue& q, double seconds) {
  // The wait goes in slices, and between them the master is looked at: the
  // workers of a master that died give up within a slice.
  constexpr double kSlice = 0.25;
  double left = seconds;
  for (;;) {
    const double slice = (seconds < 0 || left > kSlice) ? kSlice : left;
    if (sem_tasks->wait_for(slice)) return true;
    if (master_gone(q)) throw ShutdownException();
    if (seconds >= 0) {
      left -= slice;
      if (left <= 0) return false;
    }
  }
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
  // Made before a task is taken, so that no failure can leave a taken task
  // without an owner.
  auto handle = std::make_unique<MessageHandle>(nullptr, this);
  if (!env_handle) env_handle = std::make_unique<MessageHandle>(nullptr, this);
  Message* slot = nullptr;
  Message* env_slot = nullptr;
  bool env_changed = false;
  while (slot == nullptr) {
    // A count without a task behind it makes the wait start again, with the
    // whole time once more: it happens at most once per stray count.
    if (!take_task_count(q, seconds)) return nullptr;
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
      platform::fault_point(platform::Fault::dequeue);
    }
  }
  handle->message = slot;
  handle->environment = env_changed ? get_environment(env_slot) : nullptr;
  return handle.release();
}

MessageHandle* QueueHandle::get_environment(Message* slot) noexcept {
  // The handle was made before the task was taken whenever the queue had an
  // environment then; one set in the meantime waits for the next task.
  if (slot == nullptr || !env_handle) return nullptr;
  env_handle->message = slot;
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
    platform::fault_point(platform::Fault::return_result);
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
  auto handle = std::make_unique<MessageHandle>(nullptr, this);
  handle->role = MessageHandle::Role::result;
  Message* slot;
  {
    platform::NamedLock::Guard guard(*mutex);
    slot = q.get_result();
  }
  if (slot == nullptr) return nullptr;
  handle->message = slot;
  return handle.release();
}

void QueueHandle::set_environment(const char* data, int length) {
  Queue& q = record();
  // Made before the lock is taken, so nothing is allocated under it.
  if (!env_handle) env_handle = std::make_unique<MessageHandle>(nullptr, this);
  platform::NamedLock::Guard guard(*mutex);
  if (q.environment == nullptr && q.free_head == nullptr) throw QueueFullException();
  env_handle->message = q.new_environment();
  env_handle->role = MessageHandle::Role::environment;
  // Readers copy an in-line environment, and open a spilled one, under the
  // lock (see copy_environment), so the old payload can go at once.
  env_handle->set_data(data, length);
}

void QueueHandle::set_next_id(std::int32_t id) {
  Queue& q = record();
  platform::NamedLock::Guard guard(*mutex);
  q.next_id = id;
}

void QueueHandle::read_environment(MessageHandle* env, Payload& out) {
  record();
  int fd = -1;
  std::string path;
  {
    platform::NamedLock::Guard guard(*mutex);
    const Message* m = env->message;
    if (m->data == nullptr) return;
    if (!m->spilled()) {
      // The master may replace the environment as soon as the lock is
      // free: the bytes are copied out under it.
      out.bytes.assign(m->data.get(), m->data.get() + m->length);
      return;
    }
    // A spilled one is opened under the lock; the file stays readable
    // through the descriptor when a newer environment replaces it.
    path.assign(m->data.get());
    fd = platform::open_own_file(path);
  }
  out.file = std::make_unique<platform::FileMap>(fd, path);
}

void QueueHandle::discard_result(MessageHandle* result) {
  std::unique_ptr<MessageHandle> owned(result);
  Queue& q = record();
  owned->clear_data();
  free_slot(q, owned->message);
}

}  // namespace queue
