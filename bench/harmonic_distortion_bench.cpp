// SPDX-License-Identifier: GPL-3.0-or-later
// irmeter --e's processing per channel: the periodic inverse of the sweep
// (once per run) and the analysis of one channel's averaged response (the
// deconvolution, the windows and the table), for one-second periods.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "acoustics/harmonic_distortion.h"

namespace {

// A response with a 2nd and 3rd order term and a short decaying tail.
std::vector<double> response_of(const exponential_sweep& e, const SOUND* x)
{
    std::vector<double> y(static_cast<std::size_t>(e.period), 0.0);
    for (int i = 0; i < x->nsample; ++i) {
        const double v = x->buffs[0][i];
        const double u = v + 0.1 * v * v + 0.2 * v * v * v;
        for (int k = 0; k < 3; ++k)
            y[static_cast<std::size_t>((i + 100 + 37 * k) % e.period)] += u * std::pow(0.5, k);
    }
    return y;
}

void BM_SweepInverse(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const exponential_sweep e = exponential_sweep_fit(rate, rate);
    SOUND* x = exponential_sweep_signal(e);
    for (auto _ : state) {
        SOUND* v = exponential_sweep_inverse(e, x);
        benchmark::DoNotOptimize(v->buffs[0][0]);
        sound_delete(v);
    }
    sound_delete(x);
}

void BM_AnalyseOneChannel(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const exponential_sweep e = exponential_sweep_fit(rate, rate);
    SOUND* x = exponential_sweep_signal(e);
    SOUND* v = exponential_sweep_inverse(e, x);
    const std::vector<double> y = response_of(e, x);
    for (auto _ : state) {
        const harmonic_analysis a = harmonic_analyse(e, v->buffs[0], y.data());
        benchmark::DoNotOptimize(a.rows.data());
    }
    state.counters["period_s"] = 1.0;
    sound_delete(v);
    sound_delete(x);
}

BENCHMARK(BM_SweepInverse)->Arg(48000)->Arg(96000)->Arg(192000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyseOneChannel)->Arg(48000)->Arg(96000)->Arg(192000)->Unit(benchmark::kMillisecond);

}  // namespace
