// The task-queue routines: argument checks, calls into the queue side, and
// the R values and errors that come out of them.
//
// No routine calls the R API while the queue side holds its lock: payload
// bytes are copied into RAW vectors allocated after the queue call returns.
#include "queue/queue_routines.h"

#include <climits>
#include <memory>
#include <string>

#include <boost/interprocess/exceptions.hpp>

#include "binding/coerce.h"
#include "binding/handles.h"
#include "binding/wait.h"
#include "platform/fault.h"
#include "platform/os_error.h"
#include "platform/robust_mutex.h"
#include "queue/QueueHandle.h"
#include "queue/SpillDirectoryException.h"
#include "queue/queue_boundary.h"

using norb::integer;
using norb::Kind;
using norb::logical;
using norb::RError;
using queue::MessageHandle;
using queue::QueueHandle;
using queue::ShutdownException;
using queue_routines::kBrokenMsg;
using queue_routines::kFailureMsg;
using queue_routines::kTooLongMsg;
using queue_routines::native;
using queue_routines::on_live_queue;
using queue_routines::queue_arg;

namespace {

constexpr const char* kNameMsg = "Queue name must be a string value.";
constexpr const char* kDirMsg = "Temporary directory must be a string value.";
constexpr const char* kSizeMsg =
    "Shared memory size, if specified, must be a positive integer giving the size in bytes for "
    "the shared memory segment.";
constexpr const char* kLengthMsg =
    "Task queue length, if specified, must be a positive integer giving the number of task "
    "entries to allocate.";
constexpr const char* kThresholdMsg =
    "File threshold, if specified, must be a positive integer giving the maximum size in bytes of "
    "data which may be passed in-line via shared memory.";
constexpr const char* kTaskDataMsg = "Only RAW (serialized) data may be added to a task queue.";
constexpr const char* kEnvDataMsg = "Only RAW (serialized) data may be sent as a task environment.";
constexpr const char* kResultDataMsg =
    "Only RAW (serialized) data may be returned as a task result.";
constexpr const char* kTaskMsg = "The 'task' parameter must be a task returned from 'dequeue'.";
constexpr const char* kObjectMsg =
    "The 'task' parameter must be either a task object or a result object.";
constexpr const char* kResultMsg =
    "The 'task' parameter must be a result object returned from a worker.";
constexpr const char* kReturnedMsg = "A result has already been returned for this task.";
constexpr const char* kDiscardedMsg = "This result has already been discarded.";
constexpr const char* kOtherQueueMsg =
    "The task or result object belongs to another task queue handle.";
constexpr const char* kCreateFailedMsg = "The task queue could not be created: %s";

constexpr int kDefaultShmSize = 67108864;
constexpr int kDefaultQueueLength = 256;
constexpr int kDefaultFileThreshold = 65536;


int positive_int(SEXP value, int fallback, const char* message) {
  const int out = norb::int_arg(value, fallback, message);
  if (out < 1) throw RError(message);
  return out;
}

void require_message(SEXP value, const char* type_message) {
  if (!norb::is_handle(value, Kind::message)) throw RError(type_message);
}

// The live task or result object `value`, obtained through `q`.
MessageHandle* live_message(SEXP value, const QueueHandle* q, const char* consumed_message) {
  auto* h = static_cast<MessageHandle*>(R_ExternalPtrAddr(value));
  if (h == nullptr) throw RError(consumed_message);
  if (!h->belongs_to(q)) throw RError(kOtherQueueMsg);
  return h;
}

// A task (or result) object must be one: a result passed where a task is
// wanted is refused with the routine's type text, and the other way round.
MessageHandle* require_role(MessageHandle* h, MessageHandle::Role role, const char* type_message) {
  if (h->role != role) throw RError(type_message);
  return h;
}

MessageHandle* message_arg(SEXP value, const QueueHandle* q, const char* type_message) {
  require_message(value, type_message);
  return live_message(value, q, norb::cleared_message(Kind::message));
}

MessageHandle* message_arg(SEXP value, const QueueHandle* q, const char* type_message,
                           MessageHandle::Role role) {
  return require_role(message_arg(value, q, type_message), role, type_message);
}

int payload_length(SEXP data, const char* type_message) {
  if (TYPEOF(data) != RAWSXP) throw RError(type_message);
  const R_xlen_t n = XLENGTH(data);
  if (n > INT_MAX) throw RError(kTooLongMsg);
  return static_cast<int>(n);
}

const char* payload_bytes(SEXP data) {
  return XLENGTH(data) > 0 ? reinterpret_cast<const char*>(RAW(data)) : nullptr;
}

// The task or result that `call` takes from the queue, as an R object; NULL
// when there is none or the queue has been shut down.
//
// The R object is made first: once a slot has left its list, nothing that
// can fail stands between it and the object that owns it. The queue call
// makes no R call, so the new object needs no protection meanwhile.
template <class F>
SEXP take_message(F&& call) {
  SEXP out = norb::empty_handle(Kind::message);
  MessageHandle* m;
  try {
    m = native(call);
  } catch (const ShutdownException&) {
    return R_NilValue;
  }
  if (m == nullptr) return R_NilValue;
  R_SetExternalPtrAddr(out, m);
  return out;
}

// A new RAW vector holding the handle's payload.
SEXP copy_payload(MessageHandle* h) {
  const char* bytes = native([&] { return h->get_data(); });
  const int n = bytes == nullptr ? 0 : h->get_length();
  return norb::raw_copy(bytes, static_cast<std::size_t>(n));
}

// Makes a queue handle with `make` and hands it to R. A failure of the
// shared objects gives NULL (for a create whose name was free, with a
// warning that says why); a created queue that R cannot take is removed
// again.
template <class Make>
SEXP new_handle(Make&& make, bool created) {
  std::unique_ptr<QueueHandle> h;
  std::string why;
  try {
    h = make();
  } catch (const platform::SegmentBroken&) {
    throw RError(kBrokenMsg);
  } catch (const queue::SpillDirectoryException& e) {
    throw RError(norb::format_message(kFailureMsg, e.what()));
  } catch (const boost::interprocess::bad_alloc&) {
    if (!created) return R_NilValue;
    why = "the shared memory segment is too small for the queue";
  } catch (const boost::interprocess::interprocess_exception& e) {
    // A name that is taken (or, for open, missing) is the ordinary NULL;
    // any other reason is said in a warning beside it.
    if (!created || e.get_error_code() == boost::interprocess::already_exists_error) {
      return R_NilValue;
    }
    why = e.what();
  } catch (const platform::os_error& e) {
    if (!created) return R_NilValue;
    why = e.what();
  }
  if (!why.empty()) {
    const std::string text = norb::format_message(kCreateFailedMsg, why.c_str());
    norb::r_safe([&]() -> SEXP {
      Rf_warningcall(R_NilValue, "%s", text.c_str());
      return R_NilValue;
    });
    return R_NilValue;
  }
  SEXP out;
  try {
    out = norb::wrap_queue(h.get());
  } catch (...) {
    if (created) h->destroy();
    throw;
  }
  h.release();
  return out;
}

bool release_queue(SEXP value, bool destroy) {
  void* address = norb::handle_address(value, Kind::queue);
  if (address == nullptr) return false;
  norb::take_address(value);
  auto* h = static_cast<QueueHandle*>(address);
  if (destroy) h->destroy();
  delete h;
  return true;
}

void finalize_queue(SEXP value) { q_release(value); }

}  // namespace

namespace norb {

SEXP wrap_queue(queue::QueueHandle* handle) {
  return wrap_handle(handle, Kind::queue, finalize_queue);
}

SEXP wrap_message(queue::MessageHandle* handle) {
  return wrap_handle(handle, Kind::message, nullptr);
}

}  // namespace norb

extern "C" {

SEXP q_create(SEXP name, SEXP tmp_dir, SEXP shm_size, SEXP queue_length, SEXP file_threshold) {
  return norb::boundary([&]() -> SEXP {
    const std::string n = norb::string_arg(name, kNameMsg);
    const std::string dir = norb::string_arg(tmp_dir, kDirMsg);
    const int size = positive_int(shm_size, kDefaultShmSize, kSizeMsg);
    const int length = positive_int(queue_length, kDefaultQueueLength, kLengthMsg);
    const int threshold = positive_int(file_threshold, kDefaultFileThreshold, kThresholdMsg);
    return new_handle(
        [&] { return std::make_unique<QueueHandle>(n, dir, size, length, threshold); }, true);
  });
}

SEXP q_open(SEXP name) {
  return norb::boundary([&]() -> SEXP {
    const std::string n = norb::string_arg(name, kNameMsg);
    return new_handle([&] { return std::make_unique<QueueHandle>(n); }, false);
  });
}

SEXP q_shutdown(SEXP queue) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* q = queue_arg(queue);
    try {
      native([&] { q->shutdown(); });
    } catch (const ShutdownException&) {
      // A handle without a queue has nothing left to shut down.
    }
    return logical(true);
  });
}

SEXP q_release(SEXP queue) {
  return norb::boundary([&]() -> SEXP { return logical(release_queue(queue, false)); });
}

SEXP q_destroy(SEXP queue) {
  return norb::boundary([&]() -> SEXP { return logical(release_queue(queue, true)); });
}

SEXP q_enqueue(SEXP queue, SEXP data) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* q = queue_arg(queue);
    const int n = payload_length(data, kTaskDataMsg);
    return integer(on_live_queue([&] { return q->enqueue(payload_bytes(data), n); }));
  });
}

SEXP q_dequeue(SEXP queue) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* q = queue_arg(queue);
    return take_message([&] { return q->dequeue(); });
  });
}

SEXP q_getId(SEXP queue, SEXP object) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* q = queue_arg(queue);
    return integer(message_arg(object, q, kObjectMsg)->get_id());
  });
}

SEXP q_getTaskData(SEXP queue, SEXP task) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* q = queue_arg(queue);
    return copy_payload(message_arg(task, q, kTaskMsg, MessageHandle::Role::task));
  });
}

SEXP q_getTaskEnvironment(SEXP queue, SEXP task) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* q = queue_arg(queue);
    MessageHandle* env = message_arg(task, q, kTaskMsg, MessageHandle::Role::task)->environment;
    if (env == nullptr) return R_NilValue;
    QueueHandle::Payload payload;
    on_live_queue([&] { q->read_environment(env, payload); });
    return norb::raw_copy(payload.data(), payload.size());
  });
}

SEXP q_returnResult(SEXP queue, SEXP task, SEXP result) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* q = queue_arg(queue);
    require_message(task, kTaskMsg);
    const int n = payload_length(result, kResultDataMsg);
    require_role(live_message(task, q, kReturnedMsg), MessageHandle::Role::task, kTaskMsg);
    std::unique_ptr<MessageHandle> h(live_message(task, q, kReturnedMsg));
    norb::take_address(task);
    try {
      native([&] { h->set_data(payload_bytes(result), n); });
      native([&] { q->return_result(h.get()); });
      h.release();  // the queue side has taken it over
      return logical(true);
    } catch (const ShutdownException&) {
      // Refused: nobody will read this result.
      h->drop_data();
      return logical(false);
    }
  });
}

SEXP q_checkResult(SEXP queue) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* q = queue_arg(queue);
    return take_message([&] { return q->check_result(); });
  });
}

SEXP q_waitResult(SEXP queue) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* q = queue_arg(queue);
    return take_message([&] { return q->wait_result(); });
  });
}

SEXP q_getResultData(SEXP queue, SEXP result) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* q = queue_arg(queue);
    return copy_payload(message_arg(result, q, kResultMsg, MessageHandle::Role::result));
  });
}

SEXP q_discardResult(SEXP queue, SEXP result) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* q = queue_arg(queue);
    require_message(result, kResultMsg);
    MessageHandle* h = require_role(live_message(result, q, kDiscardedMsg),
                                    MessageHandle::Role::result, kResultMsg);
    norb::take_address(result);
    on_live_queue([&] { q->discard_result(h); });
    return logical(true);
  });
}

SEXP q_setEnvironment(SEXP queue, SEXP data) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* q = queue_arg(queue);
    const int n = payload_length(data, kEnvDataMsg);
    on_live_queue([&] { q->set_environment(payload_bytes(data), n); });
    return logical(true);
  });
}

SEXP q_fork() {
  return norb::boundary([&]() -> SEXP { return integer(-1); });
}

SEXP q_canFork() {
  return norb::boundary([&]() -> SEXP { return integer(0); });
}

#ifdef NORBIPC_TESTING

SEXP q_armFault(SEXP point) {
  return norb::boundary([&]() -> SEXP {
    // In the order of platform::Fault.
    static const char* const names[] = {"none",          "allocator_lock", "queue_lock",
                                        "dequeue",       "return_result",  "index_lock",
                                        "r_object",      "draft"};
    const std::string name = norb::string_arg(point, "Fault point must be a string value.");
    for (int i = 0; i < 8; ++i) {
      if (name == names[i]) {
        platform::armed_fault.store(i, std::memory_order_relaxed);
        return logical(true);
      }
    }
    throw RError("Unknown fault point.");
  });
}

SEXP q_setNextId(SEXP queue, SEXP id) {
  return norb::boundary([&]() -> SEXP {
    QueueHandle* q = queue_arg(queue);
    const int next = norb::int_arg(id, 0, "The id must be an integer.");
    if (next < queue::Queue::kFirstId) throw RError("The id must be an integer.");
    on_live_queue([&] { q->set_next_id(next); });
    return logical(true);
  });
}

#endif  // NORBIPC_TESTING

}  // extern "C"

// ---------------------------------------------------------------------------
// Waits of at most a given time (called in slices by the R side, see
// binding/wait.h), and the removal of a queue whose master has died.

namespace {

constexpr const char* kServedMsg =
    "The task queue \"%s\" is still served by its master (process %s); destroy it there with "
    "queue_destroy().";

// As take_message, for a timed wait: FALSE when the time ran out.
template <class F>
SEXP take_message_within(F&& call) {
  bool timed_out = false;
  SEXP out = take_message([&] {
    MessageHandle* m = call();
    timed_out = m == nullptr;
    return m;
  });
  return timed_out ? logical(false) : out;
}

}  // namespace

extern "C" {

SEXP q_dequeue_timed(SEXP queue, SEXP seconds) {
  return norb::waiting([&]() -> SEXP {
    QueueHandle* q = queue_arg(queue);
    const double s = norb::seconds_arg(seconds, norb::kTimeoutMsg);
    return take_message_within([&] { return q->dequeue(s); });
  });
}

SEXP q_wait_result_timed(SEXP queue, SEXP seconds) {
  return norb::waiting([&]() -> SEXP {
    QueueHandle* q = queue_arg(queue);
    const double s = norb::seconds_arg(seconds, norb::kTimeoutMsg);
    // NULL at once when no task is outstanding, as the unbounded wait gives.
    if (q->outstanding() <= 0) return R_NilValue;
    return take_message_within([&] { return q->wait_result(s); });
  });
}

SEXP q_remove(SEXP name) {
  return norb::boundary([&]() -> SEXP {
    const std::string n = norb::string_arg(name, kNameMsg);
    std::int32_t master = 0;
    const queue::Abandoned found = native([&] { return queue::remove_abandoned(n, master); });
    if (found == queue::Abandoned::served) {
      throw RError(norb::format_message(kServedMsg, n.c_str(), std::to_string(master).c_str()));
    }
    return logical(found == queue::Abandoned::removed);
  });
}

}  // extern "C"
