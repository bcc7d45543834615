// The one place that pulls in R's C API; every binding source includes this
// instead of R's headers, so R's short macro names stay out of C++ code.
#pragma once

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
