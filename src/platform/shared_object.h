// A small named shared-memory object: a fixed-size record that every process
// of the machine can map by name.
//
// The object starts with a header holding a mark of the record's kind and a
// readiness flag. The creator builds the record in place before it sets the
// flag; an opener waits (briefly, bounded) for the flag and refuses an object
// whose kind or size is not the one it expects, so a name used by another
// kind of object is never mapped as this one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/os_error.h"

namespace platform {

enum class Creation { create_only, open_only, open_or_create };

class SharedObject {
 public:
  // `init` builds the record in the fresh memory (zero-filled) of a created
  // object; it is not called when an existing object is opened. Throws
  // os_error on failure and leaves nothing behind that it made.
  SharedObject(Creation mode, const std::string& name, std::uint32_t kind_mark,
               std::size_t record_size, const std::function<void(void*)>& init);
  ~SharedObject();

  SharedObject(const SharedObject&) = delete;
  SharedObject& operator=(const SharedObject&) = delete;

  void* record() const noexcept { return record_; }
  // True when this object was created by the constructor (not opened).
  bool created() const noexcept { return created_; }

  // Removes the name; processes that have the object mapped keep using it.
  // False when there was no such name or it could not be removed.
  static bool remove(const std::string& name) noexcept;

  // Removes the name only when it holds a completed object with this kind
  // mark, so that removing one kind never takes away another kind's object
  // of the same name. False when nothing was removed.
  static bool remove_if_kind(const std::string& name, std::uint32_t kind_mark) noexcept;

 private:
  bool try_create(const std::string& os_name, std::uint32_t kind_mark,
                  const std::function<void(void*)>& init);
  bool try_open(const std::string& os_name, std::uint32_t kind_mark);

  void* base_ = nullptr;
  void* record_ = nullptr;
  std::size_t mapped_size_ = 0;
  std::size_t record_size_ = 0;
  bool created_ = false;
};

}  // namespace platform
