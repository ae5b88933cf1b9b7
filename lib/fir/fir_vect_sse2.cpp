// SPDX-License-Identifier: GPL-3.0-or-later
// fir_dot for SSE2, the x86-64 baseline: two outputs per register.
#include "fir/fir_vect_simd.h"

namespace {
typedef double vec2 __attribute__((vector_size(16)));
}

void fir_dot_sse2(const double* h, int ntap, const double* x, int count, double* out, double* work)
{
    dot_realigned<vec2, 6>(h, ntap, x, count, out, work);
}
