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

}  // namespace
