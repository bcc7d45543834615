#include "ipc/names.h"

#include "platform/random.h"
#include "platform/shm.h"

namespace ipc {

std::string name_token() { return platform::random_hex(8); }

bool name_free(const std::string& name) {
  // The system's name: leading slashes do not count.
  std::size_t i = 0;
  while (i < name.size() && name[i] == '/') ++i;
  return platform::shm_name_free(name.substr(i));
}

}  // namespace ipc
