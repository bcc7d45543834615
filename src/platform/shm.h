// Shared-memory objects by name (the POSIX names "/" + name, the files of
// /dev/shm), at the level of descriptors, mappings and pages. The layers
// above build their own records and checks on these calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/os_error.h"

namespace platform {

std::size_t page_size() noexcept;

// Creates the object `name` exclusively, read-write and owner-only (mode
// 0600), never through a link. Throws os_error (EEXIST when the name is
// taken).
Fd shm_create_exclusive(const std::string& name);

// Opens the object `name` read-only; with `follow_links` false a link
// under the name is refused. Throws os_error.
Fd shm_open_readonly(const std::string& name, bool follow_links);

// Every object of ours is made owner-only by this user. One under our name
// that another user owns, or that gives group or others any access, was
// planted there (or opened up to others) and is never used: opening it
// fails as a name that cannot be opened. The check is made on the open
// descriptor, so that the object checked is the object used.

// Throws os_error(EACCES) unless the object open at `fd` is owned by this
// process's effective user and its mode gives group and others nothing
// (mode & 077 == 0).
void require_private(int fd);

// Opens the object `name` read-write, never through a link, and refuses it
// as require_private does. Throws os_error (ENOENT when there is none).
Fd shm_open_private(const std::string& name);

// For an object that a library maps by name itself (Boost's message queues
// and managed segments take no descriptor): the object under `name` is
// opened and checked first and kept open while the library opens the name;
// `confirm()` afterwards makes sure that the name still holds the very
// object checked. In /dev/shm (sticky) only an object's owner takes it
// away from its name, and an object once unlinked never comes back, so the
// library's open in between met the object checked.
class PrivateName {
 public:
  // Opens (read-only, never through a link) and checks as require_private.
  // Throws os_error (ENOENT when there is none, EACCES when it is not ours).
  explicit PrivateName(const std::string& name);

  int fd() const noexcept { return fd_.get(); }
  // Throws os_error(EACCES) unless `name` still holds the object checked.
  void confirm() const;

 private:
  std::string name_;
  Fd fd_;
};

// Claims `name` for a moment: creates it exclusively (O_CREAT | O_EXCL,
// owner-only) and removes it again. True when it was free and no other
// entry of /dev/shm has `name` in its name (the objects of every kind keep
// their name whole in their entries' names); false when it is taken.
// Throws os_error when the claim fails for another reason.
bool shm_name_free(const std::string& name);

// Removes the name; false when there was none or it could not be removed.
bool shm_remove(const std::string& name) noexcept;

// What the object open at a descriptor is.
struct ObjectStatus {
  std::uint64_t size = 0;
  bool regular = false;     // a regular file (as shared-memory objects are)
  bool own = false;         // owned by this process's effective user
  bool owner_only = false;  // no access at all for group and others
};

// Throws os_error.
ObjectStatus object_status(int fd);

// The owner of the entry `name` of /dev/shm, looked at by its path (never
// opened, a link not followed): false when there is none.
bool object_owner(const std::string& name, std::uint32_t& uid) noexcept;

// The size of the object open at `fd`; false when it cannot be read.
bool object_size(int fd, std::uint64_t& size) noexcept;

// Makes the object open at `fd` owner-only and reserves `size` bytes for
// it, so that a full /dev/shm fails here and never as a SIGBUS at a later
// write. Throws os_error.
void reserve_owner_only(int fd, std::uint64_t size);

// Writes all `length` bytes at `offset`; throws os_error.
void write_at(int fd, std::uint64_t offset, const void* data, std::size_t length);

// Reads all `length` bytes at `offset`; false on a failure or a short file.
bool read_at(int fd, std::uint64_t offset, void* data, std::size_t length) noexcept;

// A mapping of (part of) an object, unmapped when it goes; moved, never
// copied.
class Mapping {
 public:
  Mapping() noexcept = default;
  ~Mapping();
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  void* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return bytes_; }

 protected:
  // Maps `bytes` (> 0) bytes at `offset` (a multiple of the page size) of
  // the object open at `fd`, shared or private. Throws os_error.
  Mapping(int fd, std::uint64_t offset, std::size_t bytes, bool shared);

 private:
  void* data_ = nullptr;
  std::size_t bytes_ = 0;
};

// A private (copy-on-write) read-write mapping of part of an object: pages
// read are the object's own, a page written becomes this mapping's copy and
// the object never changes.
class PrivateMapping : public Mapping {
 public:
  PrivateMapping() noexcept = default;
  PrivateMapping(int fd, std::uint64_t offset, std::size_t bytes) : Mapping(fd, offset, bytes, false) {}
};

// What the kernel's page map says of the pages of [data, data + bytes) of
// a private mapping: `written` when one of them is this process's own copy
// (or swapped out), `unchanged` when all are still the object's, `unknown`
// when the page map cannot be read.
enum class PageState { unknown, unchanged, written };
PageState page_state(const void* data, std::size_t bytes) noexcept;

// The names of the regular objects in /dev/shm that this user owns, among
// those `wanted` accepts (asked first, by name; links are not followed).
std::vector<std::string> own_objects(const std::function<bool(const char*)>& wanted);

// The path of the object `name` in the file system behind shared memory.
std::string shm_path(const std::string& name);

// A read-write shared mapping of the first `bytes` bytes of an object.
class SharedMapping : public Mapping {
 public:
  SharedMapping() noexcept = default;
  // Maps the object open at `fd`. Throws os_error.
  SharedMapping(int fd, std::size_t bytes) : Mapping(fd, 0, bytes, true) {}
};

// The temporary name of an object that is made whole before it is put
// under its real name; a library that makes objects by name itself
// (Boost's message queues) is given it. The name is free when given.
class NamedDraft {
 public:
  NamedDraft();
  // Removes the temporary name unless the object was published.
  ~NamedDraft();
  NamedDraft(const NamedDraft&) = delete;
  NamedDraft& operator=(const NamedDraft&) = delete;

  const std::string& name() const noexcept { return name_; }

  // Puts the object under `name` unless that name is taken (a hard link,
  // which never replaces anything): false then, and the draft stays a
  // draft. Throws os_error for other failures.
  bool publish(const std::string& name);

  // Puts the object under `name` in place of the object open at `stale`,
  // one that is not valid (a rename, which replaces the name at once).
  // Replacements of one stale object are serialised by a lock on it, and
  // the name must still hold it: false, and nothing replaced, when it no
  // longer does (another process replaced or removed it first). Throws
  // os_error.
  bool replace(const std::string& name, int stale);

  // Publishes under `name`, or replaces what holds the name when `stale`
  // says it is not valid (`stale` is given a descriptor of it); tries again
  // while the name keeps changing, a bounded number of times. False when
  // the name holds a valid object (or one that cannot be opened).
  bool publish_over_stale(const std::string& name, const std::function<bool(int fd)>& stale);

 protected:
  std::string name_;

 private:
  bool published_ = false;
};

// A new object built under a temporary name of its own and only then put
// under its real name, whole: no process ever finds a half-made object
// under a name, and a creator killed while building leaves nothing under
// it. The temporary name ("norbIPC-draft-<pid>-<start>-<n>") tells whose
// draft it is; the first draft a process makes removes the drafts of this
// user's processes that ended.
class Draft : public NamedDraft {
 public:
  // Creates the object (owner-only) and reserves `size` bytes for it, so
  // that a full /dev/shm fails here (ENOSPC) and never as a SIGBUS at a
  // later write. Throws os_error.
  explicit Draft(std::uint64_t size);

  int fd() const noexcept { return fd_.get(); }

 private:
  Fd fd_;
};


// The free bytes of the file system behind shared memory; false when they
// cannot be read.
bool shm_free_bytes(std::uint64_t& bytes) noexcept;

}  // namespace platform
