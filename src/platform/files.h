// Directories and files of the task queue's spill area.
//
// Nothing here follows a symbolic link below the directory it is given:
// spill files are never opened through a link, and emptying a directory
// removes a link as an entry and leaves what it points to alone. Everything
// created is owner-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/os_error.h"

namespace platform {

// `path` itself when it is absolute, else the current directory joined with
// it (unchanged when the current directory cannot be read).
std::string absolute_path(const std::string& path);

// Makes the last component of `path` as a directory (mode 0700) unless a
// directory is already there. True when this call created it.
bool make_directory(const std::string& path) noexcept;

// Removes an empty directory; false when it could not.
bool remove_directory(const std::string& path) noexcept;

// Deletes every file of the directory tree under `dir`, keeping the
// directories (and `dir` itself). Failures are ignored.
void clear_directory(const std::string& dir) noexcept;

// Deletes the spill files directly in `dir`: the entries other than
// directories whose names are eight or more decimal digits. Failures are
// ignored.
void remove_spill_files(const std::string& dir) noexcept;

// Writes `length` bytes to `path` (mode 0600), creating the file or
// replacing its content; null `data` gives `length` zero bytes. Every write
// is checked: a full disk or a refused write throws os_error and removes the
// partly written file. A symbolic link at `path` is refused, not followed.
void write_file(const std::string& path, const char* data, std::size_t length);

// Removes a file (or a link, as an entry); false when it could not.
bool remove_file(const std::string& path) noexcept;

// Size in bytes of the regular file at `path`; -1 when there is none.
std::int64_t file_size(const std::string& path) noexcept;

// A whole file mapped read-only, its pages loaded up front.
class FileMap {
 public:
  // Throws os_error when the file cannot be opened or mapped.
  explicit FileMap(const std::string& path);
  ~FileMap();
  FileMap(const FileMap&) = delete;
  FileMap& operator=(const FileMap&) = delete;

  const char* data() const noexcept { return static_cast<const char*>(address_); }
  std::size_t size() const noexcept { return size_; }

 private:
  void* address_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace platform
