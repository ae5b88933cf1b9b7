// SPDX-License-Identifier: GPL-3.0-or-later
// fir_dot for AVX2: four outputs per register. Built with -mavx2.
#include "fir/fir_vect_simd.h"

namespace {
typedef double vec4 __attribute__((vector_size(32)));
}

void fir_dot_avx2(const double* h, int ntap, const double* x, int count, double* out, double* work)
{
    dot_realigned<vec4, 6>(h, ntap, x, count, out, work);
}
