// The process-local view of one slot: stores, reads, measures and clears its
// payload.
//
// A payload of at most the queue's file threshold lives in a block of the
// segment; a longer one (or one the segment has no room for) is written to a
// spill file named after the slot's id in the queue's temporary directory,
// and only the file's path is kept in the segment. Readers map a spill file
// once per handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "queue/MappedFile.h"
#include "queue/Queue.h"

namespace queue {

class QueueHandle;

class MessageHandle {
 public:
  MessageHandle(Message* slot, QueueHandle* owner, MessageHandle* environment = nullptr) noexcept;
  MessageHandle(const MessageHandle&) = delete;
  MessageHandle& operator=(const MessageHandle&) = delete;

  // Replaces the slot's payload. Throws ShutdownException when the owner no
  // longer reaches its queue, bip::bad_alloc when the segment has no room
  // even for a spill path, platform::os_error when a spill file cannot be
  // written, platform::SegmentBroken (the queue is then marked broken) when a
  // process died inside an allocation; the slot then has no payload. An old
  // spill file of the slot is removed first (a reader's mapping stays
  // valid).
  void set_data(const char* data, int length);
  // The payload's bytes in this process, or null when there is none. A
  // spilled payload is mapped by the first call and stays mapped until
  // release_data or clear_data.
  const char* get_data();
  // The payload's length in bytes; an unreadable spill file counts as 0.
  int get_length() const;
  // Drops this handle's mapping of a spill file; the payload stays.
  void release_data() noexcept;
  // Removes the payload and frees its storage; a spill file is deleted when
  // this handle has mapped it.
  void clear_data();
  // Removes the payload of a result that will never be read, its spill file
  // included.
  void drop_data() noexcept;

  std::int32_t get_id() const noexcept { return message->id; }

  // What the handle stands for: a task a worker holds, a result the master
  // took, or the environment.
  enum class Role { task, result, environment };
  Role role = Role::task;
  // True when the handle came through `queue` (and not through an earlier
  // handle that happened to live at the same address).
  bool belongs_to(const QueueHandle* queue) const noexcept;

  Message* message;
  QueueHandle* owner;
  std::unique_ptr<MappedFile> mapping;
  MessageHandle* environment;  // not owned

 private:
  std::string spill_path() const { return std::string(message->data.get()); }
  // Frees the slot's block in the segment and marks the slot empty. When
  // the segment is broken the block is left (and the queue marked broken).
  void free_block() noexcept;
  // Allocates in the segment; marks the queue broken on SegmentBroken.
  void* allocate(std::size_t size);

  std::uint64_t owner_serial_;
};

// The name of slot `id`'s spill file: the id printed with "%08d".
std::string spill_file_name(std::int32_t id);

// Writes a spill file for slot `id` in `dir` and returns its path:
// dir + "/" + spill_file_name(id). The file is written under a temporary
// name and renamed over the path, so a reader that has the old file mapped
// keeps reading the old bytes.
std::string write_spill_file(std::int32_t id, const std::string& dir, const char* bytes,
                             std::int32_t length);

}  // namespace queue
