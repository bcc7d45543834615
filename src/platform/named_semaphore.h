// Named, machine-wide counting semaphores over POSIX named semaphores.
//
// A semaphore is created exclusively, owner-only (mode 0600), or opened by
// name: an existing one is used only when it is this user's own and
// owner-only (see shm.h), checked on the descriptor it is mapped from.
// Waits resume after a signal interrupts them, so only a post ends a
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

  // Creates a new semaphore with count `initial` (at most
  // kSemaphoreValueMax); fails (EEXIST) when the name is taken. Throws
  // os_error.
  static std::unique_ptr<NamedSemaphore> create(const std::string& name, unsigned int initial = 0);
  // Opens an existing semaphore; fails with ENOENT when there is none,
  // EACCES when it is not this user's own and owner-only, and EINVAL when
  // the file under its name is not a semaphore.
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
  NamedSemaphore(sem_t* sem, bool mapped) : sem_(sem), mapped_(mapped) {}
  // Takes a count that arrives within a short spin; false when none did.
  bool spin_for_count() noexcept;
  sem_t* sem_;
  // True for a semaphore opened here (a mapping of its file, unmapped at
  // the end); false for one sem_open made (closed with sem_close).
  bool mapped_;
};

}  // namespace platform
