// The .Call routines about handles of every kind.
#pragma once

#include "binding/r.h"

extern "C" {

// TRUE when `handle` (a handle of any kind) has been released or consumed.
SEXP norb_handle_released(SEXP handle);

// Takes a pending interrupt (R's jump out of the call); NULL otherwise.
SEXP norb_check_interrupt();

// Removes the payload segments of the queue named `queue` (serialize.h);
// gives how many went.
SEXP norb_payloads_remove(SEXP queue);

}  // extern "C"
