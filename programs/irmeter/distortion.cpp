// SPDX-License-Identifier: GPL-3.0-or-later
#include "distortion.h"

#include <algorithm>
#include <cstdio>

#include "settings.h"

namespace {

namespace msg {
constexpr const char* kLargestThd = "%s: channel %d: largest THD %.2f %% at %s Hz\n";
constexpr const char* kNoThd = "%s: channel %d: no harmonic distortion could be measured\n";
}  // namespace msg

// The remainder of a negative number is negative in C++, so the period is added before the second
// remainder: with a period of 10, -3 gives -3, then 7, and 13 gives 3, then 13, then 3.
int wrap(long index, int period) { return static_cast<int>(((index % period) + period) % period); }

}  // namespace

// Clearing analyses first makes entry c belong to channel c, which the callers rely on when they
// number channels by index.
SOUND* deconvolve_exponential(const exponential_sweep& sweep, const SOUND* inverse, const SOUND* response,
                              std::vector<harmonic_analysis>& analyses)
{
    const int length = response->nsample;
    SOUND* impulse = sound_create(response->nchannel, length, response->samplerate);
    analyses.clear();
    for (int c = 0; c < response->nchannel; ++c) {
        analyses.push_back(harmonic_analyse(sweep, inverse->buffs[0], response->buffs[c]));
        std::copy(analyses.back().linear.begin(), analyses.back().linear.end(), impulse->buffs[c]);
    }
    return impulse;
}

int harmonics_start(const harmonic_analysis& analysis, int period, int first)
{
    // Turning the record moves sample first to 0, so the stretch moves back by as much: with a
    // period of 48000, a begin of 40000 and first at 47000, -7000 wraps to 41000.
    return wrap(static_cast<long>(analysis.gate_begin) - first, period);
}

void print_distortion(const std::vector<harmonic_analysis>& analyses)
{
    for (std::size_t c = 0; c < analyses.size(); ++c)
        std::fputs(harmonic_table(static_cast<int>(c), analyses[c].rows).c_str(), stdout);
    // The tables are flushed before the summary goes to standard error, so that they come first
    // when both streams share a terminal.
    std::fflush(stdout);
    for (std::size_t c = 0; c < analyses.size(); ++c) {
        // A negative index means that no row has a usable THD, so it is tested before it indexes
        // the rows.
        const int at = harmonic_largest_thd(analyses[c].rows);
        if (at < 0)
            progress(msg::kNoThd, static_cast<int>(c));
        else
            progress(msg::kLargestThd, static_cast<int>(c), analyses[c].rows[static_cast<std::size_t>(at)].thd_pct,
                     analyses[c].rows[static_cast<std::size_t>(at)].name);
    }
}
