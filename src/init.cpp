// Library entry points and the routine table.
//
// Each subject lists its routines in <subject>/<subject>_table.inc, rows of
// ROUTINE(R name, routine, number of arguments); their declarations are in
// <subject>/<subject>_routines.h.
#include "binding/r.h"
#include "binding/binding_routines.h"
#include "budget/budget_routines.h"
#include "heap/heap_routines.h"
#include "ipc/ipc_routines.h"
#include "pool/pool_routines.h"
#include "pool/call_routines.h"
#include "pool/node_inbox_routines.h"
#include "pool/ownership.h"
#include "pool/sessions_routines.h"
#include "queue/queue_routines.h"
#include "seeds/seeds_routines.h"
#include "shared_data/shared_data_routines.h"

#define ROUTINE(rname, fn, nargs) {rname, reinterpret_cast<DL_FUNC>(&fn), nargs},

static const R_CallMethodDef callMethods[] = {
#include "queue/queue_table.inc"
#include "ipc/ipc_table.inc"
#include "binding/binding_table.inc"
#include "pool/pool_table.inc"
#include "pool/node_inbox_table.inc"
#include "pool/sessions_table.inc"
#include "pool/ownership_table.inc"
#include "shared_data/shared_data_table.inc"
#include "heap/heap_table.inc"
#include "budget/budget_table.inc"
#include "seeds/seeds_table.inc"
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
