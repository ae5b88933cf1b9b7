// SPDX-License-Identifier: GPL-3.0-or-later
#include "equalise/inverse_power.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "spectral/fft_frame.h"
#include "equalise/inverse_lib.h"
#include "spectral/powerspectrum.h"

namespace {

// Each channel's power spectrum is turned into its regularised reciprocal and then back into a
// filter as long as the response. The response sits in the middle of a zero frame, the reference
// level and the floor are both read from its spectrum, and the result is cut out at the same
// offset. The work vectors power and time serve all channels in turn, so nothing in them outlives
// one pass of the loop.
constexpr double kBandLow = 800.0;  // Hz, the reference band, both ends included
constexpr double kBandHigh = 1200.0;
constexpr double kBandCentre = 1000.0;
constexpr double kNoFloor = 1e30;

// Mean power over the reference band; the bin nearest its centre when the
// bins are too far apart for any to fall inside.
double reference_level(const std::vector<double>& power, int bins, double spacing)
{
    double sum = 0.0;
    int count = 0;
    for (int j = 0; j < bins; ++j) {
        const double f = j * spacing;
        if (f >= kBandLow && f <= kBandHigh) {
            sum += power[j];
            ++count;
        }
    }
    if (count > 0)
        return sum / count;
    int nearest = 0;
    for (int j = 1; j < bins; ++j)
        if (std::fabs(j * spacing - kBandCentre) < std::fabs(nearest * spacing - kBandCentre))
            nearest = j;
    return power[nearest];
}

// Zero bins are passed over so that power + floor stays above zero in each division. A channel
// whose bins are all zero gets 1e30, and its reference of 0 then yields a filter of zeros.
double smallest_positive(const std::vector<double>& power, int bins)
{
    double floor = kNoFloor;
    bool found = false;
    for (int j = 0; j < bins; ++j) {
        if (power[j] > 0.0 && (!found || power[j] < floor)) {
            floor = power[j];
            found = true;
        }
    }
    return floor;
}

}  // namespace

SOUND* inverse_signal_power(SOUND* response)
{
    const int length = response->nsample;
    const int frame = fft_frame_size_or(length, inverse_lib_out_of_memory);
    const int bins = frame / 2 + 1;
    const double spacing = static_cast<double>(response->samplerate) / frame;
    // A response of 1000 samples gets a frame of 2048 and an offset of 524.
    const int offset = (frame - length) / 2;

    std::vector<double> power;
    std::vector<double> time;
    try {
        power.resize(static_cast<std::size_t>(frame));
        time.resize(static_cast<std::size_t>(frame));
    } catch (const std::bad_alloc&) {
        inverse_lib_out_of_memory();
    }

    SOUND* inverse = sound_create(response->nchannel, length, response->samplerate);
    for (int c = 0; c < response->nchannel; ++c) {
        // The frame still holds the previous channel's inverse, and the copy below covers only its
        // middle.
        std::fill(time.begin(), time.end(), 0.0);
        std::copy(response->buffs[c], response->buffs[c] + length, time.begin() + offset);
        powerspectrum(time.data(), frame, power.data(), 1);

        const double reference = reference_level(power, bins, spacing);
        const double floor = smallest_positive(power, bins);
        // The weakest positive bin gets reference / (2 * floor), half its plain reciprocal; bins
        // far above the floor are inverted almost exactly.
        for (int j = 0; j < bins; ++j)
            power[j] = reference / (power[j] + floor);

        inverse_powerspectrum(frame, power.data(), time.data());
        std::copy(time.begin() + offset, time.begin() + offset + length, inverse->buffs[c]);
    }
    return inverse;
}
