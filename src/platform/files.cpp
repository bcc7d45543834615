#include "platform/files.h"

#include <cerrno>
#include <climits>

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

// A spill file's name: the slot id written with at least eight digits.
bool is_spill_name(const char* name) noexcept {
  std::size_t n = 0;
  for (; name[n] != '\0'; ++n) {
    if (name[n] < '0' || name[n] > '9') return false;
  }
  return n >= 8;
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

bool remove_directory(const std::string& path) noexcept { return rmdir(path.c_str()) == 0; }

void clear_directory(const std::string& dir) noexcept {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) clear_open_directory(fd);
}

void remove_spill_files(const std::string& dir) noexcept {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  const int at = dirfd(d);
  while (dirent* entry = readdir(d)) {
    if (!is_spill_name(entry->d_name)) continue;
    // unlinkat without AT_REMOVEDIR refuses a directory; a link goes as an
    // entry.
    unlinkat(at, entry->d_name, 0);
  }
  closedir(d);
}

void write_file(const std::string& path, const char* data, std::size_t length) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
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
  if (err != 0) {
    unlink(path.c_str());
    throw os_error(err, "cannot write spill file " + path + ": " + std::strerror(err));
  }
}

bool remove_file(const std::string& path) noexcept { return unlink(path.c_str()) == 0; }

std::int64_t file_size(const std::string& path) noexcept {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

FileMap::FileMap(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    throw os_error(err, "cannot open spill file " + path + ": " + std::strerror(err));
  }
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
