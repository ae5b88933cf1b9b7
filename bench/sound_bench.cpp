// SPDX-License-Identifier: GPL-3.0-or-later
// WAVE files written and read whole: a minute of stereo 48 kHz, in both
// formats. wave_write goes through the block writer (a temporary file,
// renamed when complete), so this is where its cost would show.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "audio/sound.h"
#include "process.h"

namespace {

constexpr int kRate = 48000;
constexpr int kSamples = 60 * kRate;

sound_ptr minute()
{
    sound_ptr s(sound_create(2, kSamples, kRate));
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kSamples; ++i)
            s->buffs[c][i] = 0.5 * ((i * (c + 3)) % 1001 - 500) / 500.0;
    return s;
}

// Argument: the format (1: 16-bit PCM, 3: 32-bit float).
void BM_wave_write(benchmark::State& state)
{
    TempDir dir;
    const sound_ptr s = minute();
    const std::string path = dir.file("minute.wav");
    for (auto _ : state)
        wave_write(s.get(), path.c_str(), static_cast<int>(state.range(0)));
}
BENCHMARK(BM_wave_write)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_wave_read(benchmark::State& state)
{
    TempDir dir;
    const sound_ptr s = minute();
    const std::string path = dir.file("minute.wav");
    wave_write(s.get(), path.c_str(), static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const sound_ptr r(wave_read(path.c_str()));
        benchmark::DoNotOptimize(r->buffs[0][0]);
    }
}
BENCHMARK(BM_wave_read)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace
