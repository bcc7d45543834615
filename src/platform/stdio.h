// A process's standard streams: where they go, and writing past R's output
// to the descriptors themselves.
#pragma once

#include <cstddef>
#include <string>

#include "platform/fd.h"
#include "platform/os_error.h"

namespace platform {

// Opens `path` for appending only (O_APPEND: every write lands at the end
// of the file, whatever other processes write to it), created owner-only
// (0600) when missing; the descriptor is closed on exec. Throws os_error.
Fd open_append(const std::string& path);

// Standard input from /dev/null, standard output and error appended to the
// file `path`. False, with /dev/null for all three, when the file cannot be
// opened.
bool stdio_to_file(const char* path) noexcept;

// Writes all `length` bytes to the standard output (`error` false) or
// error descriptor itself. Failures are ignored (the output has nowhere to
// go).
void write_standard(bool error, const char* data, std::size_t length) noexcept;

}  // namespace platform
