/*
 * Ends the process by SIGKILL, so no destructor or unlock runs first.
 */
#include "platform/fault.h"

#ifdef NORBIPC_TESTING

#include <signal.h>
#include <unistd.h>

namespace platform {

std::atomic<int> armed_fault{0};

void fault_hit() noexcept {
  for (;;) {
    kill(getpid(), SIGKILL);
  }
}

}  // namespace platform

#endif
