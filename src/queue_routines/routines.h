// The .Call routines of this subsystem, exported under their own names.
#pragma once

#include "binding/r.h"

extern "C" {
}
