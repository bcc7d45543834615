#include "queue/Queue.h"

#include <climits>
#include <cstdint>

#include "platform/process.h"

namespace queue {

Queue::Queue(Segment& segment, const std::string& queue_name, const std::string& dir,
             long size, int length, int threshold)
    : next_id(kFirstId),
      num_outstanding(0),
      num_tasks(0),
      num_results(0),
      num_free(length),
      env_version(0),
      messages(nullptr),
      task_head(nullptr),
      task_tail(nullptr),
      result_head(nullptr),
      result_tail(nullptr),
      free_head(nullptr),
      environment(nullptr),
      name(queue_name.c_str(), segment.get_segment_manager()),
      tmp_dir(dir.c_str(), segment.get_segment_manager()),
      shm_size(static_cast<std::int32_t>(size)),
      queue_length(length),
      file_threshold(threshold),
      is_shutdown(false),
      master_pid(static_cast<std::int32_t>(platform::self_pid())),
      master_start(platform::self_start_time()),
      broken(0),
      ids_wrapped(false) {
  if (length < 0) throw bip::bad_alloc();
  // On a throw the strings are freed with the half-built record.
  Message* slots = segment.construct<Message>(bip::anonymous_instance)[static_cast<std::size_t>(length)]();
  messages = slots;
  for (int i = 0; i + 1 < length; ++i) slots[i].next = &slots[i + 1];
  if (length > 0) free_head = slots;
}

Queue* Queue::create(Segment& segment, const std::string& queue_name, const std::string& dir,
                     long size, int length, int threshold) {
  return segment.construct<Queue>(kObjectName)(segment, queue_name, dir, size, length, threshold);
}

Queue* Queue::open(Segment& segment) { return segment.find<Queue>(kObjectName).first; }

Message* Queue::allocate_task() noexcept {
  Message* m = free_head.get();
  if (m == nullptr) return nullptr;
  free_head = m->next;
  m->next = nullptr;
  --num_free;
  m->id = take_id();
  return m;
}

std::int32_t Queue::take_id() noexcept {
  const std::int32_t id = next_id;
  if (id == INT32_MAX) {
    next_id = kFirstId;
    ids_wrapped = true;
  } else {
    next_id = id + 1;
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
  if (head == nullptr) tail = nullptr;
  m->next = nullptr;
  return m;
}

}  // namespace

std::int32_t Queue::enqueue(Message* m) noexcept {
  push_back(task_head, task_tail, m);
  ++num_tasks;
  ++num_outstanding;
  return m->id;
}

Message* Queue::dequeue() noexcept {
  Message* m = pop_front(task_head, task_tail);
  if (m != nullptr) --num_tasks;
  return m;
}

void Queue::return_result(Message* m) noexcept {
  m->holder = 0;
  m->holder_start = 0;
  push_back(result_head, result_tail, m);
  ++num_results;
}

Message* Queue::get_result() noexcept {
  Message* m = pop_front(result_head, result_tail);
  if (m == nullptr) return nullptr;
  --num_results;
  --num_outstanding;
  return m;
}

void Queue::discard_result(Message* m) noexcept {
  m->holder = 0;
  m->holder_start = 0;
  m->data = nullptr;
  m->length = 0;
  m->next = free_head;
  free_head = m;
  ++num_free;
}

Message* Queue::new_environment() noexcept {
  if (environment == nullptr) environment = allocate_task();
  ++env_version;
  return environment.get();
}

}  // namespace queue
