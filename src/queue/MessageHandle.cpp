/*
 * Moves payloads between process memory and a shared slot, in a segment block or through a spill
 * file. The sign of the slot's length tells the two apart: a stored payload has its byte count, a
 * spilled one the complement of its path's length, with the path in the block. Since the path
 * lives in that block, a spill file has to be removed before its block is freed.
 */
#include "queue/MessageHandle.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/files.h"
#include "platform/robust_mutex.h"
#include "queue/QueueHandle.h"
#include "queue/ShutdownException.h"

namespace queue {

MessageHandle::MessageHandle(Message* slot, QueueHandle* queue, MessageHandle* env) noexcept
    : message(slot), owner(queue), environment(env), owner_serial_(queue->serial()) {}

bool MessageHandle::belongs_to(const QueueHandle* queue) const noexcept {
  // The serial is compared too, because a new queue handle can reuse the address of an earlier
  // one.
  return owner == queue && owner_serial_ == queue->serial();
}

void* MessageHandle::allocate(std::size_t size) {
  try {
    return owner->segment->allocate(size, std::nothrow);
  } catch (const platform::SegmentBroken&) {
    owner->mark_broken();
    throw;
  }
}

void MessageHandle::set_data(const char* data, int length) {
  // The old spill file goes in any case: a reader that still has it mapped
  // keeps its pages, and a new spilled payload gets a file of its own.
  if (message->data != nullptr && message->spilled()) {
    // Dropping the mapping first also keeps clear_data from removing the file a second time.
    mapping.reset();
    platform::remove_file(spill_path());
  }
  clear_data();
  Queue* record = owner->queue_record;
  if (record == nullptr) throw ShutdownException();
  // With a threshold of 100, a payload of 100 bytes stays in the segment and one of 101 goes to a
  // file.
  if (length <= record->file_threshold()) {
    void* block = allocate(static_cast<std::size_t>(length));
    if (block != nullptr) {
      if (length > 0) std::memcpy(block, data, static_cast<std::size_t>(length));
      message->data = static_cast<char*>(block);
      message->length = length;
      return;
    }
    // No room in the segment: the payload goes to a file instead.
  }
  const std::string dir = record->tmp_dir();
  const std::string path = write_spill_file(message->id, dir, data, length);
  void* block;
  try {
    block = allocate(path.size() + 1);
  } catch (...) {
    // The slot doesn't hold the path yet, so nothing else could find the file to remove it.
    platform::remove_file(path);
    throw;
  }
  if (block == nullptr) {
    platform::remove_file(path);
    throw bip::bad_alloc();
  }
  std::memcpy(block, path.c_str(), path.size() + 1);
  message->data = static_cast<char*>(block);
  // A path of 20 characters is stored as -21; the complement is negative for every length, even 0.
  message->length = ~static_cast<std::int32_t>(path.size());
}

const char* MessageHandle::get_data() {
  if (message->data == nullptr) return nullptr;
  if (!message->spilled()) return message->data.get();
  if (!mapping) mapping = std::make_unique<MappedFile>(spill_path());
  return mapping->data();
}

int MessageHandle::get_length() const {
  if (!message->spilled()) return message->length;
  // Stays -1, and so gives 0, when there is neither a mapping nor a payload.
  std::int64_t size = -1;
  if (mapping) {
    size = static_cast<std::int64_t>(mapping->size());
  } else if (message->data != nullptr) {
    size = platform::file_size(spill_path());
  }
  if (size < 0) return 0;
  return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

void MessageHandle::release_data() noexcept { mapping.reset(); }

void MessageHandle::clear_data() {
  if (message->data == nullptr) return;
  if (mapping) {
    mapping.reset();
    platform::remove_file(spill_path());
  }
  if (owner->queue_record == nullptr) throw ShutdownException();
  free_block();
}

void MessageHandle::drop_data() noexcept {
  if (message->data == nullptr) return;
  mapping.reset();
  if (message->spilled()) platform::remove_file(spill_path());
  if (owner->queue_record != nullptr) free_block();
}

void MessageHandle::free_block() noexcept {
  try {
    owner->segment->deallocate(message->data.get());
  } catch (...) {
    // The allocator lost a holder mid-operation: the block stays where it
    // is, and the queue refuses all further work.
    owner->mark_broken();
  }
  message->data = nullptr;
  message->length = 0;
}

std::string spill_file_name(std::int32_t id) {
  char digits[16];
  // Id 42 gives "00000042"; the buffer also has room for the longest int, 11 characters with its
  // sign.
  std::snprintf(digits, sizeof digits, "%08d", static_cast<int>(id));
  return digits;
}

std::string write_spill_file(std::int32_t id, const std::string& dir, const char* bytes,
                             std::int32_t length) {
  const std::string path = dir + "/" + spill_file_name(id);
  platform::replace_file(path, path + platform::kPartialSuffix, bytes,
                         length > 0 ? static_cast<std::size_t>(length) : 0);
  return path;
}

}  // namespace queue
