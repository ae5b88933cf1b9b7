// SPDX-License-Identifier: GPL-3.0-or-later
// Throughput of the FFT engine: one block of N samples per iteration, with a
// kernel of N taps (counter "samples/s" and the equivalent direct-form
// multiply-adds "MAC/s").
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "fir/fir_FFT.h"

namespace {

std::vector<double> noise(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> v(n);
    for (double& x : v)
        x = dist(gen);
    return v;
}

void BM_block(benchmark::State& state)
{
    const int ntap = static_cast<int>(state.range(0));
    _fir* fir = fir_create(ntap, ntap);
    const int n = fir_capacity(ntap);
    const auto h = noise(static_cast<std::size_t>(ntap), 1);
    const auto in = noise(static_cast<std::size_t>(n), 2);
    std::vector<double> out(static_cast<std::size_t>(n));
    fir_set_kernel(fir, h.data(), ntap);
    for (auto _ : state) {
        fir_process(fir, n, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["samples/s"] = benchmark::Counter(double(state.iterations()) * n, benchmark::Counter::kIsRate);
    state.counters["MAC/s"] = benchmark::Counter(double(state.iterations()) * n * ntap, benchmark::Counter::kIsRate,
                                                 benchmark::Counter::kIs1000);
    fir_delete(fir);
}
BENCHMARK(BM_block)->Arg(4096)->Arg(32768)->Arg(131072)->Unit(benchmark::kMicrosecond);

// Cost of making a filter (the plans) at the sizes firrun uses.
void BM_create(benchmark::State& state)
{
    const int ntap = static_cast<int>(state.range(0));
    for (auto _ : state)
        fir_delete(fir_create(ntap, ntap));
}
BENCHMARK(BM_create)->Arg(32768)->Arg(131072)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
