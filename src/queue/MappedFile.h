// One process's read-only view of a spill file.
#pragma once

#include <cstddef>
#include <string>

#include "platform/files.h"

namespace queue {

class MappedFile {
 public:
  // Maps the whole file; throws platform::os_error when it cannot.
  explicit MappedFile(const std::string& path) : map_(path) {}

  const char* data() const noexcept { return map_.data(); }
  std::size_t size() const noexcept { return map_.size(); }

 private:
  platform::FileMap map_;
};

}  // namespace queue
