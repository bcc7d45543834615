// Names for named objects that no other process uses and nobody can guess
// ahead (unique_name() builds them from these).
#pragma once

#include <string>

namespace ipc {

// The random part of a name: 16 hexadecimal digits (64 bits from the
// system, never from R's generator). Throws platform::os_error.
std::string name_token();

// True when `name` is free: claimed with an exclusive create, and no object
// of any kind has it (see platform::shm_name_free). Throws
// platform::os_error.
bool name_free(const std::string& name);

}  // namespace ipc
