// SPDX-License-Identifier: GPL-3.0-or-later
#include "live/internal/partition_mac.h"

#include "live/partition_mac_loops.h"

void spectrum_multiply_avx2(float* sum, const float* x, const float* h, int bins);
void spectrum_multiply_add_avx2(float* sum, const float* x, const float* h, int bins);
void spectrum_multiply_add_pair_avx2(float* sum, const float* x, const float* h, const float* y, const float* g,
                                     int bins);
void spectrum_multiply_add_quad_avx2(float* sum, const float* x, const float* h, const float* y, const float* g,
                                     const float* u, const float* v, const float* w, const float* z, int bins);

namespace {

void multiply_portable(float* sum, const float* x, const float* h, int bins) { multiply_loop(sum, x, h, bins); }
void multiply_add_portable(float* sum, const float* x, const float* h, int bins)
{
    multiply_add_loop(sum, x, h, bins);
}

void multiply_add_pair_portable(float* sum, const float* x, const float* h, const float* y, const float* g, int bins)
{
    multiply_add_pair_loop(sum, x, h, y, g, bins);
}

void multiply_add_quad_portable(float* sum, const float* x, const float* h, const float* y, const float* g,
                                const float* u, const float* v, const float* w, const float* z, int bins)
{
    multiply_add_quad_loop(sum, x, h, y, g, u, v, w, z, bins);
}

bool avx2_runs()
{
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

}  // namespace

const spectrum_path& spectrum_path_portable()
{
    static const spectrum_path path{"portable", multiply_portable, multiply_add_portable,
                                        multiply_add_pair_portable, multiply_add_quad_portable, true};
    return path;
}

const spectrum_path& spectrum_path_best()
{
#if defined(__x86_64__)
    static const spectrum_path avx2{"avx2", spectrum_multiply_avx2, spectrum_multiply_add_avx2,
                                          spectrum_multiply_add_pair_avx2, spectrum_multiply_add_quad_avx2, avx2_runs()};
    if (avx2.supported)
        return avx2;
#endif
    return spectrum_path_portable();
}
