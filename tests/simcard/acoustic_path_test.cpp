// SPDX-License-Identifier: GPL-3.0-or-later
// The acoustic path against a naive direct convolution, block by block,
// without the real-time clock of the card.
#include "acoustic_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// Each value is a whole multiple of 1/32768 between -peak and +peak, both ends included, so tests
// without a room can demand exact equality. The seed fixes the signal. At peak 1.0 a draw of 32768
// gives +1.0, which converter clips to 32767.
std::vector<double> random_signal(std::size_t n, double peak, unsigned int seed)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> value(-static_cast<int>(peak * 32768), static_cast<int>(peak * 32768));
    std::vector<double> x(n);
    for (auto& v : x)
        v = value(gen) / 32768.0; // what 16-bit playback samples become
    return x;
}

// Zeros up to the delay, a direct sound of 0.5 there, then Gaussian noise under an exponential
// envelope. The envelope counts from index 0 and ends near exp(-6.9), about 0.001 or -60 dB. The
// delay must be below n, because h[delay] is written unchecked.
std::vector<double> decaying_response(std::size_t n, unsigned int seed, std::size_t delay)
{
    std::mt19937 gen(seed);
    std::normal_distribution<double> g;
    std::vector<double> h(n, 0.0);
    h[delay] = 0.5;
    for (std::size_t k = delay + 1; k < n; ++k)
        h[k] = 0.05 * g(gen) * std::exp(-6.9 * static_cast<double>(k) / static_cast<double>(n));
    return h;
}

// Runs whole signals through the path in blocks; out[i] per capture channel.
std::vector<std::vector<std::int16_t>> run(AcousticPath& path, const AcousticSettings& s,
                                           const std::vector<std::vector<double>>& x, std::size_t frames,
                                           std::int64_t external_start = -1)
{
    const std::size_t b = static_cast<std::size_t>(s.block);
    // The two buffers are laid out differently: in holds one whole block per playback channel, one
    // after the other, while out is interleaved, ncap samples per frame.
    std::vector<double> in(static_cast<std::size_t>(s.nplay) * b);
    std::vector<std::int16_t> out(static_cast<std::size_t>(s.ncap) * b);
    std::vector<std::vector<std::int16_t>> y(static_cast<std::size_t>(s.ncap));
    // Whole blocks only, so the result can be longer than asked: 7512 frames at a block of 256
    // become 30 blocks, 7680 frames. Callers compare just the frames they asked for.
    for (std::size_t start = 0; start < frames; start += b) {
        // Past the end of a signal the path is fed silence, so the tail of the room and the
        // latency can run out.
        for (int c = 0; c < s.nplay; ++c)
            for (std::size_t f = 0; f < b; ++f)
                in[static_cast<std::size_t>(c) * b + f] = start + f < x[static_cast<std::size_t>(c)].size() ? x[static_cast<std::size_t>(c)][start + f] : 0.0;
        // Negative: the source has not started (it starts on a block boundary).
        const std::int64_t ext = external_start < 0 ? -1 : static_cast<std::int64_t>(start) - external_start;
        // With external_start 512 and a block of 256 the position passed is -512, -256, 0, 256 and
        // so on. Without an external source it stays at -1 throughout.
        path.process(in.data(), out.data(), ext);
        for (int i = 0; i < s.ncap; ++i)
            for (std::size_t f = 0; f < b; ++f)
                y[static_cast<std::size_t>(i)].push_back(out[f * static_cast<std::size_t>(s.ncap) + static_cast<std::size_t>(i)]);
    }
    return y;
}

// The clamp comes before the cast because casting a double outside the range of int16_t is
// undefined. Thus 1.0 becomes 32768 and then 32767, while -1.0 fits as -32768.
std::int16_t converter(double v)
{
    return static_cast<std::int16_t>(std::clamp(std::nearbyint(v * 32768.0), -32768.0, 32767.0));
}

// One step of tolerance is needed because a sum close to half a step may round either way when it
// is computed in a different order from the direct convolution.
TEST(AcousticPath, RoomPathEqualsDirectConvolutionWithinOneStep)
{
    struct Case {
        int nplay, ncap, block;
        long latency;
        std::size_t room_length;
    };
    const Case cases[] = {
        {2, 1, 256, 0, 3000},   // two loudspeakers into one microphone
        {2, 2, 256, 37, 1000},  // a full 2x2 matrix, latency not a multiple of the block
        {1, 1, 128, 500, 129},  // a response one frame longer than a partition
        {3, 1, 64, 5, 64},      // a response exactly one partition long
    };
    for (const Case& t : cases) {
        AcousticSettings s;
        s.nplay = t.nplay;
        s.ncap = t.ncap;
        s.block = t.block;
        s.latency = t.latency;
        // Responses are stored by loudspeaker first, then microphone: index c * ncap + i. Each
        // gets its own seed and delay, so a swapped pair shows up; in the 2x2 case p = 2 is
        // loudspeaker 1 into microphone 0, delayed by 14 frames.
        for (int p = 0; p < t.nplay * t.ncap; ++p)
            s.room.push_back(decaying_response(t.room_length, 100u + static_cast<unsigned>(p), static_cast<std::size_t>(p) * 7));
        std::vector<std::vector<double>> x;
        for (int c = 0; c < t.nplay; ++c)
            x.push_back(random_signal(4000, 0.3, 10u + static_cast<unsigned>(c)));
        AcousticPath path;
        ASSERT_EQ(path.configure(s), "");
        // Long enough for the last played sample to pass the latency and the whole response, with
        // two more blocks that must be silent.
        const std::size_t frames = 4000 + t.room_length + static_cast<std::size_t>(t.latency) + 2 * static_cast<std::size_t>(t.block);
        const auto y = run(path, s, x, frames);
        for (int i = 0; i < t.ncap; ++i) {
            int worst = 0;
            for (std::size_t k = 0; k < frames; ++k) {
                double sum = 0.0;
                // The playback frame heard at capture frame k. It is signed because it is negative
                // during the latency: with latency 37, k = 30 gives -7, the loops are skipped and
                // silence is expected.
                const long n = static_cast<long>(k) - t.latency;
                for (int c = 0; c < t.nplay && n >= 0; ++c) {
                    const auto& h = s.room[static_cast<std::size_t>(c * t.ncap + i)];
                    for (std::size_t j = 0; j < h.size() && static_cast<long>(j) <= n; ++j) {
                        const std::size_t at = static_cast<std::size_t>(n) - j;
                        // Frames after the end of the signal count as zero, matching the silence
                        // that run feeds.
                        if (at < x[static_cast<std::size_t>(c)].size())
                            sum += h[j] * x[static_cast<std::size_t>(c)][at];
                    }
                }
                worst = std::max(worst, std::abs(y[static_cast<std::size_t>(i)][k] - converter(sum)));
            }
            EXPECT_LE(worst, 1) << t.nplay << "x" << t.ncap << " block " << t.block << " capture " << i;
        }
    }
}

// With no room set, loudspeaker c goes straight to microphone c at unit gain. Nothing but the
// final rounding touches the samples, so no tolerance is allowed.
TEST(AcousticPath, IdentityReturnsEverySampleExactlyAfterTheLatency)
{
    AcousticSettings s;
    s.nplay = 2;
    s.ncap = 3; // the third microphone hears nothing
    s.block = 256;
    // 1000 is not a multiple of 256, so the delayed signal begins inside a block.
    s.latency = 1000;
    AcousticPath path;
    ASSERT_EQ(path.configure(s), "");
    const std::vector<std::vector<double>> x{random_signal(3000, 1.0, 1), random_signal(3000, 1.0, 2)};
    const auto y = run(path, s, x, 4096);
    for (std::size_t k = 0; k < 4096; ++k) {
        for (std::size_t i = 0; i < 2; ++i) {
            // The signal occupies capture frames 1000 to 3999. The test k >= 1000 must come first,
            // because k - 1000 is unsigned and would wrap.
            const double expected = k >= 1000 && k - 1000 < 3000 ? x[i][k - 1000] : 0.0;
            ASSERT_EQ(y[i][k], converter(expected)) << "frame " << k << " channel " << i;
        }
        ASSERT_EQ(y[2][k], 0);
    }
}

TEST(AcousticPath, NoiseHasTheConfiguredLevelAndExternalSourceIsAdded)
{
    AcousticSettings s;
    s.nplay = 1;
    s.ncap = 1;
    s.block = 256;
    s.noise_rms = 0.01;
    AcousticPath path;
    ASSERT_EQ(path.configure(s), "");
    // Playback is silent, so the capture holds the noise alone.
    const auto y = run(path, s, {std::vector<double>(48000, 0.0)}, 48000);
    double energy = 0.0;
    for (auto v : y[0])
        energy += (v / 32768.0) * (v / 32768.0);
    const double rms_db = 10.0 * std::log10(energy / 48000.0);
    // An RMS of 0.01 is -40 dB against full scale; 0.2 dB allows about 2.3 percent in amplitude.
    EXPECT_NEAR(rms_db, 20.0 * std::log10(0.01), 0.2);

    // The external source starts when it is told, independent of playback,
    // once or repeated.
    for (bool loop : {false, true}) {
        AcousticSettings e;
        e.nplay = 1;
        e.ncap = 2;
        e.block = 256;
        // One signal per capture channel. As 700 is not a multiple of the block, the source ends,
        // or wraps round, in the middle of a block.
        e.external = {random_signal(700, 0.5, 5), random_signal(700, 0.5, 6)};
        e.external_loop = loop;
        AcousticPath with_source;
        ASSERT_EQ(with_source.configure(e), "");
        // Peaks of 0.1 and 0.5 add up to 0.6 at most, so clipping cannot hide a wrong sum.
        const std::vector<double> played = random_signal(2048, 0.1, 9);
        const auto z = run(with_source, e, {played}, 2048, 512);
        for (std::size_t i = 0; i < 2; ++i)
            for (std::size_t k = 0; k < 2048; ++k) {
                double expected = i == 0 ? played[k] : 0.0;
                // At k = 1212 the source has given its 700 frames: once only, it adds nothing
                // more; looped, it starts again at index 0.
                if (k >= 512 && (loop || k - 512 < 700))
                    expected += e.external[i][(k - 512) % 700];
                ASSERT_EQ(z[i][k], converter(expected)) << "frame " << k << " channel " << i << " loop " << loop;
            }
    }
}

TEST(AcousticPath, ResultsAreClippedAndSettingsThatCannotWorkAreRefused)
{
    AcousticSettings s;
    s.nplay = 1;
    s.ncap = 1;
    s.block = 64;
    s.room = {{4.0}};
    AcousticPath path;
    ASSERT_EQ(path.configure(s), "");
    // 0.5 through a gain of 4 is 2.0, or 65536 steps. An integer that wrapped would give 0, so
    // 32767 proves saturation.
    const auto y = run(path, s, {std::vector<double>(64, 0.5), std::vector<double>()}, 64);
    EXPECT_EQ(y[0][10], 32767);
    // The same object is configured again after use, so this also checks that the new response
    // replaces the old one.
    s.room = {{-4.0}};
    ASSERT_EQ(path.configure(s), "");
    EXPECT_EQ(run(path, s, {std::vector<double>(64, 0.5)}, 64)[0][10], -32768);

    AcousticSettings bad = s;
    // One loudspeaker and one microphone take exactly one response; two must be refused.
    bad.room = {{1.0}, {1.0}};
    EXPECT_NE(path.configure(bad), "");
    bad.room = {{1.0, std::nan("")}};
    EXPECT_NE(path.configure(bad), "");
    // Starting again from the good settings leaves one fault at a time, so a refusal can be put
    // down to that setting.
    bad = s;
    bad.block = 0;
    EXPECT_NE(path.configure(bad), "");
    bad = s;
    bad.distortion_a3 = std::nan("");
    EXPECT_NE(path.configure(bad), "");
}

// The loudspeaker's nonlinearity shapes each played sample before the room:
// what the microphone hears is the room's response to x + a2 x^2 + a3 x^3.
TEST(AcousticPath, NonlinearityShapesThePlayedSignalBeforeTheRoom)
{
    struct Case {
        double a2, a3;
        bool room;
    };
    // The first two cases try each coefficient alone and without a room, where the comparison is
    // exact; the last two combine both with a room.
    const Case cases[] = {{0.1, 0.0, false}, {0.0, -0.2, false}, {0.3, 0.05, true}, {-0.1, 0.2, true}};
    for (const Case& t : cases) {
        AcousticSettings s;
        s.nplay = 2;
        s.ncap = 2;
        s.block = 128;
        s.latency = 21;
        s.distortion_a2 = t.a2;
        s.distortion_a3 = t.a3;
        if (t.room)
            for (int p = 0; p < 4; ++p)
                s.room.push_back(decaying_response(700, 40u + static_cast<unsigned>(p), static_cast<std::size_t>(p) * 3));
        const std::vector<std::vector<double>> x{random_signal(3000, 0.8, 3), random_signal(3000, 0.8, 4)};
        std::vector<std::vector<double>> shaped = x;
        // The oracle shapes in double precision and leaves rounding to converter at the very end.
        // With a2 = 0.1, a sample of 0.8 becomes 0.8 + 0.064 = 0.864.
        for (auto& channel : shaped)
            for (double& v : channel)
                v = v + t.a2 * v * v + t.a3 * v * v * v;
        AcousticPath path;
        ASSERT_EQ(path.configure(s), "");
        const std::size_t frames = 3000 + 700 + 21 + 256;
        const auto y = run(path, s, x, frames);
        for (int i = 0; i < 2; ++i) {
            int worst = 0;
            for (std::size_t k = 0; k < frames; ++k) {
                const long n = static_cast<long>(k) - s.latency;
                double sum = 0.0;
                for (int c = 0; c < 2 && n >= 0; ++c) {
                    const auto& u = shaped[static_cast<std::size_t>(c)];
                    // The identity case: microphone i hears only loudspeaker i, so the other
                    // channel contributes nothing.
                    if (!t.room) {
                        if (c == i && static_cast<std::size_t>(n) < u.size())
                            sum += u[static_cast<std::size_t>(n)];
                        continue;
                    }
                    const auto& h = s.room[static_cast<std::size_t>(c * 2 + i)];
                    for (std::size_t j = 0; j < h.size() && static_cast<long>(j) <= n; ++j)
                        if (static_cast<std::size_t>(n) - j < u.size())
                            sum += h[j] * u[static_cast<std::size_t>(n) - j];
                }
                worst = std::max(worst, std::abs(y[static_cast<std::size_t>(i)][k] - converter(sum)));
            }
            // Without a room nothing is transformed: every sample is exact.
            EXPECT_LE(worst, t.room ? 1 : 0) << "a2 " << t.a2 << " a3 " << t.a3 << " capture " << i;
        }
    }
}

} // namespace
