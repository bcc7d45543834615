#include "platform/task_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/process.h"

namespace platform {

namespace {

int task_signal() noexcept { return SIGRTMIN + 3; }

// The values the two timers' signals carry (task ids are positive).
constexpr int kDeadlineTimer = -1;
constexpr int kGraceTimer = -2;

static_assert(std::atomic<std::int64_t>::is_always_lock_free, "lock-free atomics are needed in a handler");

// The state the handler reads and writes; it may run on any thread of the
// process, so every field is atomic.
std::atomic<std::int32_t*> g_note{nullptr};
std::atomic<std::int32_t> g_current{0};   // the task that signals interrupt
std::atomic<std::int32_t> g_last{0};      // the task of the last signal
std::atomic<int> g_accepting{0};
std::atomic<int> g_cause{0};
std::atomic<std::int32_t> g_element{0};
std::atomic<std::int64_t> g_deadline{0};   // monotonic ns; 0: none
std::atomic<std::int64_t> g_grace_end{0};  // monotonic ns; 0: no grace period runs
std::atomic<std::int64_t> g_grace_ns{1000000000};

// Set by the main thread only.
pid_t g_installed_by = 0;
timer_t g_deadline_timer;
timer_t g_grace_timer;
bool g_deadline_armed = false;

void arm(timer_t timer, std::int64_t ns) noexcept {
  itimerspec spec{};
  if (ns > 0) {
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  ::timer_settime(timer, 0, &spec, nullptr);
}

void start_grace() noexcept {
  const std::int64_t grace = g_grace_ns.load();
  std::int64_t none = 0;
  if (g_grace_end.compare_exchange_strong(none, monotonic_ns() + grace)) arm(g_grace_timer, grace);
}

void end_grace() noexcept {
  if (g_grace_end.exchange(0) != 0) arm(g_grace_timer, 0);
}

void make_due() noexcept {
  ::raise(SIGINT);
  start_grace();
}

void raise_cause(int bit) noexcept {
  g_cause.fetch_or(bit);
  if (g_accepting.load() != 0) make_due();
}

// The grace period ended and the interrupt was not taken.
void give_up() noexcept {
  if ((g_cause.load() & kTaskTimedOut) != 0) {
    std::int32_t* note = g_note.load();
    if (note != nullptr) __atomic_store_n(note, g_element.load(), __ATOMIC_SEQ_CST);
  }
  // The processes the task started go with it.
  end_with_group();
}

void on_task_signal(int, siginfo_t* info, void*) {
  const int saved = errno;
  if (info->si_code == SI_TIMER) {
    const std::int64_t now = monotonic_ns();
    if (info->si_value.sival_int == kDeadlineTimer) {
      std::int64_t deadline = g_deadline.load();
      // A signal of a deadline since disarmed (or moved) finds it not due.
      if (deadline != 0 && now >= deadline && g_deadline.compare_exchange_strong(deadline, 0))
        raise_cause(kTaskTimedOut);
    } else if (info->si_value.sival_int == kGraceTimer) {
      const std::int64_t end = g_grace_end.load();
      if (end != 0 && now >= end) give_up();
    }
  } else if (info->si_code == SI_QUEUE) {
    const std::int32_t task = info->si_value.sival_int;
    if (task > 0) {
      g_last.store(task);
      if (task == g_current.load()) raise_cause(kTaskInterrupted);
    }
  }
  errno = saved;
}

bool make_timer(timer_t* timer, int value) noexcept {
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = task_signal();
  event.sigev_value.sival_int = value;
  return ::timer_create(CLOCK_MONOTONIC, &event, timer) == 0;
}

// True when the process `pid` has a handler for `sig` (its status's SigCgt
// mask).
bool catches_signal(pid_t pid, int sig) noexcept {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof buf - 1) break;
  }
  ::close(fd);
  buf[got] = '\0';
  const char* line = std::strstr(buf, "\nSigCgt:");
  if (line == nullptr) return false;
  const unsigned long long mask = std::strtoull(line + 8, nullptr, 16);
  return sig >= 1 && sig <= 64 && ((mask >> (sig - 1)) & 1ULL) != 0;
}

// Whether SIGINT has a handler here (neither the default action, which
// ends the process, nor ignored).
bool interrupt_handled() noexcept {
  struct sigaction current;
  if (::sigaction(SIGINT, nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) != 0) return current.sa_sigaction != nullptr;
  return current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
}

bool same_process(pid_t pid, std::uint64_t start) noexcept {
  return start != 0 && process_alive(pid, start) && catches_signal(pid, task_signal());
}

}  // namespace

bool send_task_signal(pid_t pid, std::uint64_t start, std::int32_t task) noexcept {
  if (pid <= 0 || task <= 0) return false;
  const int sig = task_signal();
#ifdef SYS_pidfd_open
  // A process file descriptor stays with the process it was opened for: the
  // check of its start time made after the open holds until the signal is
  // sent.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    bool sent = false;
    if (same_process(pid, start)) {
      siginfo_t info;
      std::memset(&info, 0, sizeof info);
      info.si_signo = sig;
      info.si_code = SI_QUEUE;
      info.si_pid = ::getpid();
      info.si_uid = ::getuid();
      info.si_value.sival_int = task;
      sent = ::syscall(SYS_pidfd_send_signal, fd, sig, &info, 0) == 0;
    }
    ::close(fd);
    return sent;
  }
  if (errno != ENOSYS) return false;
#endif
  if (!same_process(pid, start)) return false;
  sigval value;
  value.sival_int = task;
  return ::sigqueue(pid, sig, value) == 0;
}

void raise_interrupt() noexcept { ::raise(SIGINT); }

bool install_task_signals() noexcept {
  if (!interrupt_handled()) return false;
  if (g_installed_by == ::getpid()) return true;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = &on_task_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  if (!make_timer(&g_deadline_timer, kDeadlineTimer)) return false;
  if (!make_timer(&g_grace_timer, kGraceTimer)) {
    ::timer_delete(g_deadline_timer);
    return false;
  }
  if (::sigaction(task_signal(), &action, nullptr) != 0) {
    ::timer_delete(g_deadline_timer);
    ::timer_delete(g_grace_timer);
    return false;
  }
  // A handler inherited as blocked would never run.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, task_signal());
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  g_installed_by = ::getpid();
  return true;
}

void set_task_grace(double seconds) noexcept {
  if (!(seconds > 0)) return;
  if (seconds > 1e6) seconds = 1e6;
  g_grace_ns.store(static_cast<std::int64_t>(seconds * 1e9));
}

void task_begin(std::int32_t task, std::int32_t* note) noexcept {
  g_accepting.store(0);
  g_cause.store(0);
  g_element.store(0);
  g_note.store(note);
  g_current.store(task);
  // A signal for it that came before it was current.
  if (g_last.load() == task) g_cause.fetch_or(kTaskInterrupted);
}

void task_accept() noexcept {
  g_accepting.store(1);
  if (g_cause.load() != 0) make_due();
}

void task_deadline(double seconds, std::int32_t element) noexcept {
  if (g_installed_by != ::getpid()) return;
  if (seconds > 0) {
    const std::int64_t ns = seconds > 1e9 ? static_cast<std::int64_t>(1e18)
                                          : static_cast<std::int64_t>(seconds * 1e9) + 1;
    g_element.store(element);
    g_deadline.store(monotonic_ns() + ns);
    arm(g_deadline_timer, ns);
    g_deadline_armed = true;
    return;
  }
  g_deadline.store(0);
  if (g_deadline_armed) {
    arm(g_deadline_timer, 0);
    g_deadline_armed = false;
  }
  // The element ended before R took its time-out.
  int timed_out = kTaskTimedOut;
  if (g_cause.compare_exchange_strong(timed_out, 0)) end_grace();
}

int task_interrupt_cause(bool take) noexcept {
  if (!take) return g_cause.load();
  const int cause = g_cause.exchange(0);
  end_grace();
  return cause;
}

void task_end() noexcept {
  g_accepting.store(0);
  g_current.store(0);
  if (g_installed_by == ::getpid()) {
    task_deadline(0, 0);
    end_grace();
  }
  g_cause.store(0);
  g_note.store(nullptr);
}

}  // namespace platform
