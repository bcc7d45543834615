// The process-local views of the four kinds of named object. Each class is
// the native object behind one handle; destroying it closes this process's
// view and leaves the named object and its state in the system.
//
// Failures throw boost::interprocess::interprocess_exception or
// platform::os_error, both with the system's text in what().
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/shared_mutex.h"
#include "platform/shared_object.h"

namespace platform {
class NamedSemaphore;
}  // namespace platform

namespace ipc {

using platform::Creation;

// A lock with no owner: any process unlocks it, a surplus unlock is a no-op.
class Mutex : public platform::SharedMutex {
 public:
  using platform::SharedMutex::SharedMutex;
};

// A lock held by one thread with a nesting count.
class RecursiveMutex : public platform::SharedRecursiveMutex {
 public:
  using platform::SharedRecursiveMutex::SharedRecursiveMutex;
};

// A counting semaphore (POSIX named semaphore). The count never wraps: a
// post past the system's maximum fails. Only a semaphore of this user's,
// owner-only, is opened.
class Semaphore {
 public:
  // `initial` takes effect only when the call creates the semaphore.
  Semaphore(Creation mode, const std::string& name, unsigned int initial);
  ~Semaphore();

  void wait();
  bool try_wait();
  // Waits at most `seconds` (0 or less: not at all); false when no count came.
  bool wait_for(double seconds);
  void post();

  // False when the name is absent or not a semaphore.
  static bool remove(const std::string& name) noexcept;

 private:
  std::unique_ptr<platform::NamedSemaphore> sem_;
};

// A bounded queue of byte messages ordered by priority. Only a queue of
// this user's, owner-only, is opened.
class MessageQueue {
 public:
  // `max_msgs` and `max_size` take effect only when the call creates it.
  MessageQueue(Creation mode, const std::string& name, std::size_t max_msgs,
               std::size_t max_size);
  ~MessageQueue();

  void send(const void* data, std::size_t size, unsigned int priority);
  bool try_send(const void* data, std::size_t size, unsigned int priority);
  // Fill `buffer` (at least max_size() bytes) with the top message and
  // return its length.
  std::size_t receive(void* buffer, std::size_t buffer_size);
  // As receive; false when the queue is empty.
  bool try_receive(void* buffer, std::size_t buffer_size, std::size_t& received);
  // As send and receive, waiting at most `seconds` (0 or less: the try
  // forms); false when the queue stayed full (or empty) that long.
  bool send_for(const void* data, std::size_t size, unsigned int priority, double seconds);
  bool receive_for(void* buffer, std::size_t buffer_size, std::size_t& received, double seconds);

  std::size_t max_msgs() const;
  std::size_t num_msgs() const;
  std::size_t max_size() const;

  // Removes the name when it holds a message queue; never throws.
  static bool remove(const std::string& name) noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ipc
