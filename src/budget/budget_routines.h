// The CPU budget's routines (budget.h).
#pragma once

#include "binding/r.h"

extern "C" {
// c(limit, running, tokens this process holds).
SEXP budget_read();
// Sets the limit (a whole number >= 1).
SEXP budget_set(SEXP n);
// Takes a token, waiting at most `seconds`: TRUE when taken. Looks for an
// interrupt first.
SEXP budget_take(SEXP seconds);
// Takes a token, waiting as long as it takes: TRUE when taken, FALSE as
// soon as an interrupt is pending (which the caller then raises).
SEXP budget_hold();
// Gives one token back; TRUE when this process held one.
SEXP budget_give();
}
