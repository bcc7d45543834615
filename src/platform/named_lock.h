// A named, machine-wide lock: a robust process-shared mutex kept in a small
// named shared-memory object.
//
// A lock whose holder died is taken like a free one: the next locker gets it
// and marks it consistent again. The name lives until `remove`.
#pragma once

#include <string>

#include <pthread.h>

#include "platform/shared_object.h"

namespace platform {

// Builds a process-shared, robust mutex of the pthread `type` in place (in
// shared memory). Throws os_error.
void init_robust_mutex(pthread_mutex_t* mutex, int type);

class NamedLock {
 public:
  // create_only makes a new, unlocked lock (mode 0600) and fails when the
  // name is taken; open_only opens an existing one. Throws os_error.
  NamedLock(Creation mode, const std::string& name);

  void lock();
  void unlock() noexcept;

  static bool remove(const std::string& name) noexcept { return SharedObject::remove(name); }

  // Holds the lock for a scope.
  class Guard {
   public:
    explicit Guard(NamedLock& lock) : lock_(lock) { lock_.lock(); }
    ~Guard() { lock_.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    NamedLock& lock_;
  };

 private:
  pthread_mutex_t* mutex() const noexcept { return static_cast<pthread_mutex_t*>(object_.record()); }
  SharedObject object_;
};

}  // namespace platform
