// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated card's capture converter on its own clock, driven offline as
// the card drives it: the room's blocks on the playback clock, the capture's
// blocks on the converter's clock, interleaved by time. The oracle is the
// test signal itself, a sum of tones evaluated at the instants the capture
// clock samples them.
#include "capture_converter.h"
#include "acoustic_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

struct Tone {
    double hz, amplitude, phase;
};

// Channel c of the microphone signal at playback time t (in frames).
double microphone(int channel, double t)
{
    static const std::vector<Tone> tones[2] = {
        {{997.0, 0.3, 0.1}, {15001.0, 0.2, 1.0}, {22900.0, 0.1, 2.0}},
        {{61.0, 0.4, 0.7}, {7919.0, 0.2, -0.4}, {21013.0, 0.15, 0.3}},
    };
    double v = 0.0;
    for (const Tone& tone : tones[channel])
        v += tone.amplitude * std::sin(2.0 * M_PI * tone.hz * t / kRate + tone.phase);
    return v;
}

// Runs both clocks for `seconds`, the capture clock starting `lead` of a
// block after the room's, and returns every capture frame given (2 channels).
std::vector<double> run_clocks(CaptureConverter& converter, double ppm, double seconds, double lead)
{
    const double ratio = 1.0 + ppm * 1e-6;
    std::vector<double> block(2 * kBlock), captured;
    long long room = 0, capture = 0;
    const double end = seconds * kRate;
    while (true) {
        // The next block to end, on either clock (times in playback frames).
        const double room_end = static_cast<double>((room + 1) * kBlock);
        const double capture_end = lead * kBlock + static_cast<double>((capture + 1) * kBlock) / ratio;
        if (std::min(room_end, capture_end) > end)
            break;
        if (room_end <= capture_end) {
            for (int f = 0; f < kBlock; ++f)
                for (int c = 0; c < 2; ++c)
                    block[static_cast<std::size_t>(f * 2 + c)] = microphone(c, static_cast<double>(room * kBlock + f));
            converter.take(block.data());
            ++room;
        } else {
            converter.give(block.data());
            captured.insert(captured.end(), block.begin(), block.end());
            ++capture;
        }
    }
    return captured;
}

TEST(CaptureConverter, ResamplesToItsClockFarBelowTheSixteenBitStep)
{
    const double offsets[] = {20.0, -20.0, 300.0, -300.0, 1000.0, -1000.0};
    for (double ppm : offsets) {
        for (double lead : {0.0, 0.5, 0.999}) {
            CaptureConverter converter;
            ASSERT_EQ(converter.configure(2, kBlock, ppm), "");
            const double ratio = 1.0 + ppm * 1e-6;
            EXPECT_DOUBLE_EQ(converter.ratio(), ratio);
            const std::vector<double> captured = run_clocks(converter, ppm, 2.0, lead);
            // The filters ring where the signal starts: judge from 0.2 s on.
            double error = 0.0, energy = 0.0;
            const auto frames = captured.size() / 2;
            for (std::size_t m = static_cast<std::size_t>(converter.delay()) + 9600; m < frames; ++m)
                for (int c = 0; c < 2; ++c) {
                    const double truth = microphone(c, (static_cast<double>(m) - converter.delay()) / ratio);
                    const double got = captured[m * 2 + static_cast<std::size_t>(c)];
                    error += (got - truth) * (got - truth);
                    energy += truth * truth;
                }
            ASSERT_GT(energy, 0.0);
            const double error_db = 10.0 * std::log10(error / energy);
            EXPECT_LT(error_db, -150.0) << ppm << " ppm, capture clock " << lead << " block later";
            if (lead == 0.0)
                std::printf("%+.0f ppm: %.1f dB from the ideal, delay %.3f frames\n", ppm, error_db, converter.delay());
            // The delay is short: the resampler's lag, its swing and a few blocks.
            EXPECT_LT(converter.delay(), 0.125 * kRate) << ppm << " ppm";
        }
    }
}

// The resampler hands out its frames in bursts; over a long run the ring
// between the two clocks must neither run dry nor overflow, or frames go
// missing and the signal jumps.
TEST(CaptureConverter, KeepsTheSignalWholeOverALongRun)
{
    for (double ppm : {1000.0, -1000.0}) {
        CaptureConverter converter;
        ASSERT_EQ(converter.configure(2, kBlock, ppm), "");
        const double ratio = 1.0 + ppm * 1e-6;
        const std::vector<double> captured = run_clocks(converter, ppm, 30.0, 0.999);
        const auto frames = captured.size() / 2;
        double worst = 0.0;
        for (std::size_t m = static_cast<std::size_t>(converter.delay()) + 9600; m < frames; ++m)
            for (int c = 0; c < 2; ++c)
                worst = std::max(worst, std::fabs(captured[m * 2 + static_cast<std::size_t>(c)] -
                                                  microphone(c, (static_cast<double>(m) - converter.delay()) / ratio)));
        EXPECT_LT(worst, 1e-7) << ppm << " ppm: the largest error over 30 s";
    }
}

// At 0 ppm nothing is resampled: every frame comes out exactly, a whole
// number of frames later, rounded as the room's converter rounds.
TEST(CaptureConverter, AtZeroPpmPassesEveryFrameExactly)
{
    CaptureConverter converter;
    ASSERT_EQ(converter.configure(2, kBlock, 0.0), "");
    const double delay = converter.delay();
    ASSERT_EQ(delay, std::round(delay));
    std::vector<double> in(2 * kBlock);
    std::vector<std::int16_t> out(2 * kBlock), captured;
    std::vector<double> sent;
    for (int k = 0; k < 200; ++k) {
        for (int f = 0; f < 2 * kBlock; ++f)
            in[static_cast<std::size_t>(f)] = microphone(f % 2, static_cast<double>(k * kBlock + f / 2));
        sent.insert(sent.end(), in.begin(), in.end());
        converter.take(in.data());
        converter.give(out.data());
        captured.insert(captured.end(), out.begin(), out.end());
    }
    const auto d = static_cast<std::size_t>(delay) * 2;
    for (std::size_t k = 0; k < captured.size(); ++k)
        ASSERT_EQ(captured[k], k < d ? 0 : converter_sample(sent[k - d])) << "sample " << k;
}

TEST(CaptureConverter, SettingsItCannotUseAreRefused)
{
    struct Case {
        int channels, block;
        double ppm;
    };
    const Case cases[] = {
        {1, kBlock, std::numeric_limits<double>::quiet_NaN()},
        {1, kBlock, std::numeric_limits<double>::infinity()},
        {1, kBlock, 10001.0},
        {1, kBlock, -10001.0},
        {0, kBlock, 20.0},
        {1, 0, 20.0},
    };
    for (const Case& c : cases) {
        CaptureConverter converter;
        EXPECT_NE(converter.configure(c.channels, c.block, c.ppm), "") << c.channels << " " << c.block << " " << c.ppm;
    }
    CaptureConverter converter;
    EXPECT_EQ(converter.configure(8, kBlock, -10000.0), "");
}

}  // namespace
