// SPDX-License-Identifier: GPL-3.0-or-later
// How many times faster than real time the card's acoustic path runs.
// "realtime" is seconds of audio processed per second of CPU: the card keeps
// up while it stays well above 1.
#include "acoustic_path.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// args: rate, block, room seconds, playback channels, capture channels
void BM_RoomPath(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    AcousticSettings s;
    s.block = static_cast<int>(state.range(1));
    const auto taps = static_cast<std::size_t>(state.range(2) * rate);
    s.nplay = static_cast<int>(state.range(3));
    s.ncap = static_cast<int>(state.range(4));
    s.latency = 100;
    s.noise_rms = 1e-4;
    std::mt19937 gen(1);
    std::normal_distribution<double> g;
    for (int p = 0; p < s.nplay * s.ncap; ++p) {
        std::vector<double> h(taps);
        for (std::size_t k = 0; k < taps; ++k)
            h[k] = 0.1 * g(gen) * std::exp(-6.9 * static_cast<double>(k) / static_cast<double>(taps));
        s.room.push_back(std::move(h));
    }
    AcousticPath path;
    if (!path.configure(s).empty()) {
        state.SkipWithError("configure failed");
        return;
    }
    std::vector<double> in(static_cast<std::size_t>(s.nplay * s.block));
    for (auto& v : in)
        v = 0.1 * g(gen);
    std::vector<std::int16_t> out(static_cast<std::size_t>(s.ncap * s.block));
    for (auto _ : state) {
        path.process(in.data(), out.data(), -1);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * s.block / rate,
                                                    benchmark::Counter::kIsRate);
}
// The demanding cases: a 1 s room, two loudspeakers, one and two microphones.
BENCHMARK(BM_RoomPath)->Args({48000, 256, 1, 2, 1})->Args({48000, 256, 1, 2, 2})->Args({96000, 512, 1, 2, 2})->Args({192000, 1024, 1, 2, 2})->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
