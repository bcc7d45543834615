// Routines of the names unique_name() gives.
#include "ipc/routine_helpers.h"
#include "ipc/ipc_routines.h"

#include <string>

#include "ipc/names.h"

namespace {

const char* const kName = "The name must be a string.";

}  // namespace

extern "C" {

SEXP ipc_name_token() {
  return norb::boundary([&]() -> SEXP {
    const std::string token =
        norb::native({"Could not draw the random part of a name: %s\n"}, [] { return ipc::name_token(); });
    // Rf_mkString can leave by a long jump when allocation fails, which would skip the destructor
    // of `token`; hence r_safe.
    return norb::r_safe([&] { return Rf_mkString(token.c_str()); });
  });
}

SEXP ipc_name_claim(SEXP name) {
  return norb::boundary([&]() -> SEXP {
    const char* n = norb::string_arg(name, kName);
    // A name already taken gives FALSE; only a failure of the check itself raises the text.
    return ipc::logical(norb::native({"Could not claim the name \"%s\": %s\n", n},
                                     [&] { return ipc::name_free(n); }));
  });
}

}  // extern "C"
