// Serialization of shared vectors as references, for norbIPC's own
// transports only.
//
// A shared vector serializes as a reference to its segment (a few hundred
// bytes) only inside `serialize_by_reference`; everywhere else (base
// serialize(), saveRDS(), save(), other packages) it serializes as the
// ordinary vector it equals, so that what is stored reads back anywhere and
// at any time. The transports that call it (the pool's task, result and
// environment payloads, object messages) carry the bytes to processes of
// this machine, which can map the segment while its creator holds it.
#pragma once

#include "binding/r.h"

namespace shared_data {

// R_Serialize(object, stream) with references allowed. The permission is a
// depth count of this process, raised for the call and lowered on every way
// out, an R error included (R_UnwindProtect; the error then goes on). May
// raise an R error like R_Serialize: call it where no C++ object with a
// destructor is alive, or through r_safe.
void serialize_by_reference(SEXP object, R_outpstream_t stream);

}  // namespace shared_data
