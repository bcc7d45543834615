// The routines an engine of another transport (mirai's daemons) needs to
// carry shared data by reference where it can, and as data elsewhere:
// serialization with references allowed into a raw vector, and the
// identity of the shared memory this process sees.
#include "shared_data/shared_data_routines.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "binding/errors.h"
#include "binding/serialize.h"
#include "platform/files.h"

// `object` serialized (R's XDR format, version 3) with shared vectors as
// references to their segments. Only for a reader that can map them: one
// whose engine_shm_identity() equals this process's.
extern "C" SEXP engine_serialize_ref(SEXP object) {
  return norb::boundary([&]() -> SEXP {
    std::string bytes;
    norb::serialize_into(object, bytes, norb::kMessageWire);
    return norb::r_safe([&] {
      SEXP out = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(bytes.size()));
      if (!bytes.empty()) std::memcpy(RAW(out), bytes.data(), bytes.size());
      return out;
    });
  });
}

// The device and inode of /dev/shm as "device:inode", "" when it is not a
// directory. With the machine's boot id (read in R) it tells whether two
// processes see the same shared-memory segments: a process in another
// mount namespace with a /dev/shm of its own sees another directory.
extern "C" SEXP engine_shm_identity() {
  return norb::boundary([&]() -> SEXP {
    platform::DirectoryId id;
    std::string text;
    if (platform::directory_identity("/dev/shm", id)) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%llu:%llu", static_cast<unsigned long long>(id.device),
                    static_cast<unsigned long long>(id.inode));
      text = buf;
    }
    return norb::r_safe([&] { return Rf_mkString(text.c_str()); });
  });
}
