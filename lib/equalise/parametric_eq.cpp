// SPDX-License-Identifier: GPL-3.0-or-later
#include "equalise/parametric_eq.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <new>

#include "base/fail.h"
#include "equalise/room_correction.h"
#include "equalise/room_correction_design.h"

namespace {

namespace msg {
// Each channel's designed room-correction gain is turned here into a list of parametric filters.
// For every channel, room_design_gain fills the shared work record, make_problem and
// judged_reading sample it into a fitting problem, and parametric_fit solves that. If figures are
// wanted, third_octaves reads the same whole response three times: as it is, through the filters
// and through the FIR. The order matters, since the work record is reused from channel to channel
// and the FIR reading takes its gain from work.fft after the minimum-phase step.
constexpr const char* kNoMemory = "%s: cannot allocate the work buffers of the room correction.\n";
}  // namespace msg

constexpr int kFailure = 1;
constexpr double kLowest = 20.0, kHighest = 20000.0;  // Hz, the grid's usual ends
constexpr double kTopShare = 0.45;                    // of the rate
constexpr double kFreeOctaves = 0.25;                 // next to the band's edges
// The judged reading: every 1/24 octave, the 1/6 octave around it in six parts.
constexpr double kJudgedStep = 1.0 / 24.0, kJudgedWidth = 1.0 / 6.0;
constexpr int kJudgedBands = 6;
// Where a corrected room is judged.
constexpr double kJudgedLow = 30.0, kJudgedHigh = 16000.0;


// The whole response read over the band as a corrected room is judged.
parametric_judged judged_reading(const room_design_work& w, const room_target_curve& target, double low,
                                 double high)
{
    // Each target point owns kJudgedBands consecutive entries in power and frequency_hz, so entry
    // b of point i is at 6 * i + b. With low above high the reading stays empty, and
    // parametric_cost then uses the correction alone.
    parametric_judged j;
    j.bands = kJudgedBands;
    const std::size_t bins = w.whole_power.size();
    for (double f = low; f <= high; f *= std::exp2(kJudgedStep)) {
        j.target_db.push_back(target.level_db(f));
        for (int b = 0; b < kJudgedBands; ++b) {
            // The parts are 1/36 octave each and run from f * 2^(-1/12) to f * 2^(1/12): around
            // 1000 Hz, from about 944 to 1059 Hz.
            const double f1 = f * std::exp2(kJudgedWidth * (static_cast<double>(b) / kJudgedBands - 0.5));
            const double f2 = f1 * std::exp2(kJudgedWidth / kJudgedBands);
            const auto first = std::min(bins - 1, static_cast<std::size_t>(std::ceil(f1 / w.df)));
            // At low frequencies a part can be narrower than a bin. With bins 1 Hz apart, 30.1 to
            // 30.7 Hz gives 31 for both ends; first + 1 makes it read bin 31 instead of dividing
            // by zero.
            const auto last = std::min(bins, std::max(first + 1, static_cast<std::size_t>(std::ceil(f2 / w.df))));
            double sum = 0.0;
            for (std::size_t k = first; k < last; ++k)
                sum += w.whole_power[k];
            j.power.push_back(sum / static_cast<double>(last - first) + w.floor);
            j.frequency_hz.push_back(std::sqrt(f1 * f2));
        }
    }
    return j;
}

parametric_problem make_problem(const room_design_work& w, const parametric_request& r, double top)
{
    const parametric_limits& l = r.limits;
    parametric_problem p;
    // A band that begins below 20 Hz pulls the start of the grid down with it.
    const double lowest = std::min(kLowest, l.frequency_min);
    const double free_factor = std::exp2(kFreeOctaves);
    const std::size_t bins = w.gain_db.size();
    for (double f = lowest; f <= top; f *= std::exp2(kParametricGridOctaves)) {
        const auto k = std::min(bins - 1, static_cast<std::size_t>(std::lround(f / w.df)));
        const bool inside = f >= l.frequency_min && f <= l.frequency_max;
        // The blend at the ends of the correction's range is its own, not the room's.
        double weight = w.inside[k], wanted = w.gain_db[k];
        // A band of 100 to 1000 Hz leaves about 84 to 1189 Hz free outside its edges, with weight
        // 0; beyond that the filters are held to 0 dB. Without a given band, points outside the
        // limits keep the correction's own gain and weight.
        if (!inside && r.band_given) {
            wanted = 0.0;
            const bool free = f > l.frequency_min / free_factor && f < l.frequency_max * free_factor;
            weight = free ? 0.0 : kParametricOutsideWeight;
        }
        p.frequency_hz.push_back(f);
        p.wanted_db.push_back(wanted);
        p.weight.push_back(weight);
    }
    return p;
}

// The 1/3-octave reading of the whole response times the gain the callback
// gives per bin (power, linear).
template <typename Gain>
parametric_figures third_octaves(const room_design_work& w, const room_target_curve& target, double low,
                                 double high, Gain gain)
{
    const std::size_t bins = w.whole_power.size();
    std::vector<double> deviation;
    // The centres run from about 1 Hz to 25.4 kHz, wider than the usual band, so low and high make
    // the selection.
    for (int b = -30; b <= 14; ++b) {
        const double centre = 1000.0 * std::exp2(b / 3.0);
        if (centre < low || centre > high)
            continue;
        // Both ends are rounded up and the last bin is excluded, so neighbouring bands do not
        // share a bin. A band that holds no bin is left out of the mean.
        const auto first = static_cast<std::size_t>(std::ceil(centre * std::exp2(-1.0 / 6.0) / w.df));
        const auto last = std::min(bins, static_cast<std::size_t>(std::ceil(centre * std::exp2(1.0 / 6.0) / w.df)));
        double sum = 0.0;
        for (std::size_t k = first; k < last; ++k)
            sum += w.whole_power[k] * gain(k);
        if (last > first)
            deviation.push_back(10.0 * std::log10(sum / static_cast<double>(last - first) + 1e-300) -
                                target.level_db(centre));
    }
    parametric_figures f;
    if (deviation.empty())
        return f;
    // Taking off the mean makes the figures independent of overall level: deviations of 1 and 3 dB
    // give an rms and a maximum of 1 dB.
    double mean = 0.0;
    for (const double d : deviation)
        mean += d / static_cast<double>(deviation.size());
    double square = 0.0;
    for (const double d : deviation) {
        square += (d - mean) * (d - mean) / static_cast<double>(deviation.size());
        f.max_db = std::max(f.max_db, std::fabs(d - mean));
    }
    f.rms_db = std::sqrt(square);
    return f;
}

}  // namespace

std::vector<parametric_channel> parametric_eq_design(const SOUND* response,
                                                     const std::vector<room_target_point>& target,
                                                     const parametric_request& request, const char* procname)
{
    room_correction_check(response, procname);
    const double rate = response->samplerate;
    const int taps = room_correction_taps(response->samplerate);
    const room_target_curve curve(target, rate);
    room_design_work work(4 * taps, rate, procname);
    parametric_request r = request;
    // Written as a negation so that a rate that is not a number is replaced too.
    if (!(r.limits.rate > 0.0))
        r.limits.rate = rate;
    // At 44100 Hz the grid ends at 19845 Hz; at 48000 Hz, 0.45 of the rate is 21600 Hz and the 20
    // kHz end applies.
    const double top = std::min(kHighest, kTopShare * std::min(rate, r.limits.rate));
    r.limits.frequency_max = std::min(r.limits.frequency_max, top);
    std::vector<double> fir;
    std::vector<parametric_channel> out;
    try {
        if (r.figures)
            fir.resize(static_cast<std::size_t>(taps));
        out.resize(static_cast<std::size_t>(response->nchannel));
    } catch (const std::bad_alloc&) {
        fail_exit(kFailure, msg::kNoMemory, procname);
    }
    for (int c = 0; c < response->nchannel; ++c) {
        parametric_channel& ch = out[static_cast<std::size_t>(c)];
        // This has to come first in the pass: everything read from work below belongs to the
        // channel it was last given.
        room_design_gain(response->buffs[c], response->nsample, curve, work);
        parametric_problem problem = make_problem(work, r, top);
        problem.judged = judged_reading(work, curve, std::max(kJudgedLow, r.limits.frequency_min),
                                        std::min(kJudgedHigh, r.limits.frequency_max));
        ch.filters = parametric_fit(problem, r.limits);
        ch.fit_rms_db = std::sqrt(parametric_cost(problem, ch.filters, r.limits.rate));
        ch.largest_db = -1e300;
        for (const double f : problem.frequency_hz)
            ch.largest_db = std::max(ch.largest_db, biquad_cascade_gain_db(ch.filters, f, rate));
        // A narrow filter can peak between two grid points, so its own frequency is checked as
        // well.
        for (const parametric_filter& f : ch.filters)
            ch.largest_db = std::max(ch.largest_db, biquad_cascade_gain_db(ch.filters, f.frequency_hz, rate));
        if (!r.figures)
            continue;
        const double low = r.limits.frequency_min, high = r.limits.frequency_max;
        ch.before = third_octaves(work, curve, low, high, [](std::size_t) { return 1.0; });
        // Designed once because the callback runs for each bin of each band, and at the response's
        // rate because the bins lie on that scale.
        std::vector<biquad_coefficients> sections;
        for (const parametric_filter& f : ch.filters)
            sections.push_back(biquad_design(f, rate));
        ch.after = third_octaves(work, curve, low, high, [&](std::size_t k) {
            double db = 0.0;
            for (const biquad_coefficients& s : sections)
                db += biquad_gain_db(s, static_cast<double>(k) * work.df, rate);
            // third_octaves multiplies power, hence the division by 10 and not 20: 3 dB becomes a
            // factor of about 2.
            return std::pow(10.0, db / 10.0);
        });
        room_design_minimum_phase(work, taps, fir.data());
        // The squared magnitude of the spectrum is the FIR's power gain, on the same footing as
        // the other two readings.
        ch.fir = third_octaves(work, curve, low, high, [&](std::size_t k) {
            const std::complex<double> z = work.fft.freq()[k];
            return z.real() * z.real() + z.imag() * z.imag();
        });
    }
    return out;
}
