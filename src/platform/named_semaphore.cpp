#include "platform/named_semaphore.h"

#include <cerrno>
#include <climits>

#include <fcntl.h>

namespace platform {

static_assert(SEM_VALUE_MAX >= NamedSemaphore::kMaxCount, "semaphores must count to 2^31 - 1");

namespace {

std::string os_name(const std::string& name) { return "/" + name; }

}  // namespace

std::unique_ptr<NamedSemaphore> NamedSemaphore::create(const std::string& name) {
  sem_t* sem = sem_open(os_name(name).c_str(), O_CREAT | O_EXCL, 0600, 0u);
  if (sem == SEM_FAILED) throw os_error(errno);
  return std::unique_ptr<NamedSemaphore>(new NamedSemaphore(sem));
}

std::unique_ptr<NamedSemaphore> NamedSemaphore::open(const std::string& name) {
  sem_t* sem = sem_open(os_name(name).c_str(), 0);
  if (sem == SEM_FAILED) throw os_error(errno);
  return std::unique_ptr<NamedSemaphore>(new NamedSemaphore(sem));
}

bool NamedSemaphore::remove(const std::string& name) noexcept {
  return sem_unlink(os_name(name).c_str()) == 0;
}

NamedSemaphore::~NamedSemaphore() { sem_close(sem_); }

void NamedSemaphore::wait() {
  while (sem_wait(sem_) != 0) {
    if (errno != EINTR) throw os_error(errno);
  }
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
