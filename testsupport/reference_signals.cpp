// SPDX-License-Identifier: GPL-3.0-or-later
#include "reference_signals.h"

#include <random>

// Makes repeatable noise and computes convolutions by direct summation, as expected values for
// tests.
Signal random_signal(std::size_t n, unsigned seed, double level)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-level, level);
    Signal s(n);
    for (double& v : s)
        v = dist(gen);
    return s;
}

Signal plain_convolution(const Signal& h, const Signal& s, std::size_t length)
{
    Signal out(length, 0.0);
    for (std::size_t t = 0; t < length; ++t) {
        long double y = 0.0L;
        // Both indices are unsigned, so k <= t keeps t - k from wrapping; the inner check drops
        // terms past the end of s.
        for (std::size_t k = 0; k < h.size() && k <= t; ++k)
            if (t - k < s.size())
                y += static_cast<long double>(h[k]) * s[t - k];
        out[t] = static_cast<double>(y);
    }
    return out;
}
