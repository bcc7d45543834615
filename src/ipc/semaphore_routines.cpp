// Routines of the named semaphore.
#include "ipc/routine_helpers.h"
#include "ipc/ipc_routines.h"

using ipc::Creation;
using norb::Kind;

namespace {

const char* const kName = "Semaphore name must be a string giving the name of the semaphore.";
const char* const kCount =
    "Semaphore initial count, if specified, must be an integer value giving the initial count "
    "for the semaphore.";
const ipc::OpenTexts kTexts{"The semaphore \"%s\" could not be created: %s\n",
                            "The semaphore \"%s\" was not found.",
                            "The semaphore \"%s\" could not be opened: %s\n"};

// Closes this process's view through the release routine; the named semaphore and its count stay
// in the system.
void finalize_sem(SEXP handle) { ipc_sem_release(handle); }

// Shared body of create, open and get. `count` is read only when the mode may create, so an open
// never fails over it.
SEXP open_sem(SEXP name, SEXP count, Creation mode) {
  return norb::boundary([&]() -> SEXP {
    const char* n = norb::string_arg(name, kName);
    // The count is passed on as the system's unsigned count, sign and all: a
    // negative one becomes a count the system refuses.
    const unsigned int initial = mode == Creation::open_only
                                     ? 0u
                                     : static_cast<unsigned int>(norb::int_arg(count, 0, kCount));
    return ipc::open_handle<ipc::Semaphore>(mode, n, kTexts, &norb::wrap_sem,
                                            [&] { return new ipc::Semaphore(mode, n, initial); });
  });
}

}  // namespace

// Kind::sem must match the kind the routines below pass with ipc::Semaphore, since the stored
// address is cast to that type on the strength of this tag.
SEXP norb::wrap_sem(ipc::Semaphore* object) {
  return norb::wrap_handle(object, Kind::sem, &finalize_sem);
}

extern "C" {

SEXP ipc_sem_create(SEXP name, SEXP count) { return open_sem(name, count, Creation::create_only); }
// R_NilValue only fills the parameter: with open_only the initial count is 0u and the argument is
// not looked at.
SEXP ipc_sem_open(SEXP name) { return open_sem(name, R_NilValue, Creation::open_only); }
// The count matters only if the semaphore is created here. A count of -1 becomes 4294967295: an
// existing semaphore is still opened, but with none under the name the call fails.
SEXP ipc_sem_get(SEXP name, SEXP count) { return open_sem(name, count, Creation::open_or_create); }

SEXP ipc_sem_release(SEXP handle) {
  return norb::boundary(
      [&]() -> SEXP { return ipc::release_handle<ipc::Semaphore>(handle, Kind::sem); });
}

// FALSE, not an error, when the name is absent or belongs to another kind of object.
SEXP ipc_sem_destroy(SEXP name) {
  return norb::boundary([&]() -> SEXP {
    const char* n = norb::string_arg(name, kName);
    return ipc::logical(ipc::Semaphore::remove(n));
  });
}

SEXP ipc_sem_wait(SEXP handle) {
  return ipc::operate<ipc::Semaphore>(handle, Kind::sem, "Error while waiting on semaphore: %s\n",
                                      [](ipc::Semaphore& s) { s.wait(); });
}

// Never blocks: FALSE when there is no count to take, while a system failure raises the text.
SEXP ipc_sem_wait_try(SEXP handle) {
  return ipc::operate<ipc::Semaphore>(handle, Kind::sem, "Error while polling semaphore: %s\n",
                                      [](ipc::Semaphore& s) { return s.try_wait(); });
}

// A post past the system's maximum raises the error instead of wrapping the count.
SEXP ipc_sem_post(SEXP handle) {
  return ipc::operate<ipc::Semaphore>(handle, Kind::sem, "Error while posting to semaphore: %s\n",
                                      [](ipc::Semaphore& s) { s.post(); });
}

}  // extern "C"

// With `seconds` at 0 or less it does not wait; FALSE means that no count came in time.
extern "C" SEXP ipc_sem_wait_timed(SEXP handle, SEXP seconds) {
  return ipc::operate_for<ipc::Semaphore>(handle, seconds, Kind::sem,
                                          "Error while waiting on semaphore: %s\n",
                                          [](ipc::Semaphore& s, double t) { return s.wait_for(t); });
}
