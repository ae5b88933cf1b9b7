// SPDX-License-Identifier: GPL-3.0-or-later
// The loops behind live/internal/partition_mac.h, compiled once per
// instruction set by the files that include this one.
#include "live/internal/partition_mac.h"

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

// Four products at once.
inline void multiply_add_quad_loop(float* __restrict sum, const float* __restrict x, const float* __restrict h,
                                   const float* __restrict y, const float* __restrict g,
                                   const float* __restrict u, const float* __restrict v,
                                   const float* __restrict w, const float* __restrict z, int bins)
{
    for (int i = 0; i < 2 * bins; i += 2) {
        sum[i] += ((x[i] * h[i] - x[i + 1] * h[i + 1]) + (y[i] * g[i] - y[i + 1] * g[i + 1])) +
                  ((u[i] * v[i] - u[i + 1] * v[i + 1]) + (w[i] * z[i] - w[i + 1] * z[i + 1]));
        sum[i + 1] += ((x[i] * h[i + 1] + x[i + 1] * h[i]) + (y[i] * g[i + 1] + y[i + 1] * g[i])) +
                      ((u[i] * v[i + 1] + u[i + 1] * v[i]) + (w[i] * z[i + 1] + w[i + 1] * z[i]));
    }
}

}  // namespace
