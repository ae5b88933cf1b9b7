// SPDX-License-Identifier: GPL-3.0-or-later
// eqcalc --q's work between reading and writing: ten parametric filters
// fitted to the room correction of one channel, 1 s at 48 kHz, of a room
// with bass modes, a floor reflection and a diffuse tail. The goal is under
// 2 s.
#include <benchmark/benchmark.h>

#include <cmath>

#include "audio/sound.h"
#include "equalise/parametric_eq.h"

namespace {

SOUND* modal_room()
{
    const int rate = 48000;
    SOUND* s = sound_create(1, rate, rate);
    unsigned seed = 11;
    constexpr double kModes[][3] = {{37, 0.0012, 0.5}, {52, 0.002, 0.4}, {71, 0.0015, 0.6}, {96, 0.001, 0.3},
                                    {130, 0.0008, 0.4}, {170, 0.0006, 0.3}, {240, 0.0005, 0.25}};
    const int onset = 100;
    for (int j = 0; j < rate; ++j) {
        seed = seed * 1664525u + 1013904223u;
        const double noise = static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
        double v = 0.0;
        if (j >= onset) {
            const double t = static_cast<double>(j - onset) / rate;
            v += 0.02 * noise * std::exp(-6.9 * t / 0.4);
            for (const auto& m : kModes)
                v += m[1] * std::exp(-6.9 * t / m[2]) * std::sin(6.283185307179586 * m[0] * t);
        }
        s->buffs[0][j] = v;
    }
    s->buffs[0][onset] += 1.0;
    s->buffs[0][onset + 120] += 0.6;
    return s;
}

void BM_TenFiltersOneChannel(benchmark::State& state)
{
    const sound_ptr room(modal_room());
    parametric_request request;
    request.limits.count = 10;
    for (auto _ : state) {
        const std::vector<parametric_channel> out = parametric_eq_design(room.get(), {}, request, "bench");
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_TenFiltersOneChannel)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
