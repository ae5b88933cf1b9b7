// SPDX-License-Identifier: GPL-3.0-or-later
// Throughput of the direct-form engine, in multiply-adds per second
// ("MAC/s" counter), on every instruction set this CPU runs and on two
// channels through fir_process_thread.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "fir/fir_vect.h"
#include "fir/internal/fir_vect_paths.h"

namespace {

// The default block, and the blocks irmeter passes per call.
constexpr int kBlock = 4096;
constexpr int kMeterBlock = 48000;
constexpr int kMeterTail = 32768;

// The generator is seeded by the caller, so a given seed yields the same samples on every run and
// timings compare like with like.
std::vector<double> noise(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> v(n);
    for (double& x : v)
        x = dist(gen);
    return v;
}

// Builds the kernel, the input and the filter once, outside the timed loop, then pushes the same
// block through the filter on each iteration, so only fir_process is measured.
void one_channel(benchmark::State& state, const char* path, int block)
{
    // The path is chosen without naming a filter, so the choice outlives this benchmark. It is
    // tested before anything is allocated, which lets the early return go without cleanup.
    if (!fir_vect_use_path(path)) {
        state.SkipWithError("this CPU does not run that path");
        return;
    }
    const int ntap = static_cast<int>(state.range(0));
    const auto h = noise(static_cast<std::size_t>(ntap), 1);
    const auto in = noise(static_cast<std::size_t>(block), 2);
    std::vector<double> out(static_cast<std::size_t>(block));
    _fir* fir = fir_create(ntap, block);
    fir_set_kernel(fir, h.data(), ntap);
    for (auto _ : state) {
        fir_process(fir, block, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    // Each output sample costs ntap multiply-adds: 4096 samples with 32768 taps make 134217728 per
    // iteration. Starting from a double keeps the whole product out of integer arithmetic.
    state.counters["MAC/s"] = benchmark::Counter(double(state.iterations()) * block * ntap,
                                                 benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
    fir_delete(fir);
    // Puts back the last path of the list, because BM_threads selects none itself and would
    // otherwise run on whatever path was measured before it.
    fir_vect_use_path(fir_dot_paths().back().name);
}

void BM_scalar(benchmark::State& s) { one_channel(s, "scalar", kBlock); }
void BM_sse2(benchmark::State& s) { one_channel(s, "sse2", kBlock); }
void BM_avx2(benchmark::State& s) { one_channel(s, "avx2", kBlock); }
void BM_avx512(benchmark::State& s) { one_channel(s, "avx512", kBlock); }
// Second argument: samples per call.
void BM_avx512_block(benchmark::State& s) { one_channel(s, "avx512", static_cast<int>(s.range(1))); }

BENCHMARK(BM_scalar)->Arg(32768)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sse2)->Arg(32768)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_avx2)->Arg(32768)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_avx512)->Arg(1024)->Arg(32768)->Arg(131072)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_avx512_block)
    ->Args({32768, kMeterBlock})
    ->Args({32768, kMeterTail})
    ->Unit(benchmark::kMillisecond);

// Channels on their own threads, with the default (widest) path; the third
// argument is the samples per call. Wall-clock
// time, since the work happens on the driver's threads.
void BM_threads(benchmark::State& state)
{
    const int ntap = static_cast<int>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    const int block = static_cast<int>(state.range(2));
    const auto h = noise(static_cast<std::size_t>(ntap), 1);
    SOUND* in = sound_create(channels, block, 48000);
    SOUND* out = sound_create(channels, block, 48000);
    std::vector<_fir*> firs;
    for (int c = 0; c < channels; ++c) {
        // Seeds from 3 up give each channel its own input, distinct from the kernel's seed 1. The
        // kernel is shared, but each channel gets its own filter.
        const auto s = noise(static_cast<std::size_t>(block), 3 + c);
        std::copy(s.begin(), s.end(), in->buffs[c]);
        firs.push_back(fir_create(ntap, block));
        fir_set_kernel(firs.back(), h.data(), ntap);
    }
    // The call is given no count of filters, so firs must hold one for each channel of in, in
    // channel order.
    for (auto _ : state)
        fir_process_thread(firs.data(), in, out);
    // Two channels of 48000 samples with 32768 taps make 3145728000 multiply-adds, beyond a 32-bit
    // int; the leading double avoids that overflow.
    state.counters["MAC/s"] = benchmark::Counter(double(state.iterations()) * block * ntap * channels,
                                                 benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
    for (_fir* f : firs)
        fir_delete(f);
    sound_delete(in);
    sound_delete(out);
}

// Each block size runs with one and then two channels: if the threads ran fully in parallel, the
// second MAC/s figure would be twice the first.
BENCHMARK(BM_threads)
    ->Args({32768, 1, kBlock})
    ->Args({32768, 2, kBlock})
    ->Args({32768, 1, kMeterBlock})
    ->Args({32768, 2, kMeterBlock})
    ->Args({32768, 1, kMeterTail})
    ->Args({32768, 2, kMeterTail})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
