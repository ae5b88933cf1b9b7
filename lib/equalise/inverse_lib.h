// SPDX-License-Identifier: GPL-3.0-or-later
// The failure that the inverse-filter modules (inverse, inverse_power,
// removespike) share: their work buffers could not be had. They print it
// under one prefix, "Inverse Lib", and end with their status 1.
#ifndef ROOMTOOLS_INVERSE_LIB_H
#define ROOMTOOLS_INVERSE_LIB_H

#include "base/fail.h"

[[noreturn]] inline void inverse_lib_out_of_memory()
{
    fail_exit(FAIL_STATUS_PROGRAM, "%s", "Inverse Lib: Can not allocate work buffers for FFT.\n");
}

#endif
