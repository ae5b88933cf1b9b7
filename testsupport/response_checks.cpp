// SPDX-License-Identifier: GPL-3.0-or-later
#include "response_checks.h"

#include <gsl/gsl_fft_complex.h>

#include <algorithm>
#include <cmath>

namespace {
// Shapes test signals with second-order filter sections and measures responses by spectrum, band
// level and first strong sample. peaking designs a section and runs it over the signal, while
// section_gain_db evaluates the same coefficients without running them. third_octave_levels picks
// a frame, transforms the signal and averages the bins of each band.
constexpr double kTwoPi = 6.283185307179586;
}

Biquad peaking_section(double f0, double gain_db, double q, double rate)
{
    // The divisor is 40 because the gain at f0 comes out as a squared: 20 dB gives a = 3.162 and a
    // gain of 10.
    const double a = std::pow(10.0, gain_db / 40.0);
    const double w = kTwoPi * f0 / rate;
    const double alpha = std::sin(w) / (2 * q);
    // Dividing through by a0 makes the leading feedback coefficient 1, which run_biquad and
    // section_gain_db take for granted.
    const double a0 = 1 + alpha / a;
    return {(1 + alpha * a) / a0, -2 * std::cos(w) / a0, (1 - alpha * a) / a0, -2 * std::cos(w) / a0,
            (1 - alpha / a) / a0};
}

double section_gain_db(const Biquad& s, double f, double rate)
{
    // This z stands for a delay of one sample, hence the negative angle.
    const std::complex<double> z = std::polar(1.0, -kTwoPi * f / rate);
    const std::complex<double> num = s.b0 + s.b1 * z + s.b2 * z * z;
    const std::complex<double> den = 1.0 + s.a1 * z + s.a2 * z * z;
    return 20.0 * std::log10(std::abs(num / den));
}

void run_biquad(std::vector<double>& x, const Biquad& s)
{
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& v : x) {
        const double y = s.b0 * v + s.b1 * x1 + s.b2 * x2 - s.a1 * y1 - s.a2 * y2;
        // Older values move first, and the input is saved before v is overwritten with the output.
        x2 = x1;
        x1 = v;
        y2 = y1;
        y1 = y;
        v = y;
    }
}

void peaking(std::vector<double>& x, double f0, double gain_db, double q, double rate)
{
    run_biquad(x, peaking_section(f0, gain_db, q, rate));
}

std::size_t frame_for(std::size_t length)
{
    std::size_t n = 1;
    while (n < length)
        n *= 2;
    return n;
}

std::vector<std::complex<double>> spectrum_of(const std::vector<double>& x, std::size_t n)
{
    // GSL expects real and imaginary parts alternating; the imaginary ones stay 0.
    std::vector<double> z(2 * n, 0.0);
    for (std::size_t k = 0; k < x.size() && k < n; ++k)
        z[2 * k] = x[k];
    gsl_fft_complex_radix2_forward(z.data(), 1, n);
    std::vector<std::complex<double>> out(n / 2 + 1);
    for (std::size_t k = 0; k < out.size(); ++k)
        out[k] = {z[2 * k], z[2 * k + 1]};
    return out;
}

std::vector<double> third_octave_levels(const std::vector<double>& x, double rate, int first_band, int last_band)
{
    const std::size_t n = frame_for(2 * x.size());
    const std::vector<std::complex<double>> z = spectrum_of(x, n);
    std::vector<double> levels;
    for (int b = first_band; b <= last_band; ++b) {
        const double centre = 1000.0 * std::pow(2.0, b / 3.0);
        // Rounding inwards keeps only bins inside the band. At 48000 Hz with n = 65536, band 0
        // runs from bin 1217 to bin 1532, so its mean is over 316 bins.
        const auto first = static_cast<std::size_t>(std::ceil(centre * std::pow(2.0, -1.0 / 6) * n / rate));
        const auto last = static_cast<std::size_t>(std::floor(centre * std::pow(2.0, 1.0 / 6) * n / rate));
        double sum = 0.0;
        for (std::size_t k = first; k <= last; ++k)
            sum += std::norm(z[k]);
        levels.push_back(10.0 * std::log10(sum / static_cast<double>(last + 1 - first)));
    }
    return levels;
}

int direct_sound(const std::vector<double>& x)
{
    double loudest = 0.0;
    for (double v : x)
        loudest = std::max(loudest, v * v);
    if (!(loudest > 0.0))
        return -1;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i] * x[i] >= loudest / 100.0)
            return static_cast<int>(i);
    return -1;
}
