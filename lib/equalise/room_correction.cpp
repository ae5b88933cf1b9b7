// SPDX-License-Identifier: GPL-3.0-or-later
#include "equalise/room_correction.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <new>
#include <optional>

#include "acoustics/decay_analysis.h"
#include "audio/finite_samples.h"
#include "base/fail.h"
#include "equalise/room_correction_design.h"

namespace {

namespace msg {
constexpr const char* kTooShort = "%s: the response is shorter than %d samples; it cannot be corrected.\n";
constexpr const char* kSilent = "%s: channel %d of the response is silent; it cannot be corrected.\n";
constexpr const char* kNotFinite = "%s: the response holds samples that are not finite numbers.\n";
constexpr const char* kNoMemory = "%s: cannot allocate the work buffers of the room correction.\n";
constexpr const char* kDelayTooLong =
    "%s: the loudspeakers arrive %d samples (%.1f ms) apart; a delay of more than %d samples does not fit in "
    "the filter's %d taps, so nothing was written.\n";
}  // namespace msg

constexpr int kFailure = 1;

// What alignment needs beyond the design, allocated at set-up.
struct Alignment {
    Alignment(int nchannel, std::size_t bins, int n, const char* procname)
    {
        try {
            gain_db.assign(static_cast<std::size_t>(nchannel), std::vector<double>(bins));
            filter_spectrum.resize(bins);
            tail.resize(static_cast<std::size_t>(n) + 1);
            level_db.resize(static_cast<std::size_t>(nchannel));
            largest.resize(static_cast<std::size_t>(nchannel));
        } catch (const std::bad_alloc&) {
            fail_exit(kFailure, msg::kNoMemory, procname);
        }
    }
    std::vector<std::vector<double>> gain_db;              // each channel's designed gain
    std::vector<std::complex<double>> filter_spectrum;     // one channel's filter on the design grid
    std::vector<double> tail;                              // backward energy sums of a corrected response
    std::vector<double> level_db;                          // each corrected response's reference level
    std::vector<double> largest;                           // each filter's largest gain, linear
};

// The direct sound of the response x through the filter whose spectrum
// work.fft.freq holds (taps long): the onset of the corrected response,
// found on a frame's worth of it from a little before the response's peak.
int corrected_arrival(const double* x, int length, int taps, room_design_work& w, Alignment& a)
{
    const int n = w.fft.size();
    const std::size_t bins = a.filter_spectrum.size();
    for (std::size_t k = 0; k < bins; ++k)
        a.filter_spectrum[k] = w.fft.freq()[k];
    int peak = 0;
    for (int i = 1; i < length; ++i)
        if (std::fabs(x[i]) > std::fabs(x[peak]))
            peak = i;
    // A linear convolution, not a circular one: the segment and the filter
    // together fit in the frame.
    const int most = n - taps + 1;
    const int start = length <= most ? 0 : std::max(0, std::min(peak - most / 2, length - most));
    const int segment = std::min(length - start, most);
    std::fill_n(w.fft.time(), n, 0.0);
    std::copy_n(x + start, segment, w.fft.time());
    w.fft.forward();
    for (std::size_t k = 0; k < bins; ++k)
        w.fft.freq()[k] *= a.filter_spectrum[k];
    w.fft.backward();
    const int m = segment + taps - 1;
    double loudest = 0.0;
    for (int i = 0; i < m; ++i)
        loudest = std::max(loudest, std::fabs(w.fft.time()[i]));
    if (!(loudest > 0.0))
        return start;
    // Scaled to a peak of 1, so that the energies neither overflow nor vanish.
    a.tail[static_cast<std::size_t>(m)] = 0.0;
    for (int i = m - 1; i >= 0; --i) {
        const double v = w.fft.time()[i] / loudest;
        a.tail[static_cast<std::size_t>(i)] = a.tail[static_cast<std::size_t>(i) + 1] + v * v;
    }
    const decay_start found = decay_onset(a.tail.data(), m);
    return start + std::max(0, found.onset);
}


// The delays that bring every arrival to the latest one; refused when they
// do not fit in the filter.
void plan_delays(std::vector<room_channel_report>& channels, int taps, double rate, const char* procname)
{
    int latest = 0, earliest = channels.front().arrival;
    for (const room_channel_report& r : channels) {
        latest = std::max(latest, r.arrival);
        earliest = std::min(earliest, r.arrival);
    }
    const int spread = latest - earliest;
    const int most = static_cast<int>(taps * kRoomAlignmentShare);
    if (spread > most)
        fail_exit(kFailure, msg::kDelayTooLong, procname, spread, 1000.0 * spread / rate, most, taps);
    for (room_channel_report& r : channels)
        r.delay = latest - r.arrival;
}

}  // namespace

void room_correction_check(const SOUND* response, const char* procname)
{
    if (response->nsample < kRoomCorrectionMinSamples)
        fail_exit(kFailure, msg::kTooShort, procname, kRoomCorrectionMinSamples);
    // The filter is written in floats, and a response beyond their range
    // would give it infinities.
    if (!samples_finite_as_float(response))
        fail_exit(kFailure, msg::kNotFinite, procname);
    for (int c = 0; c < response->nchannel; ++c) {
        const double* x = response->buffs[c];
        if (std::all_of(x, x + response->nsample, [](double v) { return v == 0.0; }))
            fail_exit(kFailure, msg::kSilent, procname, c);
    }
}

int room_correction_taps(int samplerate)
{
    if (samplerate <= 48000)
        return 65536;
    if (samplerate <= 96000)
        return 131072;
    return 262144;
}

SOUND* room_correction(const SOUND* response, const std::vector<room_target_point>& target,
                       double* attenuation_db, const char* procname)
{
    room_correction_report report;
    SOUND* filter = room_correction_run(response, target, false, &report, procname);
    *attenuation_db = report.attenuation_db;
    return filter;
}

SOUND* room_correction_run(const SOUND* response, const std::vector<room_target_point>& target, bool align,
                           room_correction_report* report, const char* procname)
{
    room_correction_check(response, procname);
    const int taps = room_correction_taps(response->samplerate);
    const double rate = response->samplerate;
    const int nchannel = response->nchannel;
    const room_target_curve curve(target, rate);
    room_design_work work(4 * taps, rate, procname);
    sound_ptr filter(sound_create(nchannel, taps, response->samplerate));
    // A single loudspeaker has nothing to be aligned with.
    align = align && nchannel > 1;
    std::optional<Alignment> alignment;
    if (align)
        alignment.emplace(nchannel, work.gain_db.size(), work.fft.size(), procname);
    report->channels.assign(static_cast<std::size_t>(nchannel), room_channel_report{});

    double largest = 0.0;
    for (int c = 0; c < nchannel; ++c) {
        room_channel_report& r = report->channels[static_cast<std::size_t>(c)];
        room_design_gain(response->buffs[c], response->nsample, curve, work);
        const room_design_shortfall shortfall = room_design_shortfall_of(work, curve);
        r.shortfall_db = shortfall.db;
        r.shortfall_at_hz = shortfall.at_hz;
        r.shortfall_from_hz = shortfall.from_hz;
        r.shortfall_to_hz = shortfall.to_hz;
        const double channel_largest = room_design_minimum_phase(work, taps, filter->buffs[c]);
        largest = std::max(largest, channel_largest);
        if (align) {
            Alignment& a = *alignment;
            a.gain_db[static_cast<std::size_t>(c)] = work.gain_db;
            a.largest[static_cast<std::size_t>(c)] = channel_largest;
            a.level_db[static_cast<std::size_t>(c)] = room_design_level_db(work, curve);
            r.arrival = corrected_arrival(response->buffs[c], response->nsample, taps, work, a);
        }
    }
    if (!align) {
        // A gain that never exceeds 0 dB cannot clip for gain.
        for (int c = 0; c < nchannel; ++c)
            for (int i = 0; i < taps; ++i)
                filter->buffs[c][i] /= largest;
        report->attenuation_db = 20.0 * std::log10(largest);
        for (room_channel_report& r : report->channels)
            r.gain_db = -report->attenuation_db;
        return filter.release();
    }

    Alignment& a = *alignment;
    plan_delays(report->channels, taps, rate, procname);
    int longest_delay = 0;
    for (const room_channel_report& r : report->channels)
        longest_delay = std::max(longest_delay, r.delay);
    // The delay comes out of the correction's own length; its start, where
    // the arrivals were found, stays as it was, and so does its gain in the
    // reference band (only the fade at its end moves).
    if (longest_delay > 0) {
        const int design_taps = taps - longest_delay;
        for (int c = 0; c < nchannel; ++c) {
            const auto at = static_cast<std::size_t>(c);
            std::copy(a.gain_db[at].begin(), a.gain_db[at].end(), work.gain_db.begin());
            double* out = filter->buffs[c];
            std::fill_n(out, taps, 0.0);
            a.largest[at] = room_design_minimum_phase(work, design_taps, out + report->channels[at].delay);
        }
    }
    // Every corrected response as loud as the loudest; then one scale that
    // brings the largest gain of them all to 0 dB.
    const double loudest = *std::max_element(a.level_db.begin(), a.level_db.end());
    double top = 0.0;
    for (int c = 0; c < nchannel; ++c) {
        const auto at = static_cast<std::size_t>(c);
        top = std::max(top, a.largest[at] * std::pow(10.0, (loudest - a.level_db[at]) / 20.0));
    }
    double least_attenuation = 1e300;
    for (int c = 0; c < nchannel; ++c) {
        const auto at = static_cast<std::size_t>(c);
        const double scale = std::pow(10.0, (loudest - a.level_db[at]) / 20.0) / top;
        for (int i = 0; i < taps; ++i)
            filter->buffs[c][i] *= scale;
        report->channels[at].gain_db = 20.0 * std::log10(scale);
        least_attenuation = std::min(least_attenuation, -report->channels[at].gain_db);
    }
    report->attenuation_db = least_attenuation;
    return filter.release();
}
