// Handles: R external pointers over native objects.
//
// Every handle carries its kind as a symbol in its tag, so a handle of one
// kind is never taken for another: the check refuses it with the type message
// of the kind the routine expects. The address is the only other state; a
// cleared (null) address means the handle was released or consumed.
#pragma once

#include "binding/r.h"
#include "binding/errors.h"

namespace ipc {
class Mutex;
class RecursiveMutex;
class Semaphore;
class MessageQueue;
}  // namespace ipc

namespace queue {
class QueueHandle;
class MessageHandle;
}  // namespace queue

namespace norb {

enum class Kind { mutex, rmutex, sem, mqueue, queue, message, pool_status, pool_sessions, pool_store, pool_inbox };

constexpr int kKindCount = static_cast<int>(Kind::pool_inbox) + 1;

constexpr Kind kAllKinds[] = {Kind::mutex, Kind::rmutex,  Kind::sem,         Kind::mqueue,
                              Kind::queue, Kind::message, Kind::pool_status, Kind::pool_sessions};

// Message when the value is not a handle of the kind.
const char* type_message(Kind kind);
// Message when the handle's address has been cleared.
const char* cleared_message(Kind kind);

// True when `value` is an external pointer carrying `kind`'s mark.
bool is_handle(SEXP value, Kind kind);

// The address held by a handle of `kind`; null when cleared. Refuses a value
// that is not a handle of that kind with the kind's type message.
void* handle_address(SEXP value, Kind kind);

// The address of a live handle of `kind`: refuses other values with the type
// message and a cleared handle with the cleared message.
void* unwrap_handle(SEXP value, Kind kind);

template <class T>
T* unwrap(SEXP value, Kind kind) {
  return static_cast<T*>(unwrap_handle(value, kind));
}

// Reads and clears a handle's address in one step (release paths). The
// caller has already checked the kind.
void* take_address(SEXP value);

// Makes a handle of `kind` over `object` with an optional finalizer; null
// gives R NULL.
SEXP wrap_handle(void* object, Kind kind, R_CFinalizer_t finalizer);

// A handle of `kind` with a null address and no finalizer, to be filled
// with R_SetExternalPtrAddr once the object exists.
SEXP empty_handle(Kind kind);

// Wrapping: null gives R NULL; otherwise a new external pointer marked with
// the kind. The first five kinds register their release routine as finalizer
// (also run at exit); task and result objects get none. These allocate, so
// call them inside `boundary`: the object is not owned by the handle until
// the call has returned. Each is defined beside the routines of its kind.
SEXP wrap_mutex(ipc::Mutex* object);
SEXP wrap_rmutex(ipc::RecursiveMutex* object);
SEXP wrap_sem(ipc::Semaphore* object);
SEXP wrap_mqueue(ipc::MessageQueue* object);
SEXP wrap_queue(queue::QueueHandle* handle);
SEXP wrap_message(queue::MessageHandle* handle);

}  // namespace norb
