// SPDX-License-Identifier: GPL-3.0-or-later
// Built with -mavx2 -mfma; called only where the CPU has both.
//
// The multiply-adds of several partitions sum, for four bins at a time, the
// products x * re(h) and x * im(h) in two registers with plain fused
// multiply-adds, and cross the real and imaginary parts only once at the
// end: one shuffle per product fewer than a complex product each, which is
// what bounds this loop (its data come from the caches fast enough).
#include <immintrin.h>

#include "live/partition_mac_loops.h"

namespace {

// x * h summed over n products, for the four bins at float index i: a holds
// (xr hr, xi hr), b (xr hi, xi hi).
template <int n>
inline __m256 products(const float* const* x, const float* const* h, int i)
{
    __m256 a = _mm256_setzero_ps();
    __m256 b = _mm256_setzero_ps();
    for (int k = 0; k < n; ++k) {
        __m256 xv = _mm256_loadu_ps(x[k] + i);
        __m256 hv = _mm256_loadu_ps(h[k] + i);
        // Each loaded once: left to itself the compiler folds the loads
        // into both of their uses, and the loads are what bound the loop.
        asm("" : "+x"(xv), "+x"(hv));
        a = _mm256_fmadd_ps(xv, _mm256_moveldup_ps(hv), a);
        b = _mm256_fmadd_ps(xv, _mm256_movehdup_ps(hv), b);
    }
    // (xr hr - xi hi, xi hr + xr hi)
    return _mm256_addsub_ps(a, _mm256_permute_ps(b, 0xb1));
}

template <int n>
inline int add_products(float* sum, const float* const* x, const float* const* h, int bins, bool first)
{
    const int floats = 2 * bins;
    int i = 0;
    for (; i + 8 <= floats; i += 8) {
        const __m256 p = products<n>(x, h, i);
        _mm256_storeu_ps(sum + i, first ? p : _mm256_add_ps(_mm256_loadu_ps(sum + i), p));
    }
    return i / 2;  // bins done
}

}  // namespace

void spectrum_multiply_avx2(float* sum, const float* x, const float* h, int bins)
{
    const int done = add_products<1>(sum, &x, &h, bins, true);
    multiply_loop(sum + 2 * done, x + 2 * done, h + 2 * done, bins - done);
}

void spectrum_multiply_add_avx2(float* sum, const float* x, const float* h, int bins)
{
    const int done = add_products<1>(sum, &x, &h, bins, false);
    multiply_add_loop(sum + 2 * done, x + 2 * done, h + 2 * done, bins - done);
}

void spectrum_multiply_add_pair_avx2(float* sum, const float* x, const float* h, const float* y, const float* g,
                                     int bins)
{
    const float* xs[] = {x, y};
    const float* hs[] = {h, g};
    const int done = add_products<2>(sum, xs, hs, bins, false);
    const int d = 2 * done;
    multiply_add_pair_loop(sum + d, x + d, h + d, y + d, g + d, bins - done);
}

void spectrum_multiply_add_quad_avx2(float* sum, const float* x, const float* h, const float* y, const float* g,
                                     const float* u, const float* v, const float* w, const float* z, int bins)
{
    const float* xs[] = {x, y, u, w};
    const float* hs[] = {h, g, v, z};
    const int done = add_products<4>(sum, xs, hs, bins, false);
    const int d = 2 * done;
    multiply_add_quad_loop(sum + d, x + d, h + d, y + d, g + d, u + d, v + d, w + d, z + d, bins - done);
}
