#include "ipc/objects.h"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/permissions.hpp>

#include "platform/clock.h"
#include "platform/fault.h"
#include "platform/fd.h"
#include "platform/named_semaphore.h"
#include "platform/shm.h"

namespace bip = boost::interprocess;

namespace ipc {

namespace {

// Objects are made readable and writable by their owner only.
bip::permissions owner_only() { return bip::permissions(0600); }

const char* const kOtherKind = "an object of another kind has this name";

// Runs a Boost operation again when a signal interrupted it: some Boost
// versions report EINTR from a wait instead of resuming it, and an
// interrupted call has changed nothing.
template <class F>
auto resume_after_signal(F&& op) -> decltype(op()) {
  for (;;) {
    try {
      return op();
    } catch (const bip::interprocess_exception& e) {
      if (e.get_native_error() != EINTR) throw;
    }
  }
}

// The deadline of a wait of `seconds` (> 0), on the clock Boost's timed
// waits use.
boost::posix_time::ptime deadline_after(double seconds) {
  const double capped = seconds > 1e6 ? 1e6 : seconds;
  return boost::posix_time::microsec_clock::universal_time() +
         boost::posix_time::microseconds(static_cast<std::int64_t>(capped * 1e6));
}

// The system's name for a named object: leading slashes do not count.
std::string bare_name(const std::string& name) {
  std::size_t i = 0;
  while (i < name.size() && name[i] == '/') ++i;
  return name.substr(i);
}

// A POSIX named semaphore lives in a file "sem." + name beside the shared
// memory objects; another kind of object of that file name is refused.
bool foreign_semaphore_file(const std::string& name) {
  return platform::foreign_semaphore_file(bare_name(name));
}

}  // namespace

// ---------------------------------------------------------------------------

Semaphore::Semaphore(Creation mode, const std::string& name, unsigned int initial) {
  using platform::NamedSemaphore;
  using platform::os_error;
  const std::string bare = bare_name(name);
  if (mode != Creation::open_only && initial > platform::kSemaphoreValueMax) {
    // The system would store such a count (a negative one from R) without a
    // check, and a post would then wrap it; only an existing semaphore can
    // be had with it.
    if (mode == Creation::open_or_create) {
      try {
        sem_ = NamedSemaphore::open(bare);
        return;
      } catch (const os_error& e) {
        if (e.code() != ENOENT) throw;
      }
    }
    throw os_error(EINVAL, "the initial count must be between 0 and " +
                               std::to_string(platform::kSemaphoreValueMax));
  }
  switch (mode) {
    case Creation::create_only:
      sem_ = NamedSemaphore::create(bare, initial);
      return;
    case Creation::open_only:
      sem_ = NamedSemaphore::open(bare);
      return;
    case Creation::open_or_create:
      // The name may appear or vanish between the two attempts.
      for (int attempt = 0;; ++attempt) {
        const bool last = attempt >= 20;
        try {
          sem_ = NamedSemaphore::create(bare, initial);
          return;
        } catch (const os_error& e) {
          if (e.code() != EEXIST || last) throw;
        }
        try {
          sem_ = NamedSemaphore::open(bare);
          return;
        } catch (const os_error& e) {
          if (e.code() != ENOENT || last) throw;
        }
      }
  }
}

Semaphore::~Semaphore() = default;

void Semaphore::wait() { sem_->wait(); }

bool Semaphore::try_wait() { return sem_->try_wait(); }

bool Semaphore::wait_for(double seconds) { return sem_->wait_for(seconds); }

void Semaphore::post() { sem_->post(); }

bool Semaphore::remove(const std::string& name) noexcept {
  try {
    if (foreign_semaphore_file(name)) return false;
    return platform::NamedSemaphore::remove(bare_name(name));
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Message queues are Boost shared-memory segments under "/" + name. Boost
// maps whatever object has the name, so before a queue is opened the object
// is checked: it must be a completed Boost segment (its first word is the
// segment's state), and once mapped its capacity must agree with its size.
// Another kind of object of that name is refused instead of being used as a
// queue, and an object that never completes does not keep the caller
// waiting.

namespace {

const char* const kNeverCompleted = "the object under this name was never completed";
constexpr std::uint32_t kSegmentCompleted = 2;  // Boost's "initialized" state
constexpr std::uint32_t kSegmentUninitialized = 0;
constexpr std::uint32_t kSegmentInitializing = 1;
// No queue is smaller: the segment header and the queue header alone take
// more than this.
constexpr std::size_t kQueueMinSize = 128;
// Room per message for its header, index entry and alignment, and for the
// queue's own header: generous bounds, not Boost's exact layout.
constexpr std::size_t kPerMessageSlack = 256;
constexpr std::size_t kHeaderSlack = 64 * 1024;

// True for an object of this user's that a creator killed inside Boost's
// create left: empty, or a segment never marked initialised. (A short
// object that is not empty may be another kind's record.)
bool never_completed(int fd) {
  const platform::ObjectStatus st = platform::object_status(fd);
  if (!st.regular) return false;
  if (st.size == 0) return true;
  if (st.size < kQueueMinSize) return false;
  std::uint32_t state = 0;
  return !platform::read_at(fd, 0, &state, sizeof state) || state == kSegmentUninitialized ||
         state == kSegmentInitializing;
}

// The state word of the object open at `fd` (read through the descriptor);
// false when it is too short to have one.
bool segment_state(int fd, std::uint32_t& state) {
  return platform::object_status(fd).size >= kQueueMinSize &&
         platform::read_at(fd, 0, &state, sizeof state);
}

// Queues are made whole before they get their names, so the object under
// a name is complete or never will be: throws unless it is a completed
// segment.
void require_completed_segment(int fd) {
  std::uint32_t state = 0;
  if (segment_state(fd, state) && state == kSegmentCompleted) return;
  throw platform::os_error(EINVAL, never_completed(fd) ? kNeverCompleted : kOtherKind);
}

bool plausible_queue(std::size_t size, std::size_t msgs, std::size_t msg_size) {
  if (msgs == 0) return false;
  if (msg_size > std::numeric_limits<std::size_t>::max() / 2 / msgs) return false;
  const std::size_t payload = msgs * msg_size;
  return size >= payload && size - payload <= msgs * kPerMessageSlack + kHeaderSlack;
}

// Refuses to create a queue larger than the free shared memory: touching
// pages that tmpfs cannot supply kills the process.
void require_room(std::size_t msgs, std::size_t msg_size) {
  std::uint64_t room = 0;
  if (!platform::shm_free_bytes(room)) return;
  // Both capacities come from 32-bit integers, so this cannot overflow.
  const std::uint64_t need = static_cast<std::uint64_t>(msgs) * (msg_size + 64) + 4096;
  if (need > room) {
    throw platform::os_error(ENOSPC, "not enough shared memory for a message queue of this size");
  }
}

}  // namespace

struct MessageQueue::Impl {
  std::unique_ptr<bip::message_queue> queue;

  void create(const std::string& name, std::size_t msgs, std::size_t msg_size) {
    require_room(msgs, msg_size);
    // Made whole under a temporary name and then put under its own: an
    // opener never meets a half-made queue, and a creator killed meanwhile
    // leaves nothing under the name.
    platform::NamedDraft draft;
    std::unique_ptr<bip::message_queue> q(new bip::message_queue(
        bip::create_only, draft.name().c_str(), msgs, msg_size, owner_only()));
    platform::fault_point(platform::Fault::draft);
    const std::string system_name = bare_name(name);
    // What a creator killed inside Boost's create (of an earlier build)
    // left under the name is replaced.
    if (draft.publish_over_stale(system_name, never_completed)) {
      queue = std::move(q);
      return;
    }
    throw bip::interprocess_exception(bip::error_info(EEXIST));
  }

  void open(const std::string& name) {
    // The object is looked at (and refused unless it is this user's own and
    // owner-only) before Boost maps it by name, and it must still be the
    // one under the name once Boost has.
    const platform::PrivateName checked(bare_name(name));
    require_completed_segment(checked.fd());
    std::unique_ptr<bip::message_queue> q(new bip::message_queue(bip::open_only, name.c_str()));
    checked.confirm();
    const std::uint64_t size = platform::object_status(checked.fd()).size;
    if (!plausible_queue(static_cast<std::size_t>(size), q->get_max_msg(),
                         q->get_max_msg_size())) {
      throw platform::os_error(EINVAL, kOtherKind);
    }
    queue = std::move(q);
  }
};

MessageQueue::MessageQueue(Creation mode, const std::string& name, std::size_t max_msgs,
                           std::size_t max_size)
    : impl_(new Impl) {
  switch (mode) {
    case Creation::create_only:
      impl_->create(name, max_msgs, max_size);
      return;
    case Creation::open_only:
      impl_->open(name);
      return;
    case Creation::open_or_create:
      // The name may appear or vanish between the two attempts.
      for (int attempt = 0;; ++attempt) {
        const bool last = attempt >= 20;
        try {
          impl_->create(name, max_msgs, max_size);
          return;
        } catch (const bip::interprocess_exception& e) {
          if (e.get_native_error() != EEXIST || last) throw;
        } catch (const platform::os_error& e) {
          // No room for a new queue: an existing one may still be opened.
          if (e.code() != ENOSPC || last) throw;
          try {
            impl_->open(name);
            return;
          } catch (const platform::os_error& o) {
            if (o.code() == ENOENT) throw e;
            throw;
          }
        }
        try {
          impl_->open(name);
          return;
        } catch (const platform::os_error& e) {
          if (e.code() != ENOENT || last) throw;
        } catch (const bip::interprocess_exception& e) {
          if (e.get_native_error() != ENOENT || last) throw;
        }
      }
  }
}

MessageQueue::~MessageQueue() = default;

namespace {

const char* const kTooLong = "the message is longer than the queue's maximum message size";

}  // namespace

void MessageQueue::send(const void* data, std::size_t size, unsigned int priority) {
  if (size > max_size()) throw platform::os_error(EMSGSIZE, kTooLong);
  resume_after_signal([&] { impl_->queue->send(data, size, priority); });
}

bool MessageQueue::try_send(const void* data, std::size_t size, unsigned int priority) {
  if (size > max_size()) throw platform::os_error(EMSGSIZE, kTooLong);
  return resume_after_signal([&] { return impl_->queue->try_send(data, size, priority); });
}

std::size_t MessageQueue::receive(void* buffer, std::size_t buffer_size) {
  bip::message_queue::size_type received = 0;
  unsigned int priority = 0;
  resume_after_signal([&] { impl_->queue->receive(buffer, buffer_size, received, priority); });
  return received;
}

bool MessageQueue::try_receive(void* buffer, std::size_t buffer_size, std::size_t& received) {
  bip::message_queue::size_type got = 0;
  unsigned int priority = 0;
  const bool ok = resume_after_signal(
      [&] { return impl_->queue->try_receive(buffer, buffer_size, got, priority); });
  received = got;
  return ok;
}

bool MessageQueue::send_for(const void* data, std::size_t size, unsigned int priority,
                            double seconds) {
  if (!(seconds > 0)) return try_send(data, size, priority);
  if (size > max_size()) throw platform::os_error(EMSGSIZE, kTooLong);
  const boost::posix_time::ptime deadline = deadline_after(seconds);
  return resume_after_signal(
      [&] { return impl_->queue->timed_send(data, size, priority, deadline); });
}

bool MessageQueue::receive_for(void* buffer, std::size_t buffer_size, std::size_t& received,
                               double seconds) {
  if (!(seconds > 0)) return try_receive(buffer, buffer_size, received);
  bip::message_queue::size_type got = 0;
  unsigned int priority = 0;
  const boost::posix_time::ptime deadline = deadline_after(seconds);
  const bool ok = resume_after_signal(
      [&] { return impl_->queue->timed_receive(buffer, buffer_size, got, priority, deadline); });
  received = got;
  return ok;
}

std::size_t MessageQueue::max_msgs() const { return impl_->queue->get_max_msg(); }
std::size_t MessageQueue::num_msgs() const { return impl_->queue->get_num_msg(); }
std::size_t MessageQueue::max_size() const { return impl_->queue->get_max_msg_size(); }

bool MessageQueue::remove(const std::string& name) noexcept {
  try {
    // Only a name that opens as a queue is removed.
    MessageQueue check(Creation::open_only, name, 0, 0);
  } catch (...) {
    return false;
  }
  try {
    return bip::message_queue::remove(name.c_str());
  } catch (...) {
    return false;
  }
}

}  // namespace ipc
