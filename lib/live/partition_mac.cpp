// SPDX-License-Identifier: GPL-3.0-or-later
#include "live/internal/partition_mac.h"

#include "live/partition_mac_loops.h"

void spectrum_multiply_avx2(float* sum, const float* x, const float* h, int lanes);
void spectrum_multiply_add_avx2(float* sum, const float* x, const float* h, int lanes);
void spectrum_multiply_add_pair_avx2(float* sum, const float* x, const float* h, const float* y, const float* g,
                                     int lanes);
void spectrum_multiply_add_quad_avx2(float* sum, const float* x, const float* h, const float* y, const float* g,
                                     const float* u, const float* v, const float* w, const float* z, int lanes);

namespace {

void multiply_portable(float* sum, const float* x, const float* h, int lanes) { multiply_loop(sum, x, h, lanes); }
void multiply_add_portable(float* sum, const float* x, const float* h, int lanes)
{
    multiply_add_loop(sum, x, h, lanes);
}

void multiply_add_pair_portable(float* sum, const float* x, const float* h, const float* y, const float* g, int lanes)
{
    multiply_add_pair_loop(sum, x, h, y, g, lanes);
}

void multiply_add_quad_portable(float* sum, const float* x, const float* h, const float* y, const float* g,
                                const float* u, const float* v, const float* w, const float* z, int lanes)
{
    multiply_add_quad_loop(sum, x, h, y, g, u, v, w, z, lanes);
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

void split_spectrum(float* __restrict to, const float* __restrict from, int bins, int lanes)
{
    const int whole = bins / 8 * 8;
    for (int g = 0; g < whole; g += 8) {
        float* group = to + 2 * g;
        const float* pairs = from + 2 * g;
        for (int l = 0; l < 8; ++l) {
            group[l] = pairs[2 * l];
            group[8 + l] = pairs[2 * l + 1];
        }
    }
    for (int i = whole; i < bins && i < lanes; ++i) {
        to[2 * whole + i - whole] = from[2 * i];
        to[2 * whole + 8 + i - whole] = from[2 * i + 1];
    }
}

void join_spectrum(float* __restrict to, const float* __restrict from, int bins, int lanes)
{
    const int whole = bins / 8 * 8;
    for (int g = 0; g < whole; g += 8) {
        float* pairs = to + 2 * g;
        const float* group = from + 2 * g;
        for (int l = 0; l < 8; ++l) {
            pairs[2 * l] = group[l];
            pairs[2 * l + 1] = group[8 + l];
        }
    }
    for (int i = whole; i < bins && i < lanes; ++i) {
        to[2 * i] = from[2 * whole + i - whole];
        to[2 * i + 1] = from[2 * whole + 8 + i - whole];
    }
}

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
