#include "platform/named_semaphore.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/shm.h"

namespace platform {

static_assert(SEM_VALUE_MAX >= NamedSemaphore::kMaxCount, "semaphores must count to 2^31 - 1");
static_assert(SEM_VALUE_MAX == kSemaphoreValueMax, "the system's largest semaphore count");

namespace {

// How long a wait polls the count before it blocks. A count posted by a
// process running on another core is then taken within a fraction of a
// microsecond instead of after a scheduler wake-up.
constexpr std::int64_t kSpinNanoseconds = 50000;

std::string os_name(const std::string& name) { return "/" + name; }

}  // namespace

bool foreign_semaphore_file(const std::string& name) {
  Fd fd(shm_open(("/sem." + name).c_str(), O_RDONLY, 0));
  if (!fd.valid()) return false;
  struct stat st;
  return fstat(fd.get(), &st) == 0 && static_cast<std::size_t>(st.st_size) != sizeof(sem_t);
}

std::unique_ptr<NamedSemaphore> NamedSemaphore::create(const std::string& name,
                                                       unsigned int initial) {
  sem_t* sem = sem_open(os_name(name).c_str(), O_CREAT | O_EXCL, 0600, initial);
  if (sem == SEM_FAILED) throw os_error(errno);
  try {
    return std::unique_ptr<NamedSemaphore>(new NamedSemaphore(sem, false));
  } catch (...) {
    sem_close(sem);
    throw;
  }
}

std::unique_ptr<NamedSemaphore> NamedSemaphore::open(const std::string& name) {
  // A named semaphore is a sem_t in the file "sem." + name; sem_open would
  // map whatever file has that name. The file is opened, checked and mapped
  // here instead, so that the semaphore used is the one checked.
  const Fd fd = shm_open_private("sem." + name);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) throw os_error(errno);
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != sizeof(sem_t)) {
    throw os_error(EINVAL, "an object of another kind has this name");
  }
  void* base = mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) throw os_error(errno);
  try {
    return std::unique_ptr<NamedSemaphore>(new NamedSemaphore(static_cast<sem_t*>(base), true));
  } catch (...) {
    munmap(base, sizeof(sem_t));
    throw;
  }
}

bool NamedSemaphore::remove(const std::string& name) noexcept {
  return sem_unlink(os_name(name).c_str()) == 0;
}

NamedSemaphore::~NamedSemaphore() {
  if (mapped_) {
    munmap(sem_, sizeof(sem_t));
  } else {
    sem_close(sem_);
  }
}

void NamedSemaphore::wait() {
  if (spin_for_count()) return;
  while (sem_wait(sem_) != 0) {
    if (errno != EINTR) throw os_error(errno);
  }
}

bool NamedSemaphore::spin_for_count() noexcept {
  const std::int64_t deadline = monotonic_ns() + kSpinNanoseconds;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      int value = 0;
      if (sem_getvalue(sem_, &value) == 0 && value > 0 && sem_trywait(sem_) == 0) return true;
      cpu_relax();
    }
    if (monotonic_ns() > deadline) return false;
  }
}

bool NamedSemaphore::wait_for(double seconds) {
  if (!(seconds > 0)) return try_wait();
  if (spin_for_count()) return true;
  // The deadline is on the monotonic clock, so a change of the wall clock
  // neither stretches nor cuts the wait.
  const double capped = seconds > 1e9 ? 1e9 : seconds;
  const std::int64_t deadline = monotonic_ns() + static_cast<std::int64_t>(capped * 1e9);
  timespec ts;
  ts.tv_sec = static_cast<time_t>(deadline / 1000000000);
  ts.tv_nsec = static_cast<long>(deadline % 1000000000);
  while (sem_clockwait(sem_, CLOCK_MONOTONIC, &ts) != 0) {
    if (errno == ETIMEDOUT) return false;
    if (errno != EINTR) throw os_error(errno);
  }
  return true;
}

bool NamedSemaphore::try_wait() {
  while (sem_trywait(sem_) != 0) {
    if (errno == EAGAIN) return false;
    if (errno != EINTR) throw os_error(errno);
  }
  return true;
}

void NamedSemaphore::post() {
  if (sem_post(sem_) != 0) throw os_error(errno);
}

}  // namespace platform
