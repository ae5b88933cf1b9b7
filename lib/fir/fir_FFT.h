// SPDX-License-Identifier: GPL-3.0-or-later
// FFT overlap-add FIR engine. The contract is in fir.h; this library is the
// one to link for long kernels, whose cost per block it keeps at two real
// transforms of M = 2N points whatever the kernel length.
//
// Capacity N = max(256, smallest power of two >= ntap): at most N kernel
// coefficients and at most N samples per fir_process call; a longer block
// prints "FIR LIB: Fatal error: the number of data must be smaller than or
// equal to the number of taps!!" and exits 255. fir_set_kernel always
// replaces the whole kernel (missing coefficients become 0).
// Memory: about 5 N doubles per filter. The transform plans are made in
// fir_create and fir_copy (serialised across threads), never in fir_process.
#ifndef ROOMTOOLS_FIR_FFT_H
#define ROOMTOOLS_FIR_FFT_H

#include "fir/fir.h"

// The capacity N that fir_create(ntap, ...) gives.
int fir_capacity(int ntap);

#endif
