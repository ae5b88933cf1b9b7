// SPDX-License-Identifier: GPL-3.0-or-later
// Test signals that are the same for the same seed, and a convolution
// written out by its definition: an oracle that shares no arithmetic with
// the FIR engines or the programs under test.
#ifndef ROOMTOOLS_TESTSUPPORT_REFERENCE_SIGNALS_H
#define ROOMTOOLS_TESTSUPPORT_REFERENCE_SIGNALS_H

#include <complex>
#include <cstddef>
#include <vector>

using Signal = std::vector<double>;

// n samples of uniform noise in [-level, level), from std::mt19937 seeded
// with seed.
Signal random_signal(std::size_t n, unsigned seed, double level = 1.0);

// The first `length` samples of the linear convolution of s with h (the full
// convolution has h.size() + s.size() - 1; further ones are 0), each summed
// in long double in increasing kernel index.
Signal plain_convolution(const Signal& h, const Signal& s, std::size_t length);

// The discrete Fourier transform by its definition, O(N^2), unscaled:
//     z[k] = sum over j of x[j] * exp(sign * 2 pi i * (j k mod N) / N)
// with sign -1 for the forward transform and +1 for the inverse. Sample is
// double (a real signal) or std::complex<double>.
template <class Sample>
std::vector<std::complex<double>> plain_dft(const std::vector<Sample>& x, int sign)
{
    constexpr double kPi = 3.14159265358979323846;
    const std::size_t n = x.size();
    std::vector<std::complex<double>> z(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<double> s = 0.0;
        for (std::size_t j = 0; j < n; ++j)
            s += x[j] * std::polar(1.0, sign * 2.0 * kPi * static_cast<double>((j * k) % n) / static_cast<double>(n));
        z[k] = s;
    }
    return z;
}

#endif
