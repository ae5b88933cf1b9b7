// SPDX-License-Identifier: GPL-3.0-or-later
// Inversion of a two-channel measured response of 80768 samples per channel
// (what irmeter writes at 48 kHz with a one-second period): 262144-point
// frames.
#include <benchmark/benchmark.h>

#include <cmath>

#include "equalise/inverse.h"
#include "equalise/inverse_power.h"
#include "audio/sound.h"

namespace {

// The caller owns the result and must release it with sound_delete.
SOUND* measured_response()
{
    const int length = 80768;
    SOUND* s = sound_create(2, length, 48000);
    unsigned seed = 1;
    for (int c = 0; c < 2; ++c) {
        // The second channel starts 40 samples after the first, at 32808 instead of 32768.
        const int onset = 32768 + 40 * c;
        for (int j = 0; j < length; ++j) {
            seed = seed * 1664525u + 1013904223u;
            // The shift leaves 24 bits, so the quotient lies in [0, 1) and the noise within 0.0005
            // of zero.
            double v = 1e-3 * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5);
            // Before the onset there is only noise. At the onset the added term is 0.5, and 300
            // samples later its envelope has fallen to about 0.18.
            if (j >= onset)
                v += 0.5 * std::exp(-(j - onset) / 300.0) * std::cos(0.13 * (j - onset));
            s->buffs[c][j] = v;
        }
    }
    return s;
}

void BM_inverse_signal(benchmark::State& state)
{
    SOUND* response = measured_response();
    // Every result is freed inside the loop, so the time includes sound_delete.
    for (auto _ : state)
        sound_delete(inverse_signal(response));
    sound_delete(response);
}

void BM_inverse_signal_power(benchmark::State& state)
{
    SOUND* response = measured_response();
    for (auto _ : state)
        sound_delete(inverse_signal_power(response));
    sound_delete(response);
}

}  // namespace

BENCHMARK(BM_inverse_signal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_inverse_signal_power)->Unit(benchmark::kMillisecond);
