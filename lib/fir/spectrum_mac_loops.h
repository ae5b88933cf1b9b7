// SPDX-License-Identifier: GPL-3.0-or-later
// The loops behind fir/internal/spectrum_mac.h, compiled once per
// instruction set by the files that include this one.
#include "fir/internal/spectrum_mac.h"

namespace {

inline void multiply_loop(float* __restrict sum, const float* __restrict x, const float* __restrict h, int bins)
{
    for (int i = 0; i < 2 * bins; i += 2) {
        const float xr = x[i], xi = x[i + 1], hr = h[i], hi = h[i + 1];
        sum[i] = xr * hr - xi * hi;
        sum[i + 1] = xr * hi + xi * hr;
    }
}

inline void multiply_add_loop(float* __restrict sum, const float* __restrict x, const float* __restrict h, int bins)
{
    for (int i = 0; i < 2 * bins; i += 2) {
        const float xr = x[i], xi = x[i + 1], hr = h[i], hi = h[i + 1];
        sum[i] += xr * hr - xi * hi;
        sum[i + 1] += xr * hi + xi * hr;
    }
}

// Two products at once: the sum is read and written once for both.
inline void multiply_add_pair_loop(float* __restrict sum, const float* __restrict x, const float* __restrict h,
                                   const float* __restrict y, const float* __restrict g, int bins)
{
    for (int i = 0; i < 2 * bins; i += 2) {
        const float xr = x[i], xi = x[i + 1], hr = h[i], hi = h[i + 1];
        const float yr = y[i], yi = y[i + 1], gr = g[i], gi = g[i + 1];
        sum[i] += (xr * hr - xi * hi) + (yr * gr - yi * gi);
        sum[i + 1] += (xr * hi + xi * hr) + (yr * gi + yi * gr);
    }
}

}  // namespace
