// Failures of the operating system layer.
#pragma once

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace platform {

// A failed system call: `code()` is the errno value, `what()` its text (or a
// text of our own where the failure is not a system error).
class os_error : public std::runtime_error {
 public:
  explicit os_error(int code) : std::runtime_error(std::strerror(code)), code_(code) {}
  os_error(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

}  // namespace platform
