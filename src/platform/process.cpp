#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/os_error.h"

extern char** environ;

namespace platform {

namespace {

// Reads /proc/PID/stat: the state letter and the start time (field 22).
bool read_stat(pid_t pid, char& state, std::uint64_t& start) noexcept {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The command name (field 2) is in parentheses and may hold spaces or
  // parentheses itself: the fields after it start behind the last ')'.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr || p[1] != ' ') return false;
  p += 2;
  state = *p;
  // Field 3 is the state; the start time is field 22, 19 fields further.
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (p == nullptr) return false;
    ++p;
  }
  start = std::strtoull(p, nullptr, 10);
  return true;
}

}  // namespace

std::uint64_t process_start_time(pid_t pid) noexcept {
  char state = 0;
  std::uint64_t start = 0;
  return read_stat(pid, state, start) ? start : 0;
}

pid_t self_pid() noexcept { return ::getpid(); }

std::uint64_t self_start_time() noexcept {
  // Not cached: a forked child is a new process with a start time of its own.
  return process_start_time(::getpid());
}

namespace {

ProcessIdentity known_self{0, 0};

void forget_self() noexcept { known_self = ProcessIdentity{0, 0}; }

// A child made by any fork of this process (R's parallel, the pool's own)
// reads its own identity.
const int forget_in_children = ::pthread_atfork(nullptr, nullptr, forget_self);

}  // namespace

ProcessIdentity this_process() noexcept {
  (void)forget_in_children;
  const pid_t now = ::getpid();
  if (known_self.pid != now || known_self.start == 0) known_self = ProcessIdentity{now, process_start_time(now)};
  return known_self;
}

bool process_alive(pid_t pid, std::uint64_t start) noexcept {
  if (pid <= 0) return false;
  char state = 0;
  std::uint64_t actual = 0;
  if (!read_stat(pid, state, actual)) {
    // No /proc entry to read: fall back on the signal check.
    return ::kill(pid, 0) == 0 || errno == EPERM;
  }
  if (state == 'Z' || state == 'X') return false;
  return start == 0 || actual == start;
}

std::string user_name(std::uint32_t uid) {
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_name == nullptr)
    return std::string();
  return found->pw_name;
}

const char* environment_value(const char* name) noexcept { return std::getenv(name); }

pid_t parent_pid() noexcept { return ::getppid(); }

pid_t fork_process() {
  const pid_t pid = ::fork();
  if (pid < 0) throw os_error(errno);
  return pid;
}

void kill_with_group(pid_t leader) noexcept {
  if (leader <= 1) return;
  ::kill(-leader, SIGKILL);
  ::kill(leader, SIGKILL);
}

void end_with_group() noexcept {
  // kill(0, ...) signals the caller's group, the caller included.
  if (::getpgrp() == ::getpid()) ::kill(0, SIGKILL);
  end_now();
}

void end_now() noexcept {
  // A signal a process sends itself is delivered before kill() returns.
  for (;;) {
    ::kill(::getpid(), SIGKILL);
    ::pause();
  }
}

namespace {

// Descriptors of a process started from this one, beside its standard
// ones: the fds 3 and above of this process are closed in it.
void close_others(posix_spawn_file_actions_t& actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  if (::posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0) return;
#endif
  // Without closefrom: the descriptors open now, as /proc lists them (a
  // close of one that is closed by the time of the start is no failure).
  std::vector<int> open_fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
      const int fd = std::atoi(e->d_name);
      if (fd >= 3 && fd != own) open_fds.push_back(fd);
    }
    ::closedir(dir);
  }
  for (const int fd : open_fds) ::posix_spawn_file_actions_addclose(&actions, fd);
}

// The file actions and attributes of a start, released whatever way it ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    if (const int rc = ::posix_spawn_file_actions_init(&actions)) throw os_error(rc);
    if (const int rc = ::posix_spawnattr_init(&attributes)) {
      ::posix_spawn_file_actions_destroy(&actions);
      throw os_error(rc);
    }
  }
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void check(int rc) {
  if (rc != 0) throw os_error(rc);
}

}  // namespace

pid_t spawn_process(const std::string& path, const std::vector<std::string>& args,
                    const std::vector<std::string>& overrides, const std::string& output) {
  // The environment: this process's variables, those named in `overrides`
  // replaced.
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    const std::size_t n = eq == nullptr ? std::strlen(*e) : static_cast<std::size_t>(eq - *e) + 1;
    bool replaced = false;
    for (const std::string& o : overrides) {
      if (o.size() >= n && o.compare(0, n, *e, n) == 0) replaced = true;
    }
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  std::vector<char*> envp;
  for (std::string& v : env) envp.push_back(&v[0]);
  envp.push_back(nullptr);
  std::vector<std::string> argv_store(args);
  std::vector<char*> argv;
  for (std::string& a : argv_store) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  SpawnSetup setup;
  check(::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0));
  check(::posix_spawn_file_actions_addopen(&setup.actions, 1,
                                           output.empty() ? "/dev/null" : output.c_str(),
                                           O_WRONLY | O_CREAT | O_APPEND, 0666));
  check(::posix_spawn_file_actions_adddup2(&setup.actions, 1, 2));
  close_others(setup.actions);
  sigset_t none;
  sigemptyset(&none);
  check(::posix_spawnattr_setsigmask(&setup.attributes, &none));
  check(::posix_spawnattr_setpgroup(&setup.attributes, 0));
  check(::posix_spawnattr_setflags(&setup.attributes,
                                   POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK));
  pid_t pid = 0;
  check(::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(),
                      envp.data()));
  return pid;
}

void die_with_parent() noexcept { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }

void lead_own_process_group() noexcept {
  if (::getpgrp() != ::getpid()) ::setpgid(0, 0);
}

void silence_stdio() noexcept {
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    if (null_fd > 2) ::close(null_fd);
  }
}

void default_ending_signals() noexcept {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (const int sig : {SIGSEGV, SIGBUS, SIGILL, SIGUSR1, SIGUSR2}) ::sigaction(sig, &action, nullptr);
}

bool child_ended(pid_t pid, std::uint64_t start) noexcept {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return true;
  if (r < 0) return !process_alive(pid, start);
  return false;
}

int usable_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n < 1) n = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  return n < 1 ? 1 : n;
}

}  // namespace platform
