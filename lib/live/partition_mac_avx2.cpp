// SPDX-License-Identifier: GPL-3.0-or-later
// Built with -mavx2 -mfma; called only where the CPU has both.
#include "live/partition_mac_loops.h"

void spectrum_multiply_avx2(float* sum, const float* x, const float* h, int bins) { multiply_loop(sum, x, h, bins); }
void spectrum_multiply_add_avx2(float* sum, const float* x, const float* h, int bins)
{
    multiply_add_loop(sum, x, h, bins);
}
void spectrum_multiply_add_pair_avx2(float* sum, const float* x, const float* h, const float* y, const float* g,
                                     int bins)
{
    multiply_add_pair_loop(sum, x, h, y, g, bins);
}
void spectrum_multiply_add_quad_avx2(float* sum, const float* x, const float* h, const float* y, const float* g,
                                     const float* u, const float* v, const float* w, const float* z, int bins)
{
    multiply_add_quad_loop(sum, x, h, y, g, u, v, w, z, bins);
}
