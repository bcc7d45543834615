// Library entry points and the routine table.
//
// Each subsystem lists its routines in a table file of ROUTINE(R name,
// routine, number of arguments) rows; the declarations come from the
// subsystem's routines header.
#include "binding/r.h"
#include "ipc/routines.h"
#include "pool/routines.h"
#include "queue_routines/routines.h"

#define ROUTINE(rname, fn, nargs) {rname, reinterpret_cast<DL_FUNC>(&fn), nargs},

static const R_CallMethodDef callMethods[] = {
#include "queue_routines/table.inc"
#include "ipc/table.inc"
#include "pool/table.inc"
    {nullptr, nullptr, 0}};

#undef ROUTINE

extern "C" {

attribute_visible void R_init_norbIPC(DllInfo* info) {
  R_registerRoutines(info, nullptr, callMethods, nullptr, nullptr);
}

attribute_visible void R_unload_norbIPC(DllInfo*) {}

}  // extern "C"
