// Thrown by the creation of a queue whose spill directory cannot be made
// or is not a directory; nothing of the queue is left behind.
#pragma once

#include <stdexcept>
#include <string>

namespace queue {

class SpillDirectoryException : public std::runtime_error {
 public:
  explicit SpillDirectoryException(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace queue
