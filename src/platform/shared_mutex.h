// Named mutexes shared by every process of the machine, each one a small
// shared object (see shared_object.h) mapped by name.
//
// SharedMutex is a plain lock with no owner: any process may unlock it, and
// unlocking a mutex that is not locked changes nothing, so at most one holder
// is ever possible. Its state is one atomic word; waiters sleep on a futex.
//
// SharedRecursiveMutex is held by one thread with a nesting count. Only the
// holder may unlock it; a thread that ends while holding it leaves it to the
// next locker, which takes it like a free one.
//
// Both throw os_error on failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/shared_object.h"

namespace platform {

class SharedMutex {
 public:
  SharedMutex(Creation mode, const std::string& name);
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  // Waits, without time-out, until the mutex is unlocked, then locks it.
  void lock();
  // Locks an unlocked mutex and returns true; false when it is locked.
  bool try_lock();
  // As lock, waiting at most `seconds` (0 or less: not at all); false when
  // the mutex stayed locked that long. A signal does not end the wait.
  bool try_lock_for(double seconds);
  // Leaves the mutex unlocked, whoever locked it.
  void unlock();

  // Removes the name if it names a mutex of this type; false otherwise.
  static bool remove(const std::string& name) noexcept;

 private:
  std::unique_ptr<SharedObject> object_;
  struct Record;
  Record* record_;
};

class SharedRecursiveMutex {
 public:
  SharedRecursiveMutex(Creation mode, const std::string& name);
  // Closes this view. A mutex this thread still holds stays held, and its
  // mapping is kept for the life of the process: the thread's list of held
  // robust mutexes still points into it.
  ~SharedRecursiveMutex();
  SharedRecursiveMutex(const SharedRecursiveMutex&) = delete;
  SharedRecursiveMutex& operator=(const SharedRecursiveMutex&) = delete;

  // Takes the mutex (waiting without time-out while another thread holds
  // it) or, for its holder, adds one to the count.
  void lock();
  // As lock, but returns false at once when another thread holds it.
  bool try_lock();
  // As lock, waiting at most `seconds` (0 or less: not at all) while another
  // thread holds it; false when it was not had in that time.
  bool try_lock_for(double seconds);
  // For the holder: takes one from the count. Anyone else gets an error and
  // the state is unchanged.
  void unlock();

  static bool remove(const std::string& name) noexcept;

 private:
  bool held_by_caller() const noexcept;
  void taken(int rc);

  std::unique_ptr<SharedObject> object_;
  struct Record;
  Record* record_;
};

}  // namespace platform
