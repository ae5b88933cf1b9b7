// SPDX-License-Identifier: GPL-3.0-or-later
#include "equalise/inverse.h"

#include <gsl/gsl_fft_complex.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "audio/peak_normalise.h"
#include "base/channel_threads.h"
#include "spectral/fft_frame.h"
#include "equalise/inverse_lib.h"
#include "equalise/removespike.h"

namespace {

constexpr double kPowerFloor = 1e-8;

struct Channel {
    std::vector<double> spectrum;  // N complex points, interleaved
    std::vector<double> power;     // N values
    std::vector<double> spikes;    // 3N values: remove_spikes' work area
};

void invert_channel(const double* x, int length, int frame, int offset, Channel& ch)
{
    std::fill(ch.spectrum.begin(), ch.spectrum.end(), 0.0);
    double* z = ch.spectrum.data();
    for (int j = 0; j < length; ++j)
        z[2 * (offset + j)] = fft_frame_hamming(j, length) * x[j];

    gsl_fft_complex_radix2_forward(z, 1, static_cast<std::size_t>(frame));
    for (int k = 0; k < frame; ++k)
        ch.power[k] = z[2 * k] * z[2 * k] + z[2 * k + 1] * z[2 * k + 1] + kPowerFloor;
    remove_spikes_with(ch.power.data(), frame, ch.spikes.data());
    for (int k = 0; k < frame; ++k) {
        z[2 * k] = z[2 * k] / ch.power[k];
        z[2 * k + 1] = -z[2 * k + 1] / ch.power[k];
    }
    gsl_fft_complex_radix2_inverse(z, 1, static_cast<std::size_t>(frame));
}

// Inverts every channel, each on a thread of its own: the channels share
// nothing until the common cut, so the result is the same bits as one after
// the other. Everything a channel needs is allocated beforehand, on the
// calling thread: a worker has no failure to report.
void invert_channels(SOUND* response, int frame, int offset, std::array<Channel, SOUND_MAX_CHANNELS>& work)
{
    auto invert = [&](int c) { invert_channel(response->buffs[c], response->nsample, frame, offset, work[c]); };
    channel_threads_run(response->nchannel, invert);
}

}  // namespace

SOUND* inverse_signal(SOUND* response)
{
    const int nchannel = response->nchannel;
    const int length = response->nsample;
    const int frame = fft_frame_size_or(length, inverse_lib_out_of_memory);
    const int offset = (frame - length) / 2;

    std::array<Channel, SOUND_MAX_CHANNELS> work;
    try {
        for (int c = 0; c < nchannel; ++c) {
            work[c].spectrum.resize(2 * static_cast<std::size_t>(frame));
            work[c].power.resize(static_cast<std::size_t>(frame));
            work[c].spikes.resize(3 * static_cast<std::size_t>(frame));
        }
    } catch (const std::bad_alloc&) {
        inverse_lib_out_of_memory();
    }

    invert_channels(response, frame, offset, work);

    SOUND* inverse = sound_create(nchannel, length, response->samplerate);

    // One peak for all channels: the first channel, then the lowest index,
    // wins a tie.
    double largest = 0.0;
    int position = offset;
    for (int c = 0; c < nchannel; ++c) {
        const sample_peak p = peak_find(work[c].spectrum.data(), frame, 2);
        if (p.magnitude > largest) {
            largest = p.magnitude;
            position = p.index;
        }
    }

    int start = position - length / 2;
    if (start < 0)
        start = 0;
    if (start > frame - length)
        start = frame - length;
    for (int c = 0; c < nchannel; ++c) {
        const double* z = work[c].spectrum.data();
        for (int j = 0; j < length; ++j)
            inverse->buffs[c][j] = z[2 * (start + j)];
    }
    return inverse;
}
