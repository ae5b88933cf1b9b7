// SPDX-License-Identifier: GPL-3.0-or-later
#include "spectral/lowpass.h"

#include <algorithm>
#include <array>
#include <cmath>

void lowpass(const double* in, int count, double* out, int width)
{
    const int w = std::min(width, static_cast<int>(LOWPASS_MAX_HALF_WIDTH));
    if (w < 1) {
        // A kernel of zero width is a single tap: the data as it is.
        std::copy(in, in + std::max(count, 0), out);
        return;
    }

    std::array<double, 2 * LOWPASS_MAX_HALF_WIDTH + 1> kernel{};
    const double sigma = 0.5 * w;
    for (int t = 0; t <= 2 * w; ++t) {
        const double x = (t - w) / sigma;
        kernel[t] = std::exp(-0.5 * x * x);
    }
    // Taps summed in the same order as below, so interior outputs divide by
    // exactly the value a per-output sum would give.
    double full = 0.0;
    for (int t = 0; t <= 2 * w; ++t)
        full += kernel[t];

    for (int i = 0; i < count; ++i) {
        const int lo = std::max(0, i - w);
        const int hi = std::min(count - 1, i + w);
        double sum = 0.0;
        for (int j = lo; j <= hi; ++j)
            sum += kernel[w + j - i] * in[j];
        double norm = full;
        if (lo != i - w || hi != i + w) {
            norm = 0.0;
            for (int j = lo; j <= hi; ++j)
                norm += kernel[w + j - i];
        }
        out[i] = sum / norm;
    }
}
