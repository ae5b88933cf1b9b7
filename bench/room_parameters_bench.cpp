// SPDX-License-Identifier: GPL-3.0-or-later
// One minute of 8-channel 48 kHz impulse response, analysed as
// decaycurve --r does: the library alone (room_parameters_channels, serial
// and with two workers) and the whole program on a WAVE file (reading,
// analysis and report). Each iteration is one minute of response.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "process.h"
#include "acoustics/room_parameters.h"
#include "audio/sound.h"

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 8;
constexpr int kSamples = 60 * kRate;

// A direct sound and a decaying noise tail (RT60 1.2 s) over a steady noise
// floor 70 dB down: the shape of a long measured response.
std::vector<std::vector<double>> responses()
{
    std::vector<std::vector<double>> x(kChannels, std::vector<double>(kSamples));
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (int c = 0; c < kChannels; ++c) {
        for (int i = 0; i < kSamples; ++i)
            x[c][i] = 0.05 * noise(rng) * std::pow(10.0, -3.0 * i / (1.2 * kRate)) + 3e-4 * noise(rng);
        x[c][100 + 37 * c] = 0.9;
    }
    return x;
}

// Argument: the number of workers (1: the serial path).
void BM_room_parameters_library(benchmark::State& state)
{
    const auto x = responses();
    std::vector<const double*> channels;
    for (const auto& ch : x)
        channels.push_back(ch.data());
    std::vector<room_parameters_row> rows(kChannels * ROOM_PARAMETERS_ROWS);
    for (auto _ : state) {
        room_parameters_channels(channels.data(), kChannels, kSamples, kRate, static_cast<int>(state.range(0)),
                                 rows.data());
        benchmark::DoNotOptimize(rows.data());
    }
}
BENCHMARK(BM_room_parameters_library)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_decaycurve_report_program(benchmark::State& state)
{
    TempDir dir;
    {
        const auto x = responses();
        SOUND* s = sound_create(kChannels, kSamples, kRate);
        for (int c = 0; c < kChannels; ++c)
            for (int i = 0; i < kSamples; ++i)
                s->buffs[c][i] = x[c][i];
        wave_write(s, dir.file("minute.wav").c_str(), 3);
        sound_delete(s);
    }
    const std::vector<std::string> argv = {program_path("decaycurve"), "--r", dir.file("minute.wav")};
    for (auto _ : state) {
        const RunResult r = run_program(argv);
        if (r.status != 0) {
            state.SkipWithError(("decaycurve failed: " + r.err).c_str());
            break;
        }
    }
}
BENCHMARK(BM_decaycurve_report_program)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
