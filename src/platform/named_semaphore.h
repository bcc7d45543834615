// Named, machine-wide counting semaphores over POSIX named semaphores.
//
// A semaphore is created exclusively with count 0 and mode 0600, or opened by
// name. Waits resume after a signal interrupts them, so only a post ends a
// blocking wait. The name lives until `remove`; processes that have the
// semaphore open keep using it after that.
#pragma once

#include <memory>
#include <string>

#include <semaphore.h>

#include "platform/os_error.h"

namespace platform {

// The largest count of a POSIX semaphore (the system's SEM_VALUE_MAX).
constexpr unsigned int kSemaphoreValueMax = 2147483647u;

// True when the file that the POSIX named semaphore `name` (without a
// leading slash) lives in, "sem." + name beside the shared-memory objects,
// exists but does not have a semaphore's size: another kind of object has
// taken that file name, and opening it as a semaphore would use its memory
// as one.
bool foreign_semaphore_file(const std::string& name);

class NamedSemaphore {
 public:
  // The largest count a semaphore holds.
  static constexpr long kMaxCount = 2147483647L;

  // Creates a new semaphore with count 0; fails (EEXIST) when the name is
  // taken. Throws os_error.
  static std::unique_ptr<NamedSemaphore> create(const std::string& name);
  // Opens an existing semaphore; fails (ENOENT) when there is none.
  static std::unique_ptr<NamedSemaphore> open(const std::string& name);
  // Removes the name. False when there was none.
  static bool remove(const std::string& name) noexcept;

  ~NamedSemaphore();
  NamedSemaphore(const NamedSemaphore&) = delete;
  NamedSemaphore& operator=(const NamedSemaphore&) = delete;

  // Waits without time-out until the count is positive and takes one.
  void wait();
  // Waits at most `seconds` (0 or less: no wait at all) for a positive
  // count and takes one; false when none came in time. A signal does not
  // end the wait early.
  bool wait_for(double seconds);
  // Takes one count if there is one, without waiting.
  bool try_wait();
  // Adds one count, waking one waiter.
  void post();

 private:
  explicit NamedSemaphore(sem_t* sem) : sem_(sem) {}
  // Takes a count that arrives within a short spin; false when none did.
  bool spin_for_count() noexcept;
  sem_t* sem_;
};

}  // namespace platform
