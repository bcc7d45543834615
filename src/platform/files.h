// Directories and files of the task queue's spill area.
//
// Nothing here follows a symbolic link below the directory it is given:
// spill files are never opened through a link, and emptying a directory
// removes a link as an entry and leaves what it points to alone. Everything
// created is owner-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/os_error.h"

namespace platform {

// `path` itself when it is absolute, else the current directory joined with
// it (unchanged when the current directory cannot be read).
std::string absolute_path(const std::string& path);

// Makes the last component of `path` as a directory (mode 0700) unless a
// directory is already there. True when this call created it.
bool make_directory(const std::string& path) noexcept;

// True when `path` leads (through links, too) to a directory.
bool is_directory(const std::string& path) noexcept;

// Removes an empty directory; false when it could not.
bool remove_directory(const std::string& path) noexcept;

// The suffix of a spill file while it is being written.
constexpr const char* kPartialSuffix = ".part";

// Device and inode of a directory.
struct DirectoryId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The identity of the directory at `path` (not through a link); false when
// there is no directory there.
bool directory_identity(const std::string& path, DirectoryId& id) noexcept;

// Deletes every file of the directory tree under `dir`, keeping the
// directories (and `dir` itself), provided `dir` is still the directory
// `expected` (a link, or another directory put in its place, is left
// alone). Failures are ignored.
void clear_directory(const std::string& dir, const DirectoryId& expected) noexcept;

// Deletes the spill files directly in `dir` that `is_ours` accepts, among
// the entries other than directories whose names are eight or more decimal
// digits (with or without kPartialSuffix). Failures are ignored.
void remove_spill_files(const std::string& dir,
                        const std::function<bool(const char*)>& is_ours) noexcept;

// Writes `length` bytes (null `data` gives zero bytes) to a new file
// `partial` (mode 0600; whatever had that name is removed first, and the
// file is created exclusively) and renames it to `path`. Every write is
// checked: a full disk or a refused write throws os_error and removes the
// partly written file. Links at either name are replaced, never followed.
void replace_file(const std::string& path, const std::string& partial, const char* data,
                  std::size_t length);

// Opens a spill file for reading: a regular file owned by this user and
// owner-only (mode & 077 == 0), not through a link. Throws os_error; the
// caller closes the descriptor.
int open_own_file(const std::string& path);

// Removes a file (or a link, as an entry); false when it could not.
bool remove_file(const std::string& path) noexcept;

// Size in bytes of the regular file at `path`; -1 when there is none (or it
// belongs to another user, or is open to others).
std::int64_t file_size(const std::string& path) noexcept;

// A whole file mapped read-only, its pages loaded up front.
class FileMap {
 public:
  // Throws os_error when the file cannot be opened (see open_own_file) or
  // mapped.
  explicit FileMap(const std::string& path);
  // Maps the file open at `fd` and closes `fd`, also on failure.
  FileMap(int fd, const std::string& path);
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
