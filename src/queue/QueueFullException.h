// Thrown when a task or the first environment needs a slot and every slot of
// the queue is in use; nothing has been changed when it is thrown.
#pragma once

#include <exception>

namespace queue {

class QueueFullException : public std::exception {
 public:
  const char* what() const noexcept override {
    return "The task queue is full: every slot holds a task or a result that has not been "
           "discarded yet.";
  }
};

}  // namespace queue
