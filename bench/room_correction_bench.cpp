// SPDX-License-Identifier: GPL-3.0-or-later
// The room correction of a two-channel response of 1 s at 48 kHz (what
// eqcalc --c does between reading and writing): a room with a ringing mode,
// reflections, a decaying diffuse tail and a noise floor. The goal is at
// most 1 s for the whole program. The same with the loudspeakers aligned
// (eqcalc --ca): the arrival of each corrected response and the second,
// shortened design of the delayed filters come on top.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "equalise/room_correction.h"
#include "audio/sound.h"

namespace {

SOUND* measured_room()
{
    const int rate = 48000;
    SOUND* s = sound_create(2, rate, rate);
    unsigned seed = 7;
    for (int c = 0; c < 2; ++c) {
        const int onset = 240 + 60 * c;
        for (int j = 0; j < rate; ++j) {
            seed = seed * 1664525u + 1013904223u;
            const double noise = static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
            double v = 1e-4 * noise;
            if (j >= onset) {
                const double t = static_cast<double>(j - onset) / rate;
                v += 0.05 * noise * std::exp(-6.9 * t / 0.4);
                v += 0.02 * std::exp(-6.9 * t / 0.6) * std::sin(6.283185307179586 * (55.0 + 10 * c) * t);
            }
            s->buffs[c][j] = v;
        }
        s->buffs[c][onset] += 0.9;
        s->buffs[c][onset + 150] += 0.3;
    }
    return s;
}

void BM_room_correction(benchmark::State& state)
{
    SOUND* response = measured_room();
    const std::vector<room_target_point> flat;
    double attenuation_db = 0.0;
    for (auto _ : state)
        sound_delete(room_correction(response, flat, &attenuation_db, "room_correction_bench"));
    sound_delete(response);
}

void BM_room_correction_aligned(benchmark::State& state)
{
    SOUND* response = measured_room();
    const std::vector<room_target_point> flat;
    room_correction_report report;
    for (auto _ : state)
        sound_delete(room_correction_run(response, flat, true, &report, "room_correction_bench"));
    sound_delete(response);
}

}  // namespace

BENCHMARK(BM_room_correction)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_room_correction_aligned)->Unit(benchmark::kMillisecond);
