// SPDX-License-Identifier: GPL-3.0-or-later
#include "response_views.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "curve_thinning.h"

namespace {

// These limits serve both the grid on which the values are computed and the axis on which they are
// drawn, so the curves fill the plot's width.
constexpr double kLowest_hz = 20.0;
constexpr double kHighest_hz = 20000.0;
// Keeps the top of the grid below half the rate, where the spectrum ends. At 44100 Hz it gives
// 19845 Hz; at 48000 Hz it would give 21600 Hz, and the 20 kHz limit holds instead.
constexpr double kHighestShare = 0.45;
constexpr int kPointsPerOctave = 48;
constexpr double kBandFraction = 24.0;
// The gate's times are seconds relative to the onset: the rise starts this long before it, and the
// flat part and the end are counted after it. The report page's footer states the same figures in
// words.
constexpr double kGateBefore_s = 0.001;
constexpr double kGateFlat_s = 0.050;
constexpr double kGateEnd_s = 0.100;
constexpr double kStepAfter_s = 0.050;
constexpr int kStepBuckets = 600;
constexpr double kFinestGatedBin_hz = 0.75;

// The outer maximum keeps at least one octave above the lowest frequency, so that a very low rate
// still gives a log axis of some width: at 50 Hz the share is 22.5 Hz and the result 40 Hz.
double highest_hz(int rate) { return std::max(std::min(kHighest_hz, kHighestShare * rate), 2.0 * kLowest_hz); }

// Half-Hann flanks: 0 before the gate, rising to 1 at the onset, falling
// to 0 at its end.
double gate(long i, long rise_from, long onset, long fall_from, long end)
{
    if (i < rise_from || i >= end)
        return 0.0;
    // Adding 1 to both counts leaves the first sample a small weight instead of zero and would
    // reach exactly 1 at the onset. With 48 samples of rise the first weight is about 0.001.
    if (i < onset)
        return 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i - rise_from + 1) / (onset - rise_from + 1));
    if (i < fall_from)
        return 1.0;
    // Starts at 1 where the flat part ends and would reach 0 at the end, which the first test
    // already excludes. The divisor can not be zero here, since i lies between the two.
    return 0.5 + 0.5 * std::cos(std::numbers::pi * static_cast<double>(i - fall_from) / (end - fall_from));
}

plot_axis frequency_axis(int rate)
{
    plot_axis a{"frequency (Hz)", kLowest_hz, highest_hz(rate), axis_scale::log, {}, {}, {}};
    plot_frequency_ticks(&a);
    return a;
}

}  // namespace

// Doubles from 1024 until a bin is no wider than the finest width asked for. At 48000 Hz that
// needs 64000 points, so 65536 are used and a bin is about 0.73 Hz. The cap bounds the memory at
// extreme rates, where bins become wider.
int gated_transform_size(int rate)
{
    int size = 1024;
    while (size < rate / kFinestGatedBin_hz && size < (1 << 24))
        size *= 2;
    return size;
}

phase_delay gated_phase_delay(const double* x, int n, int rate, int onset, complex_transform* transform)
{
    phase_delay out;
    out.f = log_frequencies(kLowest_hz, highest_hz(rate), kPointsPerOctave);
    // NaN marks a frequency without a reading. A silent channel returns with these values and with
    // both gate times still 0, which group_delay_plot relies on.
    out.phase_deg.assign(out.f.size(), NAN);
    out.delay_ms.assign(out.f.size(), NAN);
    if (onset < 0)
        return out;
    const long before = std::lround(kGateBefore_s * rate);
    // An onset within the first millisecond has a shorter rise, since there are no samples before
    // the file's start.
    const long rise_from = std::max(0L, onset - before);
    const long fall_from = onset + std::lround(kGateFlat_s * rate);
    // The samples read stop at the gate's end, the response's end or the transform's capacity,
    // whichever comes first.
    const long end = std::min<long>({onset + std::lround(kGateEnd_s * rate), n, rise_from + transform->size()});
    out.gate_from_ms = 1000.0 * static_cast<double>(rise_from) / rate;
    out.gate_to_ms = 1000.0 * static_cast<double>(onset + std::lround(kGateEnd_s * rate)) / rate;
    std::vector<double> h(static_cast<std::size_t>(std::max(end - rise_from, 1L)), 0.0);
    std::vector<double> nh(h.size(), 0.0);
    for (long i = rise_from; i < end; ++i) {
        // The window is given the nominal end, not the clipped one, so a short file cuts the
        // falling flank off instead of squeezing it into the samples left.
        const double v = x[i] * gate(i, rise_from, onset, fall_from, onset + std::lround(kGateEnd_s * rate));
        h[static_cast<std::size_t>(i - rise_from)] = v;
        // The index counts from the gate's start, so the delay found from it is relative to that
        // point; rise_from is added back at the end.
        nh[static_cast<std::size_t>(i - rise_from)] = v * static_cast<double>(i - rise_from);
    }
    const std::vector<std::complex<double>> H = transform->forward(h.data(), static_cast<int>(h.size()));
    const std::vector<std::complex<double>> Y = transform->forward(nh.data(), static_cast<int>(nh.size()));
    const double bin_hz = static_cast<double>(rate) / transform->size();
    std::vector<double> re(H.size()), im(H.size()), cross(H.size()), power(H.size());
    for (std::size_t k = 0; k < H.size(); ++k) {
        // The onset's delay, relative to the gate's start, taken out.
        const double w = 2.0 * std::numbers::pi * static_cast<double>(k) / transform->size();
        // A delay of d samples turns the spectrum by -w*d, and this factor turns it back. Without
        // it the phase would rotate inside a band and the complex mean would partly cancel.
        const std::complex<double> turned = H[k] * std::polar(1.0, w * static_cast<double>(onset - rise_from));
        re[k] = turned.real();
        im[k] = turned.imag();
        cross[k] = (Y[k] * std::conj(H[k])).real();
        power[k] = std::norm(H[k]);
    }
    // The real and imaginary parts are averaged, not the angles: 179 and -179 degrees would
    // average to 0 instead of 180.
    const std::vector<double> mre = octave_smoothing(re, bin_hz, out.f, kBandFraction);
    const std::vector<double> mim = octave_smoothing(im, bin_hz, out.f, kBandFraction);
    // Numerator and denominator are averaged separately and divided afterwards, which weights each
    // bin's delay by its energy. A weak bin with a wild delay thus counts little.
    const std::vector<double> mcross = octave_smoothing(cross, bin_hz, out.f, kBandFraction);
    const std::vector<double> mpower = octave_smoothing(power, bin_hz, out.f, kBandFraction);
    double loudest = 0.0;
    for (double p : mpower)
        loudest = std::max(loudest, p);
    // The comparison is on power, so 1e-10 is 100 dB. Written as a negation it also skips an
    // all-zero spectrum, where 0 is not greater than 0, and so avoids dividing by zero.
    for (std::size_t i = 0; i < out.f.size(); ++i) {
        // 100 dB below the loudest band there is nothing to read.
        if (!(mpower[i] > loudest * 1e-10))
            continue;
        out.phase_deg[i] = std::atan2(mim[i], mre[i]) * 180.0 / std::numbers::pi;
        // For a lone impulse at sample 480 at 48000 Hz the gate starts at 432, the ratio is 48,
        // and the sum of 480 samples reads 10 ms.
        out.delay_ms[i] = 1000.0 * (mcross[i] / mpower[i] + static_cast<double>(rise_from)) / rate;
    }
    return out;
}

plot phase_plot(const phase_delay& measured, const phase_delay* corrected, int rate, const std::string& id)
{
    plot p;
    p.id = id + "-phase";
    p.title = "Phase of the response gated around the direct sound, its delay taken out";
    p.x = frequency_axis(rate);
    p.y = {"phase (degrees)", -180.0, 180.0, axis_scale::linear, {}, {}, {}};
    // The ticks are set by hand to quarter turns, since the range is fixed by the angle and does
    // not depend on the data.
    for (double v : {-180.0, -90.0, 0.0, 90.0, 180.0}) {
        p.y.ticks.push_back(v);
        p.y.tick_text.push_back(v < 0 ? "\u2212" + std::to_string(static_cast<int>(-v)) : std::to_string(static_cast<int>(v)));
    }
    p.curves.push_back({"measured", measured.f, measured.phase_deg, palette::kBlue, line_style::solid, 1.6, false});
    if (corrected != nullptr)
        p.curves.push_back({"corrected (predicted)", corrected->f, corrected->phase_deg, palette::kGreen,
                            line_style::dashed, 1.6, false});
    return p;
}

plot group_delay_plot(const phase_delay& measured, const phase_delay* corrected, int rate, const std::string& id)
{
    plot p;
    p.id = id + "-group-delay";
    p.title = "Group delay of the response gated around the direct sound, from the file's start";
    p.x = frequency_axis(rate);
    p.curves.push_back({"measured", measured.f, measured.delay_ms, palette::kBlue, line_style::solid, 1.6, false});
    if (corrected != nullptr)
        p.curves.push_back({"corrected (predicted)", corrected->f, corrected->delay_ms, palette::kGreen,
                            line_style::dashed, 1.6, false});
    // The range of what is drawn, within the gates: the group delay of a
    // band whose energy nearly cancels can lie far outside them.
    double reach_low = measured.gate_from_ms, reach_high = measured.gate_to_ms;
    // A corrected response without an onset has both gate times at 0; taking them in would pull
    // the lower limit down to the file's start.
    if (corrected != nullptr && corrected->gate_to_ms > corrected->gate_from_ms) {
        reach_low = std::min(reach_low, corrected->gate_from_ms);
        reach_high = std::max(reach_high, corrected->gate_to_ms);
    }
    double low = HUGE_VAL, high = -HUGE_VAL;
    for (const plot_curve& c : p.curves)
        for (double v : c.y)
            if (std::isfinite(v)) {
                low = std::min(low, v);
                high = std::max(high, v);
            }
    // With no finite value low stays above high, and the plot gets a note and a 1 ms range so that
    // its axis still has a width.
    if (!(low <= high)) {
        p.note = "silent";
        low = reach_low;
        high = reach_low + 1.0;
    }
    low = std::max(low, reach_low);
    // Limits the top to the gate but keeps the range at least 1 ms wide. With a gate from 9 to 110
    // ms, delays from 5 to 300 ms give 9 to 110, and the 5 percent margin makes the axis 3.95 to
    // 115.05.
    high = std::min(std::max(high, low + 1.0), std::max(reach_high, low + 1.0));
    const double margin = 0.05 * (high - low);
    p.y = {"group delay (ms)", low - margin, high + margin, axis_scale::linear, {}, {}, {}};
    plot_linear_ticks(&p.y, 6);
    return p;
}

plot step_plot(const double* x, int n, int rate, int onset, const std::string& id)
{
    const long before = std::lround(kGateBefore_s * rate);
    const long after = std::lround(kStepAfter_s * rate);
    const long from = onset < 0 ? 0 : std::max(0L, onset - before);
    const long to = std::min<long>(n, onset < 0 ? after : onset + after);
    const long zero = onset < 0 ? 0 : onset;
    // The samples before the plotted stretch are summed too, so the curve enters the plot at its
    // true value rather than at zero.
    double sum = 0.0;
    for (long i = 0; i < from; ++i)
        sum += x[i];
    std::vector<double> step(static_cast<std::size_t>(std::max(to - from, 1L)), 0.0);
    double largest = 0.0;
    for (long i = from; i < to; ++i) {
        sum += x[i];
        step[static_cast<std::size_t>(i - from)] = sum;
        largest = std::max(largest, std::fabs(sum));
    }
    const double ms = 1000.0 / rate;
    plot p;
    p.id = id + "-step";
    p.title = "Step response: the running sum of the impulse, over the first 50 ms after the onset";
    // At 48000 Hz with the onset at sample 480 this runs from -1 to 50 ms. The maximum keeps the
    // axis at least one sample wide.
    p.x = {"time from the onset (ms)", static_cast<double>(from - zero) * ms, static_cast<double>(std::max(to, from + 1) - zero) * ms,
           axis_scale::linear, {}, {}, {}};
    plot_linear_ticks(&p.x, 6);
    // The axis is symmetric about zero with 10 percent of headroom; a sum that stays at zero gets
    // a range of 1 to avoid an empty axis.
    const double reach = largest > 0.0 ? largest * 1.1 : 1.0;
    p.y = {"amplitude (sum of samples)", -reach, reach, axis_scale::linear, {}, {}, {}};
    plot_linear_ticks(&p.y, 6);
    if (largest == 0.0)
        p.note = "silent";
    // The curve is reduced before drawing to keep the SVG small: 51 ms at 48000 Hz are 2448
    // samples, about four to a bucket.
    thinned_curve c = thin_extremes(step.data(), static_cast<int>(to - from), static_cast<double>(from - zero) * ms, ms,
                                    kStepBuckets);
    p.curves.push_back({"step response", std::move(c.x), std::move(c.y), palette::kBlue, line_style::solid, 1.6, false});
    return p;
}
