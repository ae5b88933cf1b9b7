// SPDX-License-Identifier: GPL-3.0-or-later
#include "equalise/biquad.h"

#include <algorithm>
#include <cmath>

namespace {

// Turns peaking and shelf filters into normalised second-order sections and evaluates them, either
// as a gain in dB or as a sampled impulse response. Both cascade functions design each filter
// afresh through biquad_design at the given rate. Gains in dB are then added, while the response
// comes from running one impulse through the sections in turn. Nothing is kept between calls.
constexpr double kPi = 3.14159265358979323846;
// How far below its peak a rendered response has decayed when it is cut.
constexpr double kDecayedDb = -100.0;
constexpr int kShortest = 64;

}  // namespace

biquad_coefficients biquad_design(const parametric_filter& filter, double rate)
{
    // The square root of the linear gain, as dividing by 40 halves the dB: +12 dB gives about 2,
    // and a peaking filter reaches a * a, about 4, at its centre.
    const double a = std::pow(10.0, filter.gain_db / 40.0);
    const double w0 = 2.0 * kPi * filter.frequency_hz / rate;
    const double c = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * filter.q);
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a0 = 1.0, a1 = 0.0, a2 = 0.0;
    // At 0 dB a is 1, and for each kind the b terms equal the a terms, so the section passes its
    // input unchanged.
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
    // Dividing by a0 lets the gain and the recursion below take it as 1.
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

double biquad_gain_db_at(const biquad_coefficients& s, double cos_w, double cos_2w)
{
    // |B(e^jw)|^2 = b0^2 + b1^2 + b2^2 + 2 (b0 b1 + b1 b2) cos w + 2 b0 b2 cos 2w,
    // and the same for A with a0 = 1.
    const double num = s.b0 * s.b0 + s.b1 * s.b1 + s.b2 * s.b2 + 2.0 * (s.b0 * s.b1 + s.b1 * s.b2) * cos_w +
                       2.0 * s.b0 * s.b2 * cos_2w;
    const double den = 1.0 + s.a1 * s.a1 + s.a2 * s.a2 + 2.0 * (s.a1 + s.a1 * s.a2) * cos_w + 2.0 * s.a2 * cos_2w;
    // The factor is 10 because these are squared magnitudes; the floors keep the logarithm finite
    // when a zero lies exactly on the frequency.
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
    // Long enough for the slowest pole to fall by 100 dB, which bounds
    // the whole tail's decay: |root|^n = 10^(-100 / 20).
    double slowest = 0.0;
    for (const parametric_filter& p : filters) {
        const biquad_coefficients s = biquad_design(p, rate);
        sections.push_back(s);
        const double d = s.a1 * s.a1 - 4.0 * s.a2;
        // Complex poles are conjugates whose product is a2, so each has magnitude sqrt(a2); for
        // real poles the larger magnitude counts. With a1 = 0 and a2 = 0.81 the radius is 0.9, and
        // the 100 dB decay takes about 109.3 samples.
        const double radius = d < 0.0 ? std::sqrt(std::max(s.a2, 0.0))
                                      : 0.5 * (std::fabs(s.a1) + std::sqrt(d));
        // A radius of 0 leaves no tail, and from 1 upwards there is no decay to measure, so
        // neither lengthens the response.
        if (radius > 0.0 && radius < 1.0)
            slowest = std::max(slowest, kDecayedDb / 20.0 * std::log(10.0) / std::log(radius));
    }
    const double wanted = std::max(0, delay) + slowest + kShortest;
    // The limit is applied in double, before the cast, because a pole very near the unit circle
    // can ask for more samples than an int holds.
    const int length = static_cast<int>(std::min(static_cast<double>(std::max(most_samples, kShortest)), std::ceil(wanted)));
    std::vector<double> x(static_cast<std::size_t>(std::max(length, kShortest)), 0.0);
    // Keeps the impulse inside the buffer: a negative delay starts at 0, one past the end lands on
    // the last sample.
    const int start = std::clamp(delay, 0, static_cast<int>(x.size()) - 1);
    x[static_cast<std::size_t>(start)] = std::pow(10.0, gain_db / 20.0);
    for (const biquad_coefficients& s : sections) {
        double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
        // Each section filters x in place from rest, so its output is the next one's input; x1
        // must take v before y overwrites it.
        for (double& v : x) {
            const double y = s.b0 * v + s.b1 * x1 + s.b2 * x2 - s.a1 * y1 - s.a2 * y2;
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = y;
            v = y;
        }
    }
    return x;
}
