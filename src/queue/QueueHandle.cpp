#include "queue/QueueHandle.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <boost/interprocess/shared_memory_object.hpp>

#include "platform/clock.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/shm.h"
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

// Maps the segment of the queue `name`. Throws os_error (ENOENT when there
// is none, EACCES when it is not this user's own and owner-only, EINVAL
// when it is no queue's segment) or bip::interprocess_exception.
std::unique_ptr<Segment> open_private_segment(const std::string& name) {
  return Segment::open(segment_name(name));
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
    : serial_(next_serial()), name_(name) {
  // Workers run in directories of their own: the spill directory is kept as
  // an absolute path, resolved against the creating process's directory.
  const std::string tmp_dir = platform::absolute_path(given_dir);
  // The segment comes first and create-only: when a queue of this name is
  // alive this throws before anything of it is touched.
  const std::string shm = segment_name(name);
  // The segment is built whole under a temporary name and then put under
  // its own (see Segment::create): a name that is taken, a full /dev/shm or
  // a size too small leave nothing behind.
  segment = Segment::create(shm, static_cast<std::size_t>(shm_size));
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

QueueHandle::QueueHandle(const std::string& name) : serial_(next_serial()), name_(name) {
  segment = open_private_segment(name);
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

Queue& QueueHandle::present_record() {
  if (queue_record == nullptr) throw ShutdownException();
  return *queue_record;
}

Queue& QueueHandle::open_record() {
  if (queue_record == nullptr || queue_record->is_shutdown()) throw ShutdownException();
  return *queue_record;
}

void QueueHandle::require_open() const {
  if (queue_record == nullptr || queue_record->is_shutdown()) throw ShutdownException();
}

std::int32_t QueueHandle::outstanding() const noexcept {
  return queue_record == nullptr ? 0 : queue_record->num_outstanding();
}

std::int32_t QueueHandle::queued_tasks() const noexcept {
  return queue_record == nullptr ? 0 : queue_record->num_tasks();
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
  if (queue_record->broken()) return true;
  return index_lock_ != nullptr && index_lock_->broken();
}

void QueueHandle::mark_broken() noexcept {
  if (queue_record != nullptr) queue_record->mark_broken();
}

void QueueHandle::shutdown() {
  // Also on a broken queue: the flag and the count are outside the
  // allocator, and the workers must still be woken.
  if (queue_record == nullptr) throw ShutdownException();
  Queue& q = *queue_record;
  {
    platform::NamedLock::Guard guard(*mutex);
    q.mark_shutdown();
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
  const std::string name = queue_record->name();
  const std::string dir = queue_record->tmp_dir();
  const IdsGivenOut ids{queue_record->next_id(), queue_record->ids_wrapped()};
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
  if (q.master_pid() <= 0 || q.master_pid() == holder_pid_) return false;
  return !platform::process_alive(static_cast<pid_t>(q.master_pid()), q.master_start());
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
    if (q.is_shutdown()) {
      sem_tasks->post();
      throw ShutdownException();
    }
    const std::int32_t version = q.env_version();
    if (version != seen_env_version) {
      env_changed = true;
      env_slot = q.environment_slot();
      seen_env_version = version;
    }
    // Every count stands for a queued task; a count without one is not
    // handed out as a task.
    slot = q.dequeue();
    if (slot != nullptr) {
      slot->holder = holder_pid_;
      slot->holder_start = holder_start_;
      slot->note = 0;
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
    if (q.is_shutdown()) {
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
  if (q.num_outstanding() <= 0) return nullptr;
  if (!sem_replies->try_wait()) return nullptr;
  return take_result(q);
}

MessageHandle* QueueHandle::wait_result(double seconds) {
  Queue& q = record();
  if (q.num_outstanding() <= 0) return nullptr;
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
  Queue& q = present_record();
  // Made before the lock is taken, so nothing is allocated under it.
  if (!env_handle) env_handle = std::make_unique<MessageHandle>(nullptr, this);
  platform::NamedLock::Guard guard(*mutex);
  if (!q.environment_possible()) throw QueueFullException();
  env_handle->message = q.new_environment();
  env_handle->role = MessageHandle::Role::environment;
  // Readers copy an in-line environment, and open a spilled one, under the
  // lock (see read_environment), so the old payload can go at once.
  env_handle->set_data(data, length);
}

void QueueHandle::set_next_id(std::int32_t id) {
  Queue& q = record();
  platform::NamedLock::Guard guard(*mutex);
  q.set_next_id(id);
}

bool QueueHandle::read_environment(MessageHandle* env, Payload& out) {
  present_record();
  int fd = -1;
  std::string path;
  {
    platform::NamedLock::Guard guard(*mutex);
    const Message* m = env->message;
    if (m->data == nullptr) return false;
    if (!m->spilled()) {
      // The master may replace the environment as soon as the lock is
      // free: the bytes are copied out under it.
      out.bytes.assign(m->data.get(), m->data.get() + m->length);
      return true;
    }
    // A spilled one is opened under the lock; the file stays readable
    // through the descriptor when a newer environment replaces it.
    path.assign(m->data.get());
    fd = platform::open_own_file(path);
  }
  out.file = std::make_unique<platform::FileMap>(fd, path);
  return true;
}

void QueueHandle::discard_result(MessageHandle* result) {
  std::unique_ptr<MessageHandle> owned(result);
  Queue& q = record();
  owned->clear_data();
  free_slot(q, owned->message);
}

// ---------------------------------------------------------------------------
// Many slots at a time, for the worker pool.

namespace {

// How long a waiting call polls before it blocks: a hand-off between two
// busy processes then costs no scheduler wake-up. Longer than the
// semaphore's own spin, because the R code on the other side of a round
// trip takes longer than that.
constexpr long kHandOffSpinMicros = 300;

}  // namespace

bool QueueHandle::Batch::add(const char* data, int length) {
  Queue& q = queue_.present_record();
  // Room first: once a slot is taken, nothing can fail before the batch
  // holds it.
  slots_.reserve(slots_.size() + 1);
  Message* slot;
  {
    // Other processes may take slots too: the free list and the id counter
    // change only under the lock.
    platform::NamedLock::Guard guard(*queue_.mutex);
    slot = q.allocate_task();
  }
  if (slot == nullptr) return false;
  slots_.push_back(slot);
  MessageHandle handle(slot, &queue_);
  handle.set_data(data, length);
  return true;
}

void QueueHandle::Batch::submit(std::int32_t* ids) {
  Queue& q = queue_.present_record();
  {
    platform::NamedLock::Guard guard(*queue_.mutex);
    if (q.is_shutdown()) throw ShutdownException();
    for (std::size_t i = 0; i < slots_.size(); ++i) ids[i] = q.enqueue(slots_[i]);
  }
  const std::size_t k = slots_.size();
  slots_.clear();
  for (std::size_t i = 0; i < k; ++i) queue_.sem_tasks->post();
}

void QueueHandle::Batch::release() noexcept {
  if (slots_.empty() || queue_.queue_record == nullptr) {
    slots_.clear();
    return;
  }
  for (Message* m : slots_) {
    MessageHandle handle(m, &queue_);
    handle.drop_data();
  }
  try {
    platform::NamedLock::Guard guard(*queue_.mutex);
    for (Message* m : slots_) queue_.queue_record->discard_result(m);
  } catch (...) {
    // The lock could not be taken: the slots stay out of the free list.
  }
  slots_.clear();
}

void QueueHandle::take_results(double seconds, Batch& out) {
  Queue& q = open_record();
  std::size_t count = 0;
  bool first = sem_replies->try_wait();
  if (!first && seconds > 0) {
    first = platform::spin_until([&] { return sem_replies->try_wait(); }, kHandOffSpinMicros) ||
            sem_replies->wait_for(seconds);
  }
  if (first) {
    count = 1;
    while (sem_replies->try_wait()) ++count;
  }
  if (count == 0) return;
  out.slots_.reserve(out.slots_.size() + count);
  platform::NamedLock::Guard guard(*mutex);
  for (std::size_t i = 0; i < count; ++i) {
    Message* m = q.get_result();
    if (m == nullptr) break;
    out.slots_.push_back(m);
  }
}

bool QueueHandle::post_reply(const char* data, int length) {
  Queue& q = open_record();
  Batch held(*this);
  if (!held.add(data, length)) return false;
  {
    platform::NamedLock::Guard guard(*mutex);
    q.post_reply(held.slots_.front());
  }
  held.slots_.clear();
  sem_replies->post();
  return true;
}

std::vector<int> QueueHandle::cancel(std::vector<int> wanted) {
  std::sort(wanted.begin(), wanted.end());
  std::vector<int> dropped;
  if (queue_record == nullptr || wanted.empty()) return dropped;
  Queue& q = *queue_record;
  Batch held(*this);
  dropped.reserve(wanted.size());
  held.slots_.reserve(wanted.size());
  {
    platform::NamedLock::Guard guard(*mutex);
    q.remove_tasks(wanted, held.slots_);
  }
  for (const Message* m : held.slots_) dropped.push_back(m->id);
  // Each dropped task leaves a count behind; take back those no worker
  // has taken yet (a worker that has one finds no task and waits again).
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    if (!sem_tasks->try_wait()) break;
  }
  held.release();
  return dropped;
}

std::vector<QueueHandle::HeldSlot> QueueHandle::held_slots(Queue& q) {
  std::vector<HeldSlot> out;
  platform::NamedLock::Guard guard(*mutex);
  Message* slots = q.slots();
  for (int i = 0; i < q.queue_length(); ++i) {
    if (slots[i].holder != 0)
      out.push_back({&slots[i], {slots[i].id, slots[i].holder, slots[i].holder_start,
                                 __atomic_load_n(&slots[i].note, __ATOMIC_SEQ_CST)}});
  }
  return out;
}

std::vector<QueueHandle::Holder> QueueHandle::holders() {
  std::vector<Holder> out;
  if (queue_record == nullptr) return out;
  for (const HeldSlot& h : held_slots(*queue_record)) out.push_back(h.holder);
  return out;
}

std::vector<QueueHandle::Holder> QueueHandle::reap_dead_holders() {
  std::vector<Holder> out;
  if (queue_record == nullptr) return out;
  Queue& q = *queue_record;
  const std::vector<HeldSlot> candidates = held_slots(q);
  Batch held(*this);
  held.slots_.reserve(candidates.size());
  out.reserve(candidates.size());
  for (const HeldSlot& c : candidates) {
    const Holder& h = c.holder;
    if (platform::process_alive(h.pid, h.start)) continue;
    // Still held by the same dead process: the task will never come back.
    bool taken;
    {
      platform::NamedLock::Guard guard(*mutex);
      taken = q.drop_held(c.slot, h.id, h.pid, h.start);
    }
    if (!taken) continue;
    held.slots_.push_back(c.slot);
    out.push_back(h);
  }
  return out;
}

bool QueueHandle::spin_for_task() const noexcept {
  const Queue* q = queue_record;
  if (q == nullptr) return false;
  return platform::spin_until([&] { return q->tasks_queued() > 0; }, kHandOffSpinMicros);
}

// ---------------------------------------------------------------------------

Abandoned remove_abandoned(const std::string& name, std::int32_t& master, std::string* dir_out) {
  // A segment that is not this user's own and owner-only is no queue of
  // ours: neither it nor what its record names is touched.
  std::unique_ptr<Segment> segment;
  try {
    segment = open_private_segment(name);
  } catch (const bip::interprocess_exception&) {
    return Abandoned::none;
  } catch (const platform::os_error&) {
    return Abandoned::none;
  }
  std::string dir;
  std::int32_t next_id = 0;
  bool ids_wrapped = false;
  if (const Queue* record = Queue::open(*segment)) {
    if (platform::process_alive(record->master_pid(), record->master_start())) {
      master = record->master_pid();
      return Abandoned::served;
    }
    dir = record->tmp_dir();
    next_id = record->next_id();
    ids_wrapped = record->ids_wrapped();
  }
  segment.reset();
  if (dir_out != nullptr) *dir_out = dir;
  // A complete queue is destroyed as its master would: its workers are woken
  // and see it shut down.
  try {
    QueueHandle h(name);
    if (h.has_record()) {
      h.destroy();
      return Abandoned::removed;
    }
  } catch (const bip::interprocess_exception&) {
  } catch (const platform::os_error&) {
  }
  // Some part is missing: whatever is left goes.
  remove_kernel_objects(name);
  if (!dir.empty()) remove_spill_files(dir, next_id, ids_wrapped);
  bip::shared_memory_object::remove(segment_name(name).c_str());
  return Abandoned::removed;
}

}  // namespace queue
