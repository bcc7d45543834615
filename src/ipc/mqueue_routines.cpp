// Routines of the named message queue.
#include "ipc/routine_helpers.h"
#include "ipc/ipc_routines.h"

#include <string>

#include "binding/serialize.h"

using ipc::Creation;
using norb::Kind;

namespace {

const char* const kName = "Message queue name must be a string giving the name of the queue.";
const char* const kMaxMsgs =
    "Message queue max messages, if specified, must be an integer value giving the maximum "
    "number of messages in the message queue at once.";
const char* const kMaxSize =
    "Message queue max message size, if specified, must be an integer value giving the maximum "
    "size of any message in the message queue.";
const ipc::OpenTexts kTexts{"The message queue \"%s\" could not be created: %s\n",
                            "The message queue \"%s\" was not found.",
                            "The message queue \"%s\" could not be opened: %s\n"};
const char* const kNotRaw = "Message sent to a message queue must be 'raw' data.";
const char* const kPriority =
    "Message priority, if specified, must be an integer value giving the priority with which "
    "to send the message.";
const char* const kSendFailed = "Error while sending to message queue: %s";
const char* const kReceiveFailed = "Error while receiving from message queue: %s";

// These replace a capacity of 0, which is also the fallback passed to int_arg: 128 messages of up
// to 16384 bytes each.
constexpr std::size_t kDefaultMaxMsgs = 128;
constexpr std::size_t kDefaultMaxSize = 16384;

// Goes to wrap_handle as the finalizer, so a handle that R collects takes the same path as an
// explicit ipc_mqueue_release.
void finalize_mqueue(SEXP handle) { ipc_mqueue_release(handle); }

// Shared by create, open and get, which differ in the mode and in whether they have sizes to pass.
// Arguments are checked before the queue is built; the constructor call travels as a lambda, so
// open_handle decides when it runs and has the texts for a failure.
SEXP open_mqueue(SEXP name, SEXP max_msgs, SEXP max_size, Creation mode) {
  return norb::boundary([&]() -> SEXP {
    const char* n = norb::string_arg(name, kName);
    std::size_t msgs = 0, size = 0;
    // With open_only the sizes are neither read nor checked, which is why ipc_mqueue_open can pass
    // NULL for both.
    if (mode != Creation::open_only) {
      const std::int32_t m = norb::int_arg(max_msgs, 0, kMaxMsgs);
      const std::int32_t s = norb::int_arg(max_size, 0, kMaxSize);
      // A negative capacity (NA included) would reach the system as a huge
      // unsigned size; it is refused as a failed construction.
      const char* bad = m < 0   ? "the maximum number of messages must not be negative"
                        : s < 0 ? "the maximum message size must not be negative"
                                : nullptr;
      if (bad != nullptr) {
        throw norb::RError(norb::format_message(ipc::open_text(mode, kTexts), n, bad));
      }
      msgs = m == 0 ? kDefaultMaxMsgs : static_cast<std::size_t>(m);
      size = s == 0 ? kDefaultMaxSize : static_cast<std::size_t>(s);
    }
    return ipc::open_handle<ipc::MessageQueue>(
        mode, n, kTexts, &norb::wrap_mqueue,
        [&] { return new ipc::MessageQueue(mode, n, msgs, size); });
  });
}

// The common checks of the send routines, in their order: the message, the
// priority, then the queue; `send` makes the call.
template <class Send>
SEXP send_checked(SEXP queue, SEXP message, SEXP priority, Send&& send) {
  // The type comes first because RAW() is valid only on a raw vector. The bytes are not copied:
  // `bytes` points into the R object, which stays alive as an argument of the running .Call.
  if (TYPEOF(message) != RAWSXP) throw norb::RError(kNotRaw);
  const void* bytes = RAW(message);
  const std::size_t length = static_cast<std::size_t>(XLENGTH(message));
  const auto prio = static_cast<unsigned int>(norb::int_arg(priority, 0, kPriority));
  auto* q = norb::unwrap<ipc::MessageQueue>(queue, Kind::mqueue);
  // An exception from the send is reported with kSendFailed. A false result is no error: it
  // reaches R as FALSE, for a message that was not sent.
  const bool sent = norb::native({kSendFailed}, [&] { return send(*q, bytes, length, prio); });
  return ipc::logical(sent);
}

template <class Send>
SEXP send_with(SEXP queue, SEXP message, SEXP priority, Send&& send) {
  // Adds the boundary that send_checked lacks. The timed send calls send_checked directly, since
  // norb::waiting already wraps its body in one.
  return norb::boundary(
      [&]() -> SEXP { return send_checked(queue, message, priority, send); });
}

// A receive buffer of the queue's max message size.
std::unique_ptr<char[]> receive_buffer(const ipc::MessageQueue& q) {
  // Sized from the opened queue and not from the caller, so any message the queue can hold fits.
  // At least one byte is allocated, even for a maximum size of 0.
  return std::unique_ptr<char[]>(new char[q.max_size() > 0 ? q.max_size() : 1]);
}

// One of the queue's counts, as an R integer.
template <class Count>
SEXP count_of(SEXP queue, Count&& count) {
  return norb::boundary([&]() -> SEXP {
    auto* q = norb::unwrap<ipc::MessageQueue>(queue, Kind::mqueue);
    return ipc::integer(static_cast<int>(count(*q)));
  });
}

}  // namespace

SEXP norb::wrap_mqueue(ipc::MessageQueue* object) {
  return norb::wrap_handle(object, Kind::mqueue, &finalize_mqueue);
}

extern "C" {

SEXP ipc_mqueue_create(SEXP name, SEXP max_msgs, SEXP max_size) {
  return open_mqueue(name, max_msgs, max_size, Creation::create_only);
}

SEXP ipc_mqueue_open(SEXP name) {
  return open_mqueue(name, R_NilValue, R_NilValue, Creation::open_only);
}

SEXP ipc_mqueue_get(SEXP name, SEXP max_msgs, SEXP max_size) {
  return open_mqueue(name, max_msgs, max_size, Creation::open_or_create);
}

SEXP ipc_mqueue_release(SEXP handle) {
  return norb::boundary(
      [&]() -> SEXP { return ipc::release_handle<ipc::MessageQueue>(handle, Kind::mqueue); });
}

SEXP ipc_mqueue_destroy(SEXP name) {
  return norb::boundary([&]() -> SEXP {
    const char* n = norb::string_arg(name, kName);
    // TRUE whatever the removal gave: an absent name is already gone.
    ipc::MessageQueue::remove(n);
    return ipc::logical(true);
  });
}

SEXP ipc_mqueue_send(SEXP queue, SEXP message, SEXP priority) {
  return send_with(queue, message, priority,
                   [](ipc::MessageQueue& q, const void* b, std::size_t n, unsigned int p) {
                     // The untimed send has no "not sent" result: it returns or throws, so the
                     // answer is TRUE whenever R gets one.
                     q.send(b, n, p);
                     return true;
                   });
}

SEXP ipc_mqueue_send_try(SEXP queue, SEXP message, SEXP priority) {
  return send_with(queue, message, priority,
                   [](ipc::MessageQueue& q, const void* b, std::size_t n, unsigned int p) {
                     return q.try_send(b, n, p);
                   });
}

SEXP ipc_mqueue_receive(SEXP queue) {
  return norb::boundary([&]() -> SEXP {
    auto* q = norb::unwrap<ipc::MessageQueue>(queue, Kind::mqueue);
    std::unique_ptr<char[]> buffer = receive_buffer(*q);
    const std::size_t length =
        norb::native({kReceiveFailed}, [&] { return q->receive(buffer.get(), q->max_size()); });
    // Only the `length` bytes of this message are copied; the buffer is as large as the queue's
    // largest message and is freed on return.
    return norb::raw_copy(buffer.get(), length);
  });
}

SEXP ipc_mqueue_receive_try(SEXP queue) {
  return norb::boundary([&]() -> SEXP {
    auto* q = norb::unwrap<ipc::MessageQueue>(queue, Kind::mqueue);
    std::unique_ptr<char[]> buffer = receive_buffer(*q);
    std::size_t length = 0;
    const bool got = norb::native(
        {kReceiveFailed}, [&] { return q->try_receive(buffer.get(), q->max_size(), length); });
    // NULL stands for no message. An empty message goes on to raw_copy with a length of 0, so the
    // two stay apart.
    if (!got) return R_NilValue;
    return norb::raw_copy(buffer.get(), length);
  });
}

SEXP ipc_mqueue_get_max_msgs(SEXP queue) {
  return count_of(queue, [](const ipc::MessageQueue& q) { return q.max_msgs(); });
}

SEXP ipc_mqueue_get_num_msgs(SEXP queue) {
  // A snapshot: other processes can send or receive before R sees the number, so it does not
  // promise that the next call finds a message or room.
  return count_of(queue, [](const ipc::MessageQueue& q) { return q.num_msgs(); });
}

SEXP ipc_mqueue_get_max_size(SEXP queue) {
  return count_of(queue, [](const ipc::MessageQueue& q) { return q.max_size(); });
}

}  // extern "C"

// ---------------------------------------------------------------------------
// The routines that wait at most a given time, and those that carry R
// objects: an object travels serialized, one object per message.

namespace {

const char* const kTooLarge =
    "The serialized object does not fit in a message of this queue: it takes more than the "
    "queue's maximum message size of %zu bytes.";

// Receives one message into `buffer` (made here), waiting at most `seconds`;
// false when none came.
bool receive_within(SEXP queue, SEXP seconds, std::unique_ptr<char[]>& buffer,
                    std::size_t& length) {
  // The handle and the timeout are checked before a message is taken, so a bad argument leaves the
  // queue as it was. The buffer belongs to the caller, which still has to copy or unserialize the
  // bytes after this returns.
  auto* q = norb::unwrap<ipc::MessageQueue>(queue, Kind::mqueue);
  const double s = norb::seconds_arg(seconds, norb::kTimeoutMsg);
  buffer = receive_buffer(*q);
  return norb::native({kReceiveFailed},
                     [&] { return q->receive_for(buffer.get(), q->max_size(), length, s); });
}

}  // namespace

extern "C" {

SEXP ipc_mqueue_send_timed(SEXP queue, SEXP message, SEXP priority, SEXP seconds) {
  return norb::waiting([&]() -> SEXP {
    // Checked ahead of send_checked, so when several arguments are bad the timeout's error is the
    // one raised.
    const double s = norb::seconds_arg(seconds, norb::kTimeoutMsg);
    return send_checked(queue, message, priority,
                        [&](ipc::MessageQueue& q, const void* b, std::size_t n, unsigned int p) {
                          return q.send_for(b, n, p, s);
                        });
  });
}

SEXP ipc_mqueue_receive_timed(SEXP queue, SEXP seconds) {
  return norb::waiting([&]() -> SEXP {
    std::unique_ptr<char[]> buffer;
    std::size_t length = 0;
    if (!receive_within(queue, seconds, buffer, length)) return R_NilValue;
    return norb::raw_copy(buffer.get(), length);
  });
}

SEXP ipc_mqueue_send_object_timed(SEXP queue, SEXP object, SEXP priority, SEXP seconds) {
  return norb::waiting([&]() -> SEXP {
    const auto prio = static_cast<unsigned int>(norb::int_arg(priority, 0, kPriority));
    const double s = norb::seconds_arg(seconds, norb::kTimeoutMsg);
    auto* q = norb::unwrap<ipc::MessageQueue>(queue, Kind::mqueue);
    std::string bytes;
    // The queue's maximum size is passed as the bound, so an object that is too large fails here,
    // before anything is sent. In a queue of default size the serialized form may take 16384
    // bytes. The time spent serializing is not part of `s`, which is handed over only at the send.
    norb::serialize_into(object, bytes, norb::kMessageWire, q->max_size(), kTooLarge);
    return ipc::logical(norb::native(
        {kSendFailed}, [&] { return q->send_for(bytes.data(), bytes.size(), prio, s); }));
  });
}

// A list holding the received object, or NULL when none came in time (a
// sent NULL is told apart from no message).
SEXP ipc_mqueue_receive_object_timed(SEXP queue, SEXP seconds) {
  return norb::waiting([&]() -> SEXP {
    std::unique_ptr<char[]> buffer;
    std::size_t length = 0;
    if (!receive_within(queue, seconds, buffer, length)) return R_NilValue;
    // Protected because allocating the list can run R's collector while nothing else refers to the
    // new object.
    SEXP value = PROTECT(norb::unserialize_from(buffer.get(), length, norb::kMessageWire));
    // Allocated through r_safe because `buffer` is alive here: an R error that jumped straight out
    // would skip its destructor.
    SEXP out = norb::r_safe([&] { return Rf_allocVector(VECSXP, 1); });
    SET_VECTOR_ELT(out, 0, value);
    UNPROTECT(1);
    return out;
  });
}

}  // extern "C"
