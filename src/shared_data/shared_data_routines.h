// The .Call routines of shared data and the registration of its ALTREP
// classes.
#pragma once

#include "binding/r.h"

extern "C" {
SEXP share_create(SEXP vectors);
SEXP share_info(SEXP x);
SEXP share_remove(SEXP name);
SEXP share_remove_stale();
SEXP share_reserve(SEXP bytes);
SEXP share_collect_released(SEXP fresh);
SEXP share_register();
SEXP engine_serialize_ref(SEXP object);
SEXP engine_shm_identity();
}

