// Signals and a plain convolution shared by the FIR engines' tests.
#ifndef ROOMTOOLS_FIR_TEST_SIGNALS_H
#define ROOMTOOLS_FIR_TEST_SIGNALS_H

#include <random>
#include <vector>

using Signal = std::vector<double>;

// Uniform noise in [-1, 1), the same for the same seed.
inline Signal random_signal(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    Signal s(n);
    for (double& v : s)
        v = dist(gen);
    return s;
}

// The first `length` samples of the linear convolution of s with h, summed
// in long double: an oracle independent of both engines' arithmetic.
inline Signal plain_convolution(const Signal& h, const Signal& s, std::size_t length)
{
    Signal out(length, 0.0);
    for (std::size_t t = 0; t < length; ++t) {
        long double y = 0.0L;
        for (std::size_t k = 0; k < h.size() && k <= t; ++k)
            if (t - k < s.size())
                y += static_cast<long double>(h[k]) * s[t - k];
        out[t] = static_cast<double>(y);
    }
    return out;
}

#endif
