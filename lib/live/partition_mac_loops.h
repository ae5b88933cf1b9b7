// SPDX-License-Identifier: GPL-3.0-or-later
// The loops behind live/internal/partition_mac.h, compiled once per
// instruction set by the files that include this one. A spectrum is kept in
// groups of 8 bins: their 8 real parts, then their 8 imaginary parts, so that
// one address and a constant offset reach both and a vector of 8 floats
// holds 8 bins' real (or imaginary) parts.
#include "live/internal/partition_mac.h"

namespace {

constexpr int kGroup = 8;

inline void multiply_loop(float* __restrict sum, const float* __restrict x, const float* __restrict h, int lanes)
{
    for (int g = 0; g < 2 * lanes; g += 2 * kGroup) {
        for (int l = g; l < g + kGroup; ++l) {
            const float xr = x[l], xi = x[l + kGroup], hr = h[l], hi = h[l + kGroup];
            sum[l] = xr * hr - xi * hi;
            sum[l + kGroup] = xr * hi + xi * hr;
        }
    }
}

inline void multiply_add_loop(float* __restrict sum, const float* __restrict x, const float* __restrict h, int lanes)
{
    for (int g = 0; g < 2 * lanes; g += 2 * kGroup) {
        for (int l = g; l < g + kGroup; ++l) {
            const float xr = x[l], xi = x[l + kGroup], hr = h[l], hi = h[l + kGroup];
            float re = sum[l], im = sum[l + kGroup];
            re += xr * hr;
            re -= xi * hi;
            im += xr * hi;
            im += xi * hr;
            sum[l] = re;
            sum[l + kGroup] = im;
        }
    }
}

// Two products at once: the sum is read and written once for both.
inline void multiply_add_pair_loop(float* __restrict sum, const float* __restrict x, const float* __restrict h,
                                   const float* __restrict y, const float* __restrict g, int lanes)
{
    for (int k = 0; k < 2 * lanes; k += 2 * kGroup) {
        for (int l = k; l < k + kGroup; ++l) {
            const int i = l + kGroup;
            float re = sum[l], im = sum[i];
            re += x[l] * h[l];
            re -= x[i] * h[i];
            re += y[l] * g[l];
            re -= y[i] * g[i];
            im += x[l] * h[i];
            im += x[i] * h[l];
            im += y[l] * g[i];
            im += y[i] * g[l];
            sum[l] = re;
            sum[i] = im;
        }
    }
}

// Four products at once.
inline void multiply_add_quad_loop(float* __restrict sum, const float* __restrict x, const float* __restrict h,
                                   const float* __restrict y, const float* __restrict g,
                                   const float* __restrict u, const float* __restrict v,
                                   const float* __restrict w, const float* __restrict z, int lanes)
{
    for (int k = 0; k < 2 * lanes; k += 2 * kGroup) {
        for (int l = k; l < k + kGroup; ++l) {
            const int i = l + kGroup;
            float re = sum[l], im = sum[i];
            re += x[l] * h[l];
            re -= x[i] * h[i];
            re += y[l] * g[l];
            re -= y[i] * g[i];
            re += u[l] * v[l];
            re -= u[i] * v[i];
            re += w[l] * z[l];
            re -= w[i] * z[i];
            im += x[l] * h[i];
            im += x[i] * h[l];
            im += y[l] * g[i];
            im += y[i] * g[l];
            im += u[l] * v[i];
            im += u[i] * v[l];
            im += w[l] * z[i];
            im += w[i] * z[l];
            sum[l] = re;
            sum[i] = im;
        }
    }
}

}  // namespace
