// A small named shared-memory object: a fixed-size record that every process
// of the machine can map by name.
//
// The object starts with a header holding a mark of the record's kind and a
// readiness flag. The creator builds the whole object under a temporary name
// of its own (platform::Draft) and puts it under its name only once it is
// complete, so an opener never meets a half-made record and never waits for
// one; an opener refuses an object whose kind or size is not the one it
// expects, so a name used by another kind of object is never mapped as this
// one.
//
// What a creator of an earlier build killed while making a record left
// under a name (an empty object, or a record of this kind never marked
// ready) is no object: a create replaces it, atomically, by a new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/os_error.h"
#include "platform/shm.h"

namespace platform {

enum class Creation { create_only, open_only, open_or_create };

struct ObjectOptions {
  // The name belongs to this kind alone: anything of this user's under it
  // that is not a valid record of this kind (of another size or mark, too)
  // is replaced by a create.
  bool reserved_name = false;
  // Keeps the object's descriptor open, for size checks (see fd()).
  bool keep_descriptor = false;
};

class SharedObject {
 public:
  // `init` builds the record in the fresh memory (zero-filled) of a created
  // object; it is not called when an existing object is opened. Throws
  // os_error on failure and leaves nothing behind that it made.
  SharedObject(Creation mode, const std::string& name, std::uint32_t kind_mark,
               std::size_t record_size, const std::function<void(void*)>& init,
               ObjectOptions options = {});
  ~SharedObject();

  SharedObject(const SharedObject&) = delete;
  SharedObject& operator=(const SharedObject&) = delete;

  void* record() const noexcept { return record_; }
  // True when this object was created by the constructor (not opened).
  bool created() const noexcept { return created_; }
  // The object's descriptor with keep_descriptor, else -1.
  int fd() const noexcept { return fd_.get(); }
  // The size of the whole object as mapped (header and record).
  std::size_t mapped_size() const noexcept { return mapping_.size(); }

  // Removes the name; processes that have the object mapped keep using it.
  // False when there was no such name or it could not be removed.
  static bool remove(const std::string& name) noexcept;

  // Removes the name only when it holds a completed object with this kind
  // mark, so that removing one kind never takes away another kind's object
  // of the same name. False when nothing was removed.
  static bool remove_if_kind(const std::string& name, std::uint32_t kind_mark) noexcept;

 private:
  void build(std::unique_ptr<Draft>& draft, std::uint32_t kind_mark,
             const std::function<void(void*)>& init);
  void adopt(SharedMapping mapping, int fd, bool created);

  SharedMapping mapping_;
  SharedMapping draft_mapping_;  // of the draft being built
  Fd fd_;
  void* record_ = nullptr;
  std::size_t record_size_ = 0;
  bool keep_fd_ = false;
  bool created_ = false;
};

}  // namespace platform
