/*
 * Lays out a task queue in a shared memory segment: a small header, then a Boost.Interprocess
 * managed buffer that holds one Queue record and a fixed array of slots. Slots are never copied; a
 * task moves by relinking its slot from the free list through allocate_task and enqueue, dequeue,
 * return_result and get_result, and back to the free list in discard_result. Between lists a slot
 * is reachable only through the pointer the caller holds. The list methods take no lock
 * themselves, so calls from several processes must be serialised around them.
 */
#include "queue/Queue.h"

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/fault.h"
#include "platform/process.h"

namespace queue {

namespace {

// The segment's header, before the manager.
struct SegmentHeader {
  std::uint32_t mark;
  std::uint32_t layout;
  std::uint64_t size;  // of the whole segment
};

constexpr std::uint32_t kSegmentMark = 0x4e425153u;  // "NBQS"
// Segment::open refuses any other value, so a change to the header or to the records in the
// segment needs a new number here.
constexpr std::uint32_t kSegmentLayout = 1;
constexpr std::size_t kManagerOffset = 64;
static_assert(sizeof(SegmentHeader) <= kManagerOffset, "the header fits before the manager");

// True for an object under a segment's name whose header was never
// written: shorter than a header, or a header of zero bytes only.
bool never_written(int fd) {
  const platform::ObjectStatus st = platform::object_status(fd);
  if (!st.regular) return false;
  if (st.size < kManagerOffset) return true;
  unsigned char head[kManagerOffset];
  // A header that cannot be read in full counts as never written.
  if (!platform::read_at(fd, 0, head, sizeof head)) return true;
  for (unsigned char c : head) {
    if (c != 0) return false;
  }
  return true;
}

void* manager_memory(const platform::SharedMapping& m) {
  return static_cast<char*>(m.data()) + kManagerOffset;
}

}  // namespace

// The buffer is built inside the mapping, so the mapping must be in place first. `this->mapping`
// is the member; the parameter of the same name has already been moved from.
Segment::Segment(platform::SharedMapping mapping, bip::create_only_t)
    : SegmentMemory{std::move(mapping)},
      ManagedBuffer(bip::create_only, manager_memory(this->mapping),
                    this->mapping.size() - kManagerOffset) {}

Segment::Segment(platform::SharedMapping mapping, bip::open_only_t)
    : SegmentMemory{std::move(mapping)},
      ManagedBuffer(bip::open_only, manager_memory(this->mapping),
                    this->mapping.size() - kManagerOffset) {}

std::unique_ptr<Segment> Segment::create(const std::string& shm_name, std::size_t size) {
  if (size < kManagerOffset + ManagedBuffer::segment_manager::get_min_size()) throw bip::bad_alloc();
  platform::Draft draft(size);
  platform::SharedMapping mapping(draft.fd(), size);
  auto* header = static_cast<SegmentHeader*>(mapping.data());
  header->mark = kSegmentMark;
  header->layout = kSegmentLayout;
  header->size = size;
  std::unique_ptr<Segment> segment(new Segment(std::move(mapping), bip::create_only));
  // The header and the manager are complete before the name is published, so a process that opens
  // the name finds both. The Queue record comes later, from Queue::create.
  platform::fault_point(platform::Fault::draft);
  // A name taken by a segment is someone's queue; what a creator killed
  // at its start left there (an object too short for a header, or one
  // whose header was never written) is replaced.
  if (draft.publish_over_stale(shm_name, never_written)) return segment;
  throw bip::interprocess_exception(bip::error_info(bip::already_exists_error));
}

std::unique_ptr<Segment> Segment::open(const std::string& shm_name) {
  const platform::Fd fd = platform::shm_open_private(shm_name);
  const platform::ObjectStatus st = platform::object_status(fd.get());
  SegmentHeader header{};
  // Read through the descriptor: a short or foreign object is refused
  // before anything is mapped.
  if (!st.regular || st.size < kManagerOffset + ManagedBuffer::segment_manager::get_min_size() ||
      !platform::read_at(fd.get(), 0, &header, sizeof header) || header.mark != kSegmentMark ||
      header.layout != kSegmentLayout || header.size != st.size) {
    throw platform::os_error(EINVAL, "the object under this name is no task queue's segment");
  }
  // The size in the header equals the object's real size by now, so the mapping covers exactly
  // what the creator laid out.
  platform::SharedMapping mapping(fd.get(), static_cast<std::size_t>(st.size));
  return std::unique_ptr<Segment>(new Segment(std::move(mapping), bip::open_only));
}

Queue::Queue(Segment& segment, const std::string& queue_name, const std::string& dir,
             long size, int length, int threshold)
    : next_id_(kFirstId),
      num_outstanding_(0),
      num_tasks_(0),
      num_results_(0),
      num_free_(length),
      env_version_(0),
      messages(nullptr),
      task_head(nullptr),
      task_tail(nullptr),
      result_head(nullptr),
      result_tail(nullptr),
      free_head(nullptr),
      environment(nullptr),
      name_(queue_name.c_str(), segment.get_segment_manager()),
      tmp_dir_(dir.c_str(), segment.get_segment_manager()),
      shm_size_(static_cast<std::int32_t>(size)),
      queue_length_(length),
      file_threshold_(threshold),
      is_shutdown_(false),
      master_pid_(static_cast<std::int32_t>(platform::self_pid())),
      master_start_(platform::self_start_time()),
      broken_(0),
      ids_wrapped_(false) {
  // Checked before the cast below, which would turn -1 into the largest size_t.
  if (length < 0) throw bip::bad_alloc();
  // On a throw the strings are freed with the half-built record.
  Message* slots = segment.construct<Message>(bip::anonymous_instance)[static_cast<std::size_t>(length)]();
  messages = slots;
  // Links the slots in array order: with length 3, slot 0 leads to 1 and 1 to 2. The bound `i + 1
  // < length` also holds for lengths 0 and 1, where nothing is linked.
  for (int i = 0; i + 1 < length; ++i) slots[i].next = &slots[i + 1];
  if (length > 0) free_head = slots;
}

Queue* Queue::create(Segment& segment, const std::string& queue_name, const std::string& dir,
                     long size, int length, int threshold) {
  return segment.construct<Queue>(kObjectName)(segment, queue_name, dir, size, length, threshold);
}

// Null when the segment holds no Queue record.
Queue* Queue::open(Segment& segment) { return segment.find<Queue>(kObjectName).first; }

// Null when no slot is free. The slot gets a fresh id but counts as outstanding only after enqueue
// or post_reply.
Message* Queue::allocate_task() noexcept {
  Message* m = free_head.get();
  if (m == nullptr) return nullptr;
  free_head = m->next;
  m->next = nullptr;
  --num_free_;
  m->id = take_id();
  return m;
}

std::int32_t Queue::take_id() noexcept {
  const std::int32_t id = next_id_;
  // INT32_MAX is itself handed out; adding 1 to it would overflow. From then on an id may repeat
  // an earlier one, which ids_wrapped_ records for good.
  if (id == INT32_MAX) {
    next_id_ = kFirstId;
    ids_wrapped_ = true;
  } else {
    next_id_ = id + 1;
  }
  return id;
}

namespace {

// The two lists of slots, tasks and results, run from head to tail.
void push_back(bip::offset_ptr<Message>& head, bip::offset_ptr<Message>& tail, Message* m) {
  m->next = nullptr;
  if (head == nullptr) {
    head = m;
  } else {
    tail->next = m;
  }
  tail = m;
}

Message* pop_front(bip::offset_ptr<Message>& head, bip::offset_ptr<Message>& tail) {
  Message* m = head.get();
  if (m == nullptr) return nullptr;
  head = m->next;
  // Without this the tail would still point at the slot just taken.
  if (head == nullptr) tail = nullptr;
  m->next = nullptr;
  return m;
}

}  // namespace

// A task stays outstanding until its result is taken or it is dropped. After two enqueues and one
// dequeue, num_tasks_ is 1 and num_outstanding_ is still 2; return_result leaves it at 2 and
// get_result makes it 1.
std::int32_t Queue::enqueue(Message* m) noexcept {
  push_back(task_head, task_tail, m);
  ++num_tasks_;
  ++num_outstanding_;
  return m->id;
}

Message* Queue::dequeue() noexcept {
  Message* m = pop_front(task_head, task_tail);
  if (m != nullptr) --num_tasks_;
  return m;
}

void Queue::return_result(Message* m) noexcept {
  m->holder = 0;
  m->holder_start = 0;
  push_back(result_head, result_tail, m);
  ++num_results_;
}

void Queue::post_reply(Message* m) noexcept {
  // This slot never went through enqueue, so it is counted here to balance the decrement in
  // get_result.
  ++num_outstanding_;
  return_result(m);
}

Message* Queue::get_result() noexcept {
  Message* m = pop_front(result_head, result_tail);
  if (m == nullptr) return nullptr;
  --num_results_;
  --num_outstanding_;
  return m;
}

// Only the pointer to the payload is cleared: its block must be freed beforehand, or the segment
// loses that memory. The slot must be on no list, and num_outstanding_ is left to the method that
// took the slot out.
void Queue::discard_result(Message* m) noexcept {
  m->holder = 0;
  m->holder_start = 0;
  m->data = nullptr;
  m->length = 0;
  m->next = free_head;
  free_head = m;
  ++num_free_;
}

// `sorted_ids` must be ascending for the binary search. Removed slots go to `out` in queue order
// and not to the free list. With tasks 5, 6, 7 and ids 6, 7, slot 5 ends up as both head and tail.
void Queue::remove_tasks(const std::vector<int>& sorted_ids, std::vector<Message*>& out) noexcept {
  Message* prev = nullptr;
  Message* cur = task_head.get();
  while (cur != nullptr) {
    // Read first, because unlinking clears cur->next.
    Message* next = cur->next.get();
    if (std::binary_search(sorted_ids.begin(), sorted_ids.end(), cur->id)) {
      if (prev == nullptr) {
        task_head = next;
      } else {
        prev->next = next;
      }
      if (task_tail.get() == cur) task_tail = prev;
      cur->next = nullptr;
      --num_tasks_;
      --num_outstanding_;
      out.push_back(cur);
    } else {
      prev = cur;
    }
    cur = next;
  }
}

// All three must match: the start time tells apart two processes that had the same pid, and the id
// tells whether the slot has since been reused for another task. The slot goes on no list here.
bool Queue::drop_held(Message* m, std::int32_t id, std::int32_t pid, std::uint64_t start) noexcept {
  if (m->holder != pid || m->holder_start != start || m->id != id) return false;
  m->holder = 0;
  m->holder_start = 0;
  --num_outstanding_;
  return true;
}

// The first call takes a slot from the free list and keeps it, leaving one fewer for tasks; later
// calls return the same slot under the same id and only raise the version.
Message* Queue::new_environment() noexcept {
  if (environment == nullptr) environment = allocate_task();
  ++env_version_;
  return environment.get();
}

}  // namespace queue
