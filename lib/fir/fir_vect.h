// SPDX-License-Identifier: GPL-3.0-or-later
// Direct-form FIR engine. The contract is in fir.h; this library is the one
// to link where the output must not depend on how a signal is cut into
// blocks (it is bit-identical for any blocking and on every CPU).
//
// Memory per filter: the kernel, one history line of (tap count rounded up
// to even) + 8192 doubles, and scratch of eight times that for the vector
// sums (about 2.7 MB for 32768 taps).
// Speed: the instruction set (AVX-512, AVX2 or SSE2) is chosen once, at
// start-up, from what the CPU supports.
#ifndef ROOMTOOLS_FIR_VECT_H
#define ROOMTOOLS_FIR_VECT_H

#include "fir/fir.h"

#endif
