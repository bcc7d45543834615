// Library entry points and the routine table.
//
// Each subsystem lists its routines in a table file of ROUTINE(R name,
// routine, number of arguments) rows; the declarations come from the
// subsystem's routines header.
#include "binding/r.h"
#include "ipc/routines.h"
#include "pool/routines.h"
#include "queue_routines/routines.h"
#include "binding/routines.h"
#include "ipc/timed_routines.h"
#include "queue_routines/timed_routines.h"
#include "shared_data/routines.h"
#include "heap/routines.h"

#define ROUTINE(rname, fn, nargs) {rname, reinterpret_cast<DL_FUNC>(&fn), nargs},

static const R_CallMethodDef callMethods[] = {
#include "queue_routines/table.inc"
#include "ipc/table.inc"
#include "ipc/timed_table.inc"
#include "queue_routines/timed_table.inc"
#include "binding/table.inc"
#include "pool/table.inc"
#include "shared_data/table.inc"
#include "heap/table.inc"
    {nullptr, nullptr, 0}};

#undef ROUTINE

extern "C" {

attribute_visible void R_init_norbIPC(DllInfo* info) {
  // The only call: lookup of the routines by symbol name stays on beside
  // the table, so callers also reach them under their own names.
  R_registerRoutines(info, nullptr, callMethods, nullptr, nullptr);
}

attribute_visible void R_unload_norbIPC(DllInfo*) {}

}  // extern "C"
