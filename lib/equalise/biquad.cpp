// SPDX-License-Identifier: GPL-3.0-or-later
#include "equalise/biquad.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
// How far below its peak a rendered response has decayed when it is cut.
constexpr double kDecayedDb = -100.0;
constexpr int kShortest = 64;
// Samples in a row below the floor before the decay counts as over: a
// cascade's response crosses zero now and then on its way down.
constexpr int kQuietRun = 256;

}  // namespace

biquad_coefficients biquad_design(const parametric_filter& filter, double rate)
{
    const double a = std::pow(10.0, filter.gain_db / 40.0);
    const double w0 = 2.0 * kPi * filter.frequency_hz / rate;
    const double c = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * filter.q);
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a0 = 1.0, a1 = 0.0, a2 = 0.0;
    switch (filter.kind) {
    case biquad_kind::peaking:
        b0 = 1.0 + alpha * a;
        b1 = -2.0 * c;
        b2 = 1.0 - alpha * a;
        a0 = 1.0 + alpha / a;
        a1 = -2.0 * c;
        a2 = 1.0 - alpha / a;
        break;
    case biquad_kind::low_shelf: {
        const double r = 2.0 * std::sqrt(a) * alpha;
        b0 = a * ((a + 1.0) - (a - 1.0) * c + r);
        b1 = 2.0 * a * ((a - 1.0) - (a + 1.0) * c);
        b2 = a * ((a + 1.0) - (a - 1.0) * c - r);
        a0 = (a + 1.0) + (a - 1.0) * c + r;
        a1 = -2.0 * ((a - 1.0) + (a + 1.0) * c);
        a2 = (a + 1.0) + (a - 1.0) * c - r;
        break;
    }
    case biquad_kind::high_shelf: {
        const double r = 2.0 * std::sqrt(a) * alpha;
        b0 = a * ((a + 1.0) + (a - 1.0) * c + r);
        b1 = -2.0 * a * ((a - 1.0) + (a + 1.0) * c);
        b2 = a * ((a + 1.0) + (a - 1.0) * c - r);
        a0 = (a + 1.0) - (a - 1.0) * c + r;
        a1 = 2.0 * ((a - 1.0) - (a + 1.0) * c);
        a2 = (a + 1.0) - (a - 1.0) * c - r;
        break;
    }
    }
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

double biquad_gain_db_at(const biquad_coefficients& s, double cos_w, double cos_2w)
{
    // |B(e^jw)|^2 = b0^2 + b1^2 + b2^2 + 2 (b0 b1 + b1 b2) cos w + 2 b0 b2 cos 2w,
    // and the same for A with a0 = 1.
    const double num = s.b0 * s.b0 + s.b1 * s.b1 + s.b2 * s.b2 + 2.0 * (s.b0 * s.b1 + s.b1 * s.b2) * cos_w +
                       2.0 * s.b0 * s.b2 * cos_2w;
    const double den = 1.0 + s.a1 * s.a1 + s.a2 * s.a2 + 2.0 * (s.a1 + s.a1 * s.a2) * cos_w + 2.0 * s.a2 * cos_2w;
    return 10.0 * std::log10(std::max(num, 1e-300) / std::max(den, 1e-300));
}

double biquad_gain_db(const biquad_coefficients& s, double f, double rate)
{
    const double w = 2.0 * kPi * f / rate;
    return biquad_gain_db_at(s, std::cos(w), std::cos(2.0 * w));
}

double biquad_cascade_gain_db(const std::vector<parametric_filter>& filters, double f, double rate)
{
    double db = 0.0;
    for (const parametric_filter& p : filters)
        db += biquad_gain_db(biquad_design(p, rate), f, rate);
    return db;
}

std::vector<double> biquad_cascade_impulse(const std::vector<parametric_filter>& filters, double rate,
                                           double gain_db, int delay, int most_samples)
{
    std::vector<biquad_coefficients> sections;
    for (const parametric_filter& p : filters)
        sections.push_back(biquad_design(p, rate));
    std::vector<double> x(static_cast<std::size_t>(std::max(most_samples, kShortest)), 0.0);
    const int start = std::clamp(delay, 0, static_cast<int>(x.size()) - 1);
    x[static_cast<std::size_t>(start)] = std::pow(10.0, gain_db / 20.0);
    for (const biquad_coefficients& s : sections) {
        double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
        for (double& v : x) {
            const double y = s.b0 * v + s.b1 * x1 + s.b2 * x2 - s.a1 * y1 - s.a2 * y2;
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = y;
            v = y;
        }
    }
    double peak = 0.0;
    for (const double v : x)
        peak = std::max(peak, std::fabs(v));
    const double floor = peak * std::pow(10.0, kDecayedDb / 20.0);
    std::size_t length = x.size();
    for (std::size_t i = static_cast<std::size_t>(start), quiet = 0; i < x.size(); ++i) {
        quiet = std::fabs(x[i]) < floor ? quiet + 1 : 0;
        if (quiet >= static_cast<std::size_t>(kQuietRun)) {
            length = i + 1;
            break;
        }
    }
    x.resize(std::max(length, static_cast<std::size_t>(kShortest)));
    return x;
}
