// Thrown by the queue side when the queue is shut down or no longer reached.
#pragma once

#include <exception>

namespace queue {

class ShutdownException : public std::exception {
 public:
  ~ShutdownException() override = default;
  const char* what() const noexcept override { return "shutdown requested"; }
};

}  // namespace queue
