// SPDX-License-Identifier: GPL-3.0-or-later
// Throughput of the partitioned convolver as the roomfir plugin drives it:
// stereo, one second (48000 frames) per iteration in periods of 1024
// frames, filters of 65536 taps of decaying noise. Arguments: the partition
// and whether the long levels may run on workers (1) or all run on the
// caller's thread (0). Counter "frames/s"; CPU time includes the workers'
// (UseRealTime is off, MeasureProcessCPUTime on).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "live/partitioned.h"

namespace {

constexpr int kTaps = 65536;
constexpr int kFrames = 48000;
constexpr int kPeriod = 1024;

std::vector<double> decaying_noise(int n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<double> dist(0.0, 0.01);
    std::vector<double> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        v[static_cast<std::size_t>(i)] = dist(gen) * std::exp(-6.0 * i / n);
    return v;
}

void BM_stereo_65536_taps(benchmark::State& state)
{
    const std::vector<double> left = decaying_noise(kTaps, 1);
    const std::vector<double> right = decaying_noise(kTaps, 2);
    const double* filter[] = {left.data(), right.data()};
    partitioned_setup setup;
    setup.partition = static_cast<int>(state.range(0));
    setup.nchannel = 2;
    setup.filter = filter;
    setup.nfilter = 2;
    setup.ntap = kTaps;
    setup.threads = state.range(1) != 0;
    if (!setup.threads)
        setup.inline_limit = 1 << 30;
    std::string why;
    auto conv = partitioned_convolver::create(setup, why);
    if (!conv) {
        state.SkipWithError(why.c_str());
        return;
    }
    std::vector<float> a(kFrames), b(kFrames);
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    for (int i = 0; i < kFrames; ++i) {
        a[static_cast<std::size_t>(i)] = dist(gen);
        b[static_cast<std::size_t>(i)] = dist(gen);
    }
    for (auto _ : state) {
        for (int at = 0; at < kFrames; at += kPeriod) {
            float* channels[] = {a.data() + at, b.data() + at};
            conv->process(channels, channels, kPeriod < kFrames - at ? kPeriod : kFrames - at);
        }
        benchmark::DoNotOptimize(a.data());
    }
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_stereo_65536_taps)
    ->ArgsProduct({{64, 256, 1024}, {0, 1}})
    ->ArgNames({"partition", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
