// SPDX-License-Identifier: GPL-3.0-or-later
// fir_dot for AVX-512: eight outputs per register. Built with -mavx512f.
#include "fir/fir_vect_simd.h"

namespace {
typedef double vec8 __attribute__((vector_size(64)));
}

void fir_dot_avx512(const double* h, int ntap, const double* x, int count, double* out, double* work)
{
    dot_realigned<vec8, 8>(h, ntap, x, count, out, work);
}
