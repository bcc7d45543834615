// Random bytes from the operating system, for names that nobody can guess
// ahead. They never come from (or move) R's random number generator.
#pragma once

#include <cstddef>
#include <string>

#include "platform/os_error.h"

namespace platform {

// Fills `data` with `length` random bytes. Throws os_error when the system
// gives none.
void random_bytes(void* data, std::size_t length);

// `bytes` random bytes as 2 * `bytes` lower-case hexadecimal digits.
std::string random_hex(std::size_t bytes);

}  // namespace platform
