// SPDX-License-Identifier: GPL-3.0-or-later
// The exports besides the Equalizer APO text (lib/equalise/apo_text.h).
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "parametric.h"

namespace {

// Negative zero compares equal to 0.0 and is replaced, so a zero never prints as "-0.0". The
// format must hold exactly one conversion for a double; text beyond 95 characters would be cut
// off.
std::string format(const char* fmt, double v)
{
    char text[96];
    std::snprintf(text, sizeof text, fmt, v == 0.0 ? 0.0 : v);
    return text;
}

// Without a default label, a compiler can warn when a new kind is not handled here.
const char* camilla_kind(biquad_kind k)
{
    switch (k) {
    case biquad_kind::low_shelf:
        return "Lowshelf";
    case biquad_kind::high_shelf:
        return "Highshelf";
    case biquad_kind::peaking:
        break;
    }
    return "Peaking";
}

// The longest rendering: ten seconds holds the decay of any filter the fit
// may choose (a cut of Q 10 at 10 Hz is 100 dB down within about 4 s).
constexpr double kLongestRendering = 10.0;  // s

}  // namespace

// Builds two sections side by side: each filter is defined under "filters" and its name is
// collected for the channel's step under "pipeline". Both must use the same name, since the
// pipeline refers to filters by name alone.
std::string parametric_camilladsp_text(const parametric_result& r)
{
    std::string filters = "filters:\n";
    filters += "  preamp:\n    type: Gain\n    parameters:\n      gain: " + format("%.1f", r.preamp_db) + "\n";
    std::string pipeline = "pipeline:\n";
    for (std::size_t c = 0; c < r.filters.size(); ++c) {
        const std::string prefix = "channel_" + std::to_string(c) + "_";
        // The preamp is defined once but heads every channel's list. An aligned channel 0 lists
        // preamp, channel_0_delay, channel_0_gain, then channel_0_peq_1 onwards.
        std::vector<std::string> names = {"preamp"};
        if (r.alignment) {
            filters += "  " + prefix + "delay:\n    type: Delay\n    parameters:\n      delay: " +
                       format("%.2f", r.delay_ms[c]) + "\n      unit: ms\n";
            filters += "  " + prefix + "gain:\n    type: Gain\n    parameters:\n      gain: " +
                       format("%.1f", r.gain_db[c]) + "\n";
            names.push_back(prefix + "delay");
            names.push_back(prefix + "gain");
        }
        for (std::size_t i = 0; i < r.filters[c].size(); ++i) {
            const parametric_filter& f = r.filters[c][i];
            const std::string name = prefix + "peq_" + std::to_string(i + 1);
            filters += "  " + name + ":\n    type: Biquad\n    parameters:\n      type: " + camilla_kind(f.kind) +
                       "\n      freq: " + format("%.0f", f.frequency_hz) + "\n      gain: " +
                       format("%.1f", f.gain_db) + "\n      q: " + format("%.2f", f.q) + "\n";
            names.push_back(name);
        }
        pipeline += "  - type: Filter\n    channel: " + std::to_string(c) + "\n    names:\n";
        for (const std::string& n : names)
            pipeline += "      - " + n + "\n";
    }
    return "# Room correction by eqcalc --q: parametric filters per channel.\n"
           "# Merge filters and pipeline into a CamillaDSP configuration that has your devices.\n" +
           filters + pipeline;
}

// Writes biquads only; the preamp, delays and gains of the result do not enter this text.
// Numbering restarts at biquad1 for each channel, and a blank line parts the channels.
std::string parametric_minidsp_text(const parametric_result& r)
{
    std::string out;
    for (std::size_t c = 0; c < r.filters.size(); ++c) {
        if (c > 0)
            out += "\n";
        const std::vector<parametric_filter>& fs = r.filters[c];
        for (std::size_t i = 0; i < fs.size(); ++i) {
            // Coefficients hold for one sample rate only, so they are designed for the device's
            // rate, not the response's.
            const biquad_coefficients s = biquad_design(fs[i], r.coefficient_rate);
            // miniDSP's feedback coefficients carry the opposite sign:
            // y = b0 x + b1 x1 + b2 x2 + a1 y1 + a2 y2.
            out += "biquad" + std::to_string(i + 1) + ",\n";
            // Seventeen significant digits let a double be read back exactly.
            out += format("b0=%.17g,\n", s.b0) + format("b1=%.17g,\n", s.b1) + format("b2=%.17g,\n", s.b2);
            out += format("a1=%.17g,\n", -s.a1);
            // The comma separates entries, so the last line of a channel's last biquad goes
            // without one.
            out += format(i + 1 < fs.size() ? "a2=%.17g,\n" : "a2=%.17g\n", -s.a2);
        }
    }
    return out;
}

// Renders each channel's filters as an impulse response at the response's own rate, with preamp,
// gain and delay included.
SOUND* parametric_rendering(const parametric_result& r)
{
    // At 48000 Hz this is 480000 samples.
    const int most = static_cast<int>(kLongestRendering * r.samplerate);
    std::vector<std::vector<double>> channels;
    std::size_t longest = 0;
    for (std::size_t c = 0; c < r.filters.size(); ++c) {
        // The preamp and the channel's gain add up because both are in dB; the delay uses whole
        // samples, not the rounded milliseconds.
        const double gain = r.preamp_db + (r.alignment ? r.gain_db[c] : 0.0);
        const int delay = r.alignment ? r.delay_samples[c] : 0;
        channels.push_back(biquad_cascade_impulse(r.filters[c], r.samplerate, gain, delay, most));
        longest = std::max(longest, channels.back().size());
    }
    // The impulses may differ in length, while a record has one length for all channels; shorter
    // ones are filled up with zeros.
    SOUND* out = sound_create(static_cast<int>(channels.size()), static_cast<int>(longest), r.samplerate);
    for (std::size_t c = 0; c < channels.size(); ++c)
        for (std::size_t i = 0; i < longest; ++i)
            out->buffs[c][i] = i < channels[c].size() ? channels[c][i] : 0.0;
    return out;
}
