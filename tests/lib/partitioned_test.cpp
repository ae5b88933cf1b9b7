// SPDX-License-Identifier: GPL-3.0-or-later
#include "live/partitioned.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <pthread.h>
#include <sched.h>

#include <string>
#include <thread>
#include <vector>

#include "live/internal/partition_mac.h"
#include "live/internal/partitioned_internals.h"
#include "reference_signals.h"

namespace {

// Float transforms leave errors near -130 dB of the output; a wrong
// partition, a lost block or a misplaced level shows up above -60 dB.
constexpr double kFloatDb = -100.0;

struct Stream {
    std::vector<std::vector<float>> channels;
    int frames() const { return static_cast<int>(channels[0].size()); }
};

Stream random_stream(int nchannel, int frames, unsigned seed)
{
    Stream s;
    for (int c = 0; c < nchannel; ++c) {
        const Signal x = random_signal(static_cast<std::size_t>(frames), seed + 17U * static_cast<unsigned>(c), 0.5);
        s.channels.emplace_back(x.begin(), x.end());
    }
    return s;
}

// The stream handed to the convolver in blocks of the given sizes (cycled),
// as a sound card's periods would come; every output starts as NaN, so a
// frame the convolver skips shows.
Stream run_in_blocks(partitioned_convolver& conv, const Stream& in, const std::vector<int>& sizes)
{
    Stream out;
    for (const auto& c : in.channels)
        out.channels.emplace_back(c.size(), std::nanf(""));
    int at = 0;
    for (std::size_t i = 0; at < in.frames(); ++i) {
        const int n = std::min(sizes[i % sizes.size()], in.frames() - at);
        std::vector<const float*> src;
        std::vector<float*> dst;
        for (std::size_t c = 0; c < in.channels.size(); ++c) {
            src.push_back(in.channels[c].data() + at);
            dst.push_back(out.channels[c].data() + at);
        }
        conv.process(src.data(), dst.data(), n);
        at += n;
    }
    return out;
}

// The level of got against the reference delayed by `delay` frames, in dB
// of the reference; -400 when equal.
double delayed_error_db(const std::vector<float>& got, const Signal& reference, int delay)
{
    double err = 0.0;
    double ref = 0.0;
    for (std::size_t n = 0; n < got.size(); ++n) {
        const double want = n >= static_cast<std::size_t>(delay) ? reference[n - delay] : 0.0;
        err += (got[n] - want) * (got[n] - want);
        ref += want * want;
    }
    if (!(err == err))
        return 400.0;  // NaN: a frame was never written
    return err == 0.0 ? -400.0 : 10.0 * std::log10(err / ref);
}

struct Made {
    std::vector<Signal> filters;
    std::vector<const double*> pointers;
    std::unique_ptr<partitioned_convolver> conv;
};

// With threads, every level after the first runs on a worker (inline_limit
// at the partition, unless given), so that the hand-over is exercised even
// for short filters.
Made make(int partition, int nchannel, int nfilter, int ntap, bool threads, unsigned seed, double gain = 1.0,
          int inline_limit = 0)
{
    Made m;
    for (int f = 0; f < nfilter; ++f) {
        Signal h = random_signal(static_cast<std::size_t>(ntap), seed + 101U * static_cast<unsigned>(f));
        // A decaying tail, as a room correction has, keeps every level in play.
        for (int i = 0; i < ntap; ++i)
            h[i] *= std::exp(-3.0 * i / ntap);
        m.filters.push_back(std::move(h));
    }
    for (const Signal& h : m.filters)
        m.pointers.push_back(h.data());
    partitioned_setup setup;
    setup.partition = partition;
    setup.nchannel = nchannel;
    setup.filter = m.pointers.data();
    setup.nfilter = nfilter;
    setup.ntap = ntap;
    setup.gain = gain;
    setup.threads = threads;
    setup.inline_limit = inline_limit > 0 ? inline_limit : partition;
    std::string why;
    m.conv = partitioned_convolver::create(setup, why);
    EXPECT_TRUE(m.conv) << why;
    return m;
}

// Random filters, partitions, channel layouts, callback sizes and levels
// computed on the caller's thread or on workers, against the convolution
// written out by its definition.
TEST(Partitioned, MatchesDirectConvolutionDelayedByThePartition)
{
    std::mt19937 pick(2024);
    for (int round = 0; round < 24; ++round) {
        const int partition = 16 << (pick() % 6);          // 16 .. 512
        const int ntap = 1 + static_cast<int>(pick() % 6000);
        const int nchannel = 1 + static_cast<int>(pick() % 3);
        const int nfilter = pick() % 2 == 0 ? 1 : nchannel;
        const bool threads = pick() % 4 != 0;
        // Every longer level on a worker, some, or none.
        const int inline_limit = partition << (pick() % 3 * 3);
        const int frames = 2000 + static_cast<int>(pick() % 14000);
        std::vector<int> sizes;
        for (int i = 0; i < 7; ++i)
            sizes.push_back(1 + static_cast<int>(pick() % 1500));
        SCOPED_TRACE(::testing::Message() << "partition " << partition << ", " << ntap << " taps, " << nchannel
                                          << " channels, " << nfilter << " filters, threads " << threads
                                          << ", inline limit " << inline_limit);

        Made m = make(partition, nchannel, nfilter, ntap, threads, 7U + round, 1.0, inline_limit);
        ASSERT_TRUE(m.conv);
        EXPECT_EQ(m.conv->latency(), partition);
        const Stream in = random_stream(nchannel, frames, 50U + round);
        const Stream out = run_in_blocks(*m.conv, in, sizes);
        for (int c = 0; c < nchannel; ++c) {
            const Signal x(in.channels[c].begin(), in.channels[c].end());
            const Signal want = plain_convolution(m.filters[nfilter == 1 ? 0 : c], x, x.size());
            EXPECT_LT(delayed_error_db(out.channels[c], want, partition), kFloatDb) << "channel " << c;
        }
    }
}

// A filter long enough for several levels of partitions, each on its worker,
// compared at every 37th frame to keep the oracle's work small.
TEST(Partitioned, LongFilterThroughEveryLevel)
{
    const int partition = 64;
    const int ntap = 70000;
    Made m = make(partition, 2, 2, ntap, true, 3);
    ASSERT_TRUE(m.conv);
    ASSERT_GE(m.conv->levels().size(), 3U);
    const Stream in = random_stream(2, 90000, 9);
    const Stream out = run_in_blocks(*m.conv, in, {480, 333, 1024, 64, 7});
    for (int c = 0; c < 2; ++c) {
        double err = 0.0;
        double ref = 0.0;
        for (int n = partition; n < in.frames(); n += 37) {
            long double want = 0.0L;
            const int m_at = n - partition;
            for (int k = 0; k < ntap && k <= m_at; ++k)
                want += static_cast<long double>(m.filters[c][k]) * in.channels[c][m_at - k];
            err += (out.channels[c][n] - static_cast<double>(want)) * (out.channels[c][n] - static_cast<double>(want));
            ref += static_cast<double>(want * want);
        }
        EXPECT_LT(10.0 * std::log10(err / ref), kFloatDb) << "channel " << c;
    }
}

// Sound, silence longer than the filter, sound again and silence: the blocks
// that silence spares are skipped on every level, serial and on workers,
// and the output is still the convolution, the filter's tail after each
// burst and the start of the next included.
TEST(Partitioned, SilenceIsSkippedAndStillFiltered)
{
    const int partition = 64;
    const int ntap = 20000;
    Stream in = random_stream(2, 70000, 21);
    for (auto& x : in.channels) {
        std::fill(x.begin() + 3000, x.begin() + 33000, 0.0f);
        std::fill(x.begin() + 38000, x.end(), 0.0f);
    }
    for (const bool threads : {false, true}) {
        Made m = make(partition, 2, 2, ntap, threads, 5);
        ASSERT_TRUE(m.conv);
        ASSERT_GE(m.conv->levels().size(), 3U);
        const Stream out = run_in_blocks(*m.conv, in, {480, 333, 1024, 64, 7});
        m.conv->reset();
        // Each level is silent for most of the 30000 and 32000 silent frames.
        EXPECT_GT(partitioned_internals::silent_blocks(*m.conv), 500) << "threads " << threads;
        for (int c = 0; c < 2; ++c) {
            // The convolution, from the samples that are not silent.
            Signal want(in.channels[c].size(), 0.0);
            for (std::size_t n = 0; n < want.size(); ++n) {
                const double x = in.channels[c][n];
                for (std::size_t k = 0; x != 0.0 && k < m.filters[c].size() && n + k < want.size(); ++k)
                    want[n + k] += x * m.filters[c][k];
            }
            EXPECT_LT(delayed_error_db(out.channels[c], want, partition), kFloatDb)
                << "channel " << c << ", threads " << threads;
        }
        // After a reset, silence is spared from its first frame, as in a new
        // convolver: the sound before the reset ended 32000 frames before it.
        const long long before = partitioned_internals::silent_blocks(*m.conv);
        const Stream quiet{{std::vector<float>(40000, 0.0f), std::vector<float>(40000, 0.0f)}};
        run_in_blocks(*m.conv, quiet, {480});
        m.conv->reset();
        Made fresh = make(partition, 2, 2, ntap, threads, 5);
        ASSERT_TRUE(fresh.conv);
        run_in_blocks(*fresh.conv, quiet, {480});
        fresh.conv->reset();
        EXPECT_GT(partitioned_internals::silent_blocks(*fresh.conv), 500) << "threads " << threads;
        EXPECT_EQ(partitioned_internals::silent_blocks(*m.conv) - before,
                  partitioned_internals::silent_blocks(*fresh.conv))
            << "threads " << threads;
    }
}

// The worker hand-off against the serial twin: the same arithmetic at the
// same moments, so bit-identical output, however the callbacks cut the
// stream. Run under ThreadSanitizer, it also checks the hand-off itself.
TEST(Partitioned, WorkersGiveTheSerialTwinsBits)
{
    for (const int partition : {32, 256}) {
        Made threaded = make(partition, 2, 1, 30000, true, 11);
        Made serial = make(partition, 2, 1, 30000, false, 11);
        ASSERT_TRUE(threaded.conv && serial.conv);
        ASSERT_GE(threaded.conv->levels().size(), 2U);
        const Stream in = random_stream(2, 60000, 12);
        const Stream a = run_in_blocks(*threaded.conv, in, {1, 31, 4096, 100, 255, 2});
        const Stream b = run_in_blocks(*serial.conv, in, {777});
        EXPECT_EQ(a.channels, b.channels) << "partition " << partition;
    }
}

TEST(Partitioned, ImpulseComesOutAfterThePartitionScaledByTheGain)
{
    const double h[] = {1.0, -0.5, 0.25};
    const double* filter[] = {h};
    partitioned_setup setup;
    setup.partition = 128;
    setup.nchannel = 2;
    setup.filter = filter;
    setup.nfilter = 1;
    setup.ntap = 3;
    setup.gain = 0.5;
    std::string why;
    auto conv = partitioned_convolver::create(setup, why);
    ASSERT_TRUE(conv) << why;
    Stream in{{std::vector<float>(600, 0.0f), std::vector<float>(600, 0.0f)}};
    in.channels[0][10] = 1.0f;
    in.channels[1][300] = -1.0f;
    const Stream out = run_in_blocks(*conv, in, {50});
    for (int c = 0; c < 2; ++c) {
        const int at = (c == 0 ? 10 : 300) + 128;
        const float sign = c == 0 ? 1.0f : -1.0f;
        for (int n = 0; n < 600; ++n) {
            float want = 0.0f;
            if (n >= at && n < at + 3)
                want = sign * static_cast<float>(0.5 * h[n - at]);
            EXPECT_NEAR(out.channels[c][n], want, 1e-6) << "channel " << c << " frame " << n;
        }
    }
}

// In place (out == in), and after reset() exactly as new.
TEST(Partitioned, InPlaceAndResetActLikeANewConvolver)
{
    Made fresh = make(64, 1, 1, 5000, true, 21);
    Made used = make(64, 1, 1, 5000, true, 21);
    ASSERT_TRUE(fresh.conv && used.conv);
    const Stream earlier = random_stream(1, 20000, 22);
    run_in_blocks(*used.conv, earlier, {300});
    used.conv->reset();

    const Stream in = random_stream(1, 12000, 23);
    const Stream want = run_in_blocks(*fresh.conv, in, {1000});
    Stream inplace = in;
    for (int at = 0; at < inplace.frames(); at += 700) {
        const int n = std::min(700, inplace.frames() - at);
        float* p = inplace.channels[0].data() + at;
        const float* src[] = {p};
        float* dst[] = {p};
        used.conv->process(src, dst, n);
    }
    EXPECT_EQ(inplace.channels, want.channels);
}

// The workers held back until the transfer path waits for them: a reset()
// that loses count of the blocks already handed over makes the transfer path
// take a block its worker has not computed, on every run. Every result of a
// worker is then late, and counted; the serial twin never waits.
TEST(Partitioned, HeldWorkersAreWaitedForAfterAReset)
{
    Made fresh = make(64, 2, 2, 5000, false, 25);
    Made used = make(64, 2, 2, 5000, true, 25);
    ASSERT_TRUE(fresh.conv && used.conv);
    partitioned_internals::hold_workers_until_awaited(*used.conv, true);
    run_in_blocks(*used.conv, random_stream(2, 20000, 26), {300, 64, 1});
    const long long late_before_reset = used.conv->late_results();
    EXPECT_GT(late_before_reset, 0);
    used.conv->reset();

    const Stream in = random_stream(2, 12000, 27);
    const Stream want = run_in_blocks(*fresh.conv, in, {1000});
    const Stream got = run_in_blocks(*used.conv, in, {700, 5});
    EXPECT_EQ(got.channels, want.channels);
    EXPECT_GT(used.conv->late_results(), late_before_reset);
    EXPECT_EQ(fresh.conv->late_results(), 0);
}

// Under a real-time caller the workers run one priority below it, each
// longer level one lower, never below the policy's lowest; under an
// ordinary caller at normal priority. The caller's scheduling is taken from
// the thread that calls process() first after a reset().
TEST(Partitioned, WorkersRunBelowARealTimeCaller)
{
    Made m = make(64, 1, 1, 70000, true, 31);
    ASSERT_TRUE(m.conv);
    const std::size_t nworker = partitioned_internals::worker_schedules(*m.conv).size();
    ASSERT_GE(nworker, 2U);
    const struct {
        int policy, priority;
        std::vector<int> workers;  // their priorities, first level first; the rest as the last
    } cases[] = {
        {SCHED_FIFO, 20, {19, 18, 17}},
        {SCHED_OTHER, 0, {0}},
        {SCHED_RR, 2, {1}},
        {SCHED_FIFO, 1, {1}},
    };
    std::vector<float> block(64, 0.25f);
    for (const auto& c : cases) {
        int refused = 0;
        // Each case from a thread of its own, at the case's scheduling.
        m.conv->reset();
        std::thread caller([&] {
            sched_param param{};
            param.sched_priority = c.priority;
            refused = pthread_setschedparam(pthread_self(), c.policy, &param);
            if (refused != 0)
                return;
            const float* src[] = {block.data()};
            float* dst[] = {block.data()};
            m.conv->process(src, dst, 64);
        });
        caller.join();
        if (refused != 0)
            GTEST_SKIP() << "this machine does not allow real-time scheduling (" << std::strerror(refused) << ")";
        const auto schedules = partitioned_internals::worker_schedules(*m.conv);
        ASSERT_EQ(schedules.size(), nworker);
        for (std::size_t w = 0; w < nworker; ++w) {
            const int want = c.workers[std::min(w, c.workers.size() - 1)];
            EXPECT_EQ(schedules[w].policy, c.policy) << "caller at " << c.priority << ", worker " << w;
            EXPECT_EQ(schedules[w].priority, want) << "caller at " << c.priority << ", worker " << w;
        }
    }
    EXPECT_EQ(m.conv->priority_failures(), 0);
}

TEST(Partitioned, RefusesWhatItCannotFilter)
{
    const double h[] = {1.0};
    const double* filter[] = {h, h};
    const struct {
        const char* what;
        int partition, nchannel, nfilter, ntap;
        double gain;
        const char* why;
    } cases[] = {
        {"partition not a power of two", 100, 2, 1, 1, 1.0, "power of two"},
        {"partition too small", 8, 2, 1, 1, 1.0, "power of two"},
        {"partition too large", 16384, 2, 1, 1, 1.0, "power of two"},
        {"no channels", 256, 0, 1, 1, 1.0, "channels"},
        {"nine channels", 256, 9, 1, 1, 1.0, "channels"},
        {"two filters for three channels", 256, 3, 2, 1, 1.0, "as many as the stream"},
        {"no taps", 256, 2, 1, 0, 1.0, "no taps"},
        {"gain not a number", 256, 2, 1, 1, std::nan(""), "gain"},
        {"infinite gain", 256, 2, 1, 1, HUGE_VAL, "gain"},
    };
    for (const auto& c : cases) {
        partitioned_setup setup;
        setup.partition = c.partition;
        setup.nchannel = c.nchannel;
        setup.filter = filter;
        setup.nfilter = c.nfilter;
        setup.ntap = c.ntap;
        setup.gain = c.gain;
        std::string why;
        EXPECT_FALSE(partitioned_convolver::create(setup, why)) << c.what;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
    }
}

// Every plan covers the whole filter with levels that each start where
// their output can be ready: as soon as their block completes for a level
// computed then, one block of their own length later for one on a worker.
TEST(Partitioned, PlansCoverTheFilterWithTimeForEachLevel)
{
    for (const int partition : {16, 64, 256, 1024, 8192}) {
        for (const int ntap : {1, 255, 256, 257, 4000, 65536, 300000}) {
            for (const int inline_limit : {partition, 2048, 6000, 1 << 30}) {
                const auto plan = partition_plan(partition, ntap, inline_limit);
                ASSERT_FALSE(plan.empty());
                EXPECT_EQ(plan[0].size, partition);
                EXPECT_EQ(plan[0].offset, 0);
                for (std::size_t k = 0; k < plan.size(); ++k) {
                    EXPECT_GE(plan[k].count, 1);
                    if (k > 0) {
                        const int own = plan[k].size <= inline_limit ? plan[k].size : 2 * plan[k].size;
                        EXPECT_EQ(plan[k].offset, own - partition) << "inline limit " << inline_limit;
                        EXPECT_EQ(plan[k].offset, plan[k - 1].offset + plan[k - 1].count * plan[k - 1].size);
                    }
                }
                const auto& last = plan.back();
                EXPECT_GE(last.offset + static_cast<long long>(last.count) * last.size, ntap);
                EXPECT_LT(last.offset + static_cast<long long>(last.count - 1) * last.size, ntap);
            }
        }
    }
}

// Both builds of the multiply-add loop against the sum done in double
// precision, for every order the delay line can be in: the newest spectrum
// anywhere, odd and even counts (the AVX2 loop takes partitions in pairs),
// one partition, and one group or several (the first holds the two real
// bins).
TEST(Partitioned, SpectrumPathsAgree)
{
    struct Case {
        int count;
        int newest;
        int groups;
    };
    const Case cases[] = {{1, 0, 1}, {2, 1, 3}, {3, 0, 2}, {3, 2, 2}, {7, 4, 3}, {15, 0, 5}, {15, 14, 5}, {16, 9, 2}};
    const spectrum_path& portable = spectrum_path_portable();
    const spectrum_path& best = spectrum_path_best();
    for (const Case& t : cases) {
        const std::size_t floats = static_cast<std::size_t>(t.count) * t.groups * kGroupFloats;
        const Signal a = random_signal(floats, 31U + static_cast<unsigned>(t.count));
        const Signal b = random_signal(floats, 32U + static_cast<unsigned>(t.newest));
        // 32-byte aligned, as the convolver's arena gives.
        std::vector<float> store(2 * floats + 2 * t.groups * kGroupFloats + 64);
        float* const base = store.data() + (32 - reinterpret_cast<std::uintptr_t>(store.data()) % 32) % 32 / sizeof(float);
        float* xs = base;
        float* hs = xs + floats;
        float* want = hs + floats;
        float* got = want + t.groups * kGroupFloats;
        std::copy(a.begin(), a.end(), xs);
        std::copy(b.begin(), b.end(), hs);
        portable.accumulate(want, xs, hs, t.count, t.newest, t.groups);
        best.accumulate(got, xs, hs, t.count, t.newest, t.groups);
        for (int g = 0; g < t.groups; ++g) {
            for (int i = 0; i < kGroupFloats; i += 2) {
                double re = 0.0;
                double im = 0.0;
                for (int p = 0; p < t.count; ++p) {
                    const int k = (t.newest + p) % t.count;
                    const float* xv = xs + (static_cast<std::size_t>(g) * t.count + k) * kGroupFloats + i;
                    const float* hv = hs + (static_cast<std::size_t>(g) * t.count + p) * kGroupFloats + i;
                    if (g == 0 && i == 0) {
                        // The first and the last bin, both real.
                        re += static_cast<double>(xv[0]) * hv[0];
                        im += static_cast<double>(xv[1]) * hv[1];
                    } else {
                        re += static_cast<double>(xv[0]) * hv[0] - static_cast<double>(xv[1]) * hv[1];
                        im += static_cast<double>(xv[0]) * hv[1] + static_cast<double>(xv[1]) * hv[0];
                    }
                }
                const int at = g * kGroupFloats + i;
                EXPECT_NEAR(want[at], re, 1e-5) << "count " << t.count << " newest " << t.newest;
                EXPECT_NEAR(want[at + 1], im, 1e-5) << "count " << t.count << " newest " << t.newest;
                EXPECT_NEAR(got[at], want[at], 1e-5) << best.name << " count " << t.count;
                EXPECT_NEAR(got[at + 1], want[at + 1], 1e-5) << best.name << " count " << t.count;
            }
        }
    }
}

}  // namespace
