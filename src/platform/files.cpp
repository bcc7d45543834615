#include "platform/files.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

bool is_dot_entry(const char* name) noexcept {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// A spill file's name: the slot id written with at least eight digits,
// possibly followed by the suffix of a file still being written.
bool is_spill_name(const char* name) noexcept {
  std::size_t n = 0;
  for (; name[n] >= '0' && name[n] <= '9'; ++n) {
  }
  if (n < 8) return false;
  return name[n] == '\0' || std::strcmp(name + n, kPartialSuffix) == 0;
}

// Empties the directory open at `fd` and closes it.
void clear_open_directory(int fd) noexcept {
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  const int at = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (is_dot_entry(name)) continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      // O_NOFOLLOW: a link that replaced the directory in the meantime is
      // not entered.
      const int sub = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) clear_open_directory(sub);
    } else {
      unlinkat(at, name, 0);
    }
  }
  closedir(dir);
}

}  // namespace

std::string absolute_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

bool make_directory(const std::string& path) noexcept {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  return mkdir(path.c_str(), 0700) == 0;
}

bool is_directory(const std::string& path) noexcept {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool remove_directory(const std::string& path) noexcept { return rmdir(path.c_str()) == 0; }

bool directory_identity(const std::string& path, DirectoryId& id) noexcept {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

void clear_directory(const std::string& dir, const DirectoryId& expected) noexcept {
  // Not through a link, and only the very directory that was made: one put
  // in its place is left alone.
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != expected.device ||
      static_cast<std::uint64_t>(st.st_ino) != expected.inode) {
    close(fd);
    return;
  }
  clear_open_directory(fd);
}

void remove_spill_files(const std::string& dir,
                        const std::function<bool(const char*)>& is_ours) noexcept {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  const int at = dirfd(d);
  while (dirent* entry = readdir(d)) {
    if (!is_spill_name(entry->d_name) || !is_ours(entry->d_name)) continue;
    // unlinkat without AT_REMOVEDIR refuses a directory; a link goes as an
    // entry.
    unlinkat(at, entry->d_name, 0);
  }
  closedir(d);
}

void replace_file(const std::string& path, const std::string& partial, const char* data,
                  std::size_t length) {
  // Whatever is under the temporary name (a file or link planted there, a
  // leftover of a crash) goes first, and the file is made new (O_EXCL): no
  // write ever lands in a file this call did not create.
  unlink(partial.c_str());
  const int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    throw os_error(err, "cannot create spill file " + path + ": " + std::strerror(err));
  }
  int err = 0;
  if (data == nullptr) {
    if (ftruncate(fd, static_cast<off_t>(length)) != 0) err = errno;
  } else {
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = write(fd, data + done, length - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (n == 0) {
        err = ENOSPC;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  if (close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  // The rename replaces the name only: a process that has the old file
  // mapped keeps its pages.
  if (err == 0 && rename(partial.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(partial.c_str());
    throw os_error(err, "cannot write spill file " + path + ": " + std::strerror(err));
  }
}

bool remove_file(const std::string& path) noexcept { return unlink(path.c_str()) == 0; }

std::int64_t file_size(const std::string& path) noexcept {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    return -1;
  }
  return static_cast<std::int64_t>(st.st_size);
}

int open_own_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    throw os_error(err, "cannot open spill file " + path + ": " + std::strerror(err));
  }
  struct stat st;
  int err = 0;
  const char* why = nullptr;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
    why = "not a regular file";
  } else if (st.st_uid != geteuid()) {
    // Someone else put it there: its bytes are not a payload of ours.
    err = EACCES;
    why = "the file is owned by another user";
  } else if ((st.st_mode & 077) != 0) {
    // Spill files are made owner-only: others may have written this one.
    err = EACCES;
    why = "the file is open to other users";
  }
  if (err != 0) {
    close(fd);
    throw os_error(err, "cannot open spill file " + path + ": " + (why ? why : std::strerror(err)));
  }
  return fd;
}

FileMap::FileMap(const std::string& path) : FileMap(open_own_file(path), path) {}

FileMap::FileMap(int fd, const std::string& path) {
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else if (st.st_size > 0) {
    void* address = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ,
                         MAP_SHARED | MAP_POPULATE, fd, 0);
    if (address == MAP_FAILED) {
      err = errno;
    } else {
      address_ = address;
      size_ = static_cast<std::size_t>(st.st_size);
    }
  }
  close(fd);
  if (err != 0) throw os_error(err, "cannot map spill file " + path + ": " + std::strerror(err));
}

FileMap::~FileMap() {
  if (address_ != nullptr) munmap(address_, size_);
}

}  // namespace platform
