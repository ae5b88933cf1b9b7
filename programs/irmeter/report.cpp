// SPDX-License-Identifier: GPL-3.0-or-later
// The direct sound of each channel and the report line that tells of it.
#include "report.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "acoustics/direct_sound.h"
#include "settings.h"

namespace {

namespace msg {
// Locates each channel's direct sound in a periodic impulse response and turns it into printed
// figures. Every search goes through onset_of_channel(), whose peak of 0 marks a silent channel;
// onset_of() and period_start() skip such channels when they combine the onsets. report_channel()
// measures delay, input peak and noise level by reading the impulse around its period, and
// report() prints the result one line per channel.
constexpr const char* kReport =
    "%s: channel %d: delay %d samples (%.2f ms), input peak %.1f dBFS, impulse-to-noise ratio %s%.1f dB\n";
constexpr const char* kBeyond = "> ";
constexpr const char* kSilent = "%s: channel %d: silent\n";
}  // namespace msg

double to_db(double magnitude) { return 20.0 * std::log10(magnitude); }

// The remainder in C++ keeps the sign of the dividend, so the period is added before a second
// remainder: -3 with period 10 gives -3, then 7.
int wrap(long index, int period) { return static_cast<int>(((index % period) + period) % period); }

}  // namespace

ChannelOnset onset_of_channel(const double* x, int period, int window)
{
    ChannelOnset o;
    const direct_sound found = direct_sound_of(x, period, window, true);
    if (found.onset >= 0) {
        o.peak = std::fabs(x[found.peak]);
        o.peak_at = found.peak;
        o.onset = found.onset;
    }
    return o;
}

int onset_of(const SOUND* impulse, int period, int window)
{
    int onset = -1;
    for (int c = 0; c < impulse->nchannel; ++c) {
        const ChannelOnset o = onset_of_channel(impulse->buffs[c], period, window);
        // Compared as plain indices, not around the period: onsets 990 and 10 give 10 here, while
        // period_start() prefers 990.
        if (o.peak > 0.0 && (onset < 0 || o.onset < onset))
            onset = o.onset;
    }
    return onset < 0 ? 0 : onset;
}

int period_start(const SOUND* impulse, int period, int lead)
{
    // Read around the period: the earliest onset is the one from which all
    // the others lie the shortest way ahead, wherever the period's end falls.
    std::vector<int> onsets;
    for (int c = 0; c < impulse->nchannel; ++c) {
        const ChannelOnset o = onset_of_channel(impulse->buffs[c], period, lead);
        if (o.peak > 0.0)
            onsets.push_back(o.onset);
    }
    int earliest = 0;
    int shortest = period;
    for (const int from : onsets) {
        int stretch = 0;
        // With period 1000 and onsets 990 and 10, starting from 990 the stretch is 20 and from 10
        // it is 980, so 990 is taken.
        for (const int to : onsets)
            stretch = std::max(stretch, wrap(static_cast<long>(to) - from, period));
        if (stretch < shortest) {
            shortest = stretch;
            earliest = from;
        }
    }
    // When all channels are silent earliest is still 0, and the start lies lead samples before the
    // period's end.
    return wrap(static_cast<long>(earliest) - lead, period);
}

ChannelReport report_channel(const SOUND* response, const SOUND* impulse, int c, int first_delay, int rate,
                             int noise_end)
{
    const int period = impulse->nsample;
    const int window = rate / 100;
    const ChannelOnset o = onset_of_channel(impulse->buffs[c], period, window);
    ChannelReport r;
    r.delay = wrap(static_cast<long>(first_delay) + o.onset, period);
    double input_peak = 0.0;
    for (int i = 0; i < response->nsample; ++i)
        input_peak = std::fmax(input_peak, std::fabs(response->buffs[c][i]));
    r.input_peak_db = to_db(input_peak);
    // At least one sample, so that the mean below never divides by 0 for a period under 8.
    const int noise_length = std::max(1, period / 8);
    // May be negative, which wrap() resolves below: onset 1000, window 480 and period 65536 give
    // 1000 - 480 - 8192 = -7672, read from 57864 on.
    const long noise_start =
        (noise_end >= 0 ? static_cast<long>(noise_end) : static_cast<long>(o.onset) - window) - noise_length;
    double energy = 0.0;
    for (int k = 0; k < noise_length; ++k) {
        const double v = impulse->buffs[c][wrap(noise_start + k, period)];
        energy += v * v;
    }
    const double noise_rms = std::sqrt(energy / noise_length);
    r.silent = o.peak == 0.0;
    if (!r.silent) {
        // Compared as amplitudes, so that a noise of 0 needs no division.
        r.beyond_largest = noise_rms * std::pow(10.0, kLargestImpulseToNoiseDb / 20.0) <= o.peak;
        r.impulse_to_noise_db = r.beyond_largest ? kLargestImpulseToNoiseDb : to_db(o.peak / noise_rms);
    }
    return r;
}

void report(const SOUND* response, const SOUND* impulse, int first_delay, const std::vector<int>& noise_end)
{
    for (int c = 0; c < impulse->nchannel; ++c) {
        // A list shorter than the channels leaves the remaining ones at -1, the stretch before
        // their onset.
        const int end = static_cast<std::size_t>(c) < noise_end.size() ? noise_end[static_cast<std::size_t>(c)] : -1;
        const ChannelReport r = report_channel(response, impulse, c, first_delay, Sampling, end);
        if (r.silent) {
            progress(msg::kSilent, c);
            continue;
        }
        progress(msg::kReport, c, r.delay, 1000.0 * r.delay / Sampling, r.input_peak_db,
                 r.beyond_largest ? msg::kBeyond : "", r.impulse_to_noise_db);
    }
}
