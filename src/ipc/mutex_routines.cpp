// Routines of the named mutex and the named recursive mutex.
#include "ipc/routine_helpers.h"
#include "ipc/ipc_routines.h"

using ipc::Creation;
using norb::Kind;

namespace {

// Given to string_arg by both the open path and destroy, so the two report a bad name alike.
const char* const kMutexName = "Mutex name must be a string giving the name of the mutex.";
// Filled by position: create_failed, not_found, open_failed. open_text picks the second for
// Creation::open_only; it has room for the name alone, so the system's reason is left out there.
const ipc::OpenTexts kMutexTexts{"The mutex \"%s\" could not be created: %s\n",
                                 "The mutex \"%s\" was not found.",
                                 "The mutex \"%s\" could not be opened: %s\n"};

const char* const kRecursiveName =
    "Recursive mutex name must be a string giving the name of the mutex.";
const ipc::OpenTexts kRecursiveTexts{"The recursive mutex \"%s\" could not be created: %s\n",
                                     "The recursive mutex \"%s\" was not found.",
                                     "The recursive mutex \"%s\" could not be opened: %s\n"};

// Goes through the release routine, which clears the address before deleting, so a handle released
// by hand earlier is not destroyed twice. Only this process's view closes: a mutex still locked
// stays locked in the system.
void finalize_mutex(SEXP handle) { ipc_mutex_release(handle); }
void finalize_rmutex(SEXP handle) { ipc_rmutex_release(handle); }

// Shared body of create, open and get. The mode is used twice: the constructor acts on it, and
// open_handle chooses the failure text by it.
SEXP open_mutex(SEXP name, Creation mode) {
  return norb::boundary([&]() -> SEXP {
    // Converted before any native object exists, so a bad name leaves nothing to free.
    const char* n = norb::string_arg(name, kMutexName);
    // open_handle holds the new object in a unique_ptr until wrap_mutex has returned, so a failure
    // while making the handle still destroys it.
    return ipc::open_handle<ipc::Mutex>(mode, n, kMutexTexts, &norb::wrap_mutex,
                                        [&] { return new ipc::Mutex(mode, n); });
  });
}

SEXP open_rmutex(SEXP name, Creation mode) {
  return norb::boundary([&]() -> SEXP {
    const char* n = norb::string_arg(name, kRecursiveName);
    return ipc::open_handle<ipc::RecursiveMutex>(mode, n, kRecursiveTexts, &norb::wrap_rmutex,
                                                 [&] { return new ipc::RecursiveMutex(mode, n); });
  });
}

}  // namespace

// The kind, the object type and the finalizer belong together: release_handle checks the kind and
// then casts the bare address to its template type, so a mismatch would delete through the wrong
// type.
SEXP norb::wrap_mutex(ipc::Mutex* object) {
  return norb::wrap_handle(object, Kind::mutex, &finalize_mutex);
}

SEXP norb::wrap_rmutex(ipc::RecursiveMutex* object) {
  return norb::wrap_handle(object, Kind::rmutex, &finalize_rmutex);
}

extern "C" {

SEXP ipc_mutex_create(SEXP name) { return open_mutex(name, Creation::create_only); }
SEXP ipc_mutex_open(SEXP name) { return open_mutex(name, Creation::open_only); }
SEXP ipc_mutex_get(SEXP name) { return open_mutex(name, Creation::open_or_create); }

SEXP ipc_mutex_release(SEXP handle) {
  return norb::boundary(
      [&]() -> SEXP { return ipc::release_handle<ipc::Mutex>(handle, Kind::mutex); });
}

// Takes the name, not a handle: existing handles are neither looked up nor released here.
SEXP ipc_mutex_destroy(SEXP name) {
  return norb::boundary([&]() -> SEXP {
    const char* n = norb::string_arg(name, kMutexName);
    return ipc::logical(ipc::Mutex::remove(n));
  });
}

// The lambda gives nothing, so operate answers TRUE once lock() has returned; there is no time
// limit.
SEXP ipc_mutex_lock(SEXP handle) {
  return ipc::operate<ipc::Mutex>(handle, Kind::mutex, "Error while locking mutex: %s\n",
                                  [](ipc::Mutex& m) { m.lock(); });
}

SEXP ipc_mutex_lock_try(SEXP handle) {
  // The lambda's return matters: without it operate would take its void branch and answer TRUE
  // even when the lock was not obtained.
  return ipc::operate<ipc::Mutex>(handle, Kind::mutex, "Error while trying to lock mutex: %s\n",
                                  [](ipc::Mutex& m) { return m.try_lock(); });
}

// A surplus unlock is a no-op, so TRUE means that no failure was raised, not that the mutex had
// been locked.
SEXP ipc_mutex_unlock(SEXP handle) {
  return ipc::operate<ipc::Mutex>(handle, Kind::mutex, "Error while unlocking mutex: %s\n",
                                  [](ipc::Mutex& m) { m.unlock(); });
}

SEXP ipc_rmutex_create(SEXP name) { return open_rmutex(name, Creation::create_only); }
SEXP ipc_rmutex_open(SEXP name) { return open_rmutex(name, Creation::open_only); }
SEXP ipc_rmutex_get(SEXP name) { return open_rmutex(name, Creation::open_or_create); }

SEXP ipc_rmutex_release(SEXP handle) {
  return norb::boundary(
      [&]() -> SEXP { return ipc::release_handle<ipc::RecursiveMutex>(handle, Kind::rmutex); });
}

SEXP ipc_rmutex_destroy(SEXP name) {
  return norb::boundary([&]() -> SEXP {
    const char* n = norb::string_arg(name, kRecursiveName);
    return ipc::logical(ipc::RecursiveMutex::remove(n));
  });
}

SEXP ipc_rmutex_lock(SEXP handle) {
  return ipc::operate<ipc::RecursiveMutex>(handle, Kind::rmutex,
                                           "Error while locking recursive mutex: %s\n",
                                           [](ipc::RecursiveMutex& m) { m.lock(); });
}

SEXP ipc_rmutex_lock_try(SEXP handle) {
  return ipc::operate<ipc::RecursiveMutex>(handle, Kind::rmutex,
                                           "Error while trying to lock recursive mutex: %s\n",
                                           [](ipc::RecursiveMutex& m) { return m.try_lock(); });
}

// Undoes one level of nesting: after two locks by a thread, the first unlock gives TRUE while the
// mutex is still held, and the second frees it.
SEXP ipc_rmutex_unlock(SEXP handle) {
  return ipc::operate<ipc::RecursiveMutex>(handle, Kind::rmutex,
                                           "Error while unlocking recursive mutex: %s\n",
                                           [](ipc::RecursiveMutex& m) { m.unlock(); });
}

}  // extern "C"

// The routines that wait at most a given time, with the texts of the
// unbounded ones.
extern "C" {

// Runs through norb::waiting instead of norb::boundary. The handle is checked before `seconds`, so
// when both are bad the handle's error is raised. Running out of time gives FALSE, not an error.
SEXP ipc_mutex_lock_timed(SEXP handle, SEXP seconds) {
  return ipc::operate_for<ipc::Mutex>(handle, seconds, Kind::mutex,
                                      "Error while locking mutex: %s\n",
                                      [](ipc::Mutex& m, double s) { return m.try_lock_for(s); });
}

SEXP ipc_rmutex_lock_timed(SEXP handle, SEXP seconds) {
  return ipc::operate_for<ipc::RecursiveMutex>(
      handle, seconds, Kind::rmutex, "Error while locking recursive mutex: %s\n",
      [](ipc::RecursiveMutex& m, double s) { return m.try_lock_for(s); });
}

}  // extern "C"
