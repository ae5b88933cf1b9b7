// SPDX-License-Identifier: GPL-3.0-or-later
#include "equalise/inverse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <complex>
#include <vector>

#include "base/channel_threads.h"
#include "reference_signals.h"
#include "equalise/removespike.h"
#include "wave_files.h"

namespace {

double window_at(int j, int length) { return 0.54 - 0.46 * std::cos(6.2831853 * j / (length - 1)); }

SoundPtr impulses(int nchannel, int length, const std::vector<std::pair<int, double>>& per_channel)
{
    SoundPtr s(sound_create(nchannel, length, 48000));
    for (int c = 0; c < nchannel; ++c)
        s->buffs[c][per_channel[c].first] = per_channel[c].second;
    return s;
}

// Everything but one sample is zero (relative to the one).
void expect_single_impulse(const SOUND* s, int channel, int at, double height)
{
    for (int j = 0; j < s->nsample; ++j) {
        const double want = j == at ? height : 0.0;
        EXPECT_NEAR(s->buffs[channel][j], want, 1e-9 * std::fabs(height)) << "channel " << channel << " index " << j;
    }
}

// The whole N-point inverse of one channel, by the definition with a plain
// DFT: Hamming-windowed response centred in the frame, conj(X) / (|X|^2 +
// 1e-8) with the power cleaned of spikes, transformed back and scaled by 1/N.
std::vector<double> inverse_frame(const double* x, int length, int frame)
{
    const int offset = (frame - length) / 2;
    std::vector<double> z(frame, 0.0);
    for (int j = 0; j < length; ++j)
        z[offset + j] = window_at(j, length) * x[j];
    std::vector<std::complex<double>> spectrum = plain_dft(z, -1);
    std::vector<double> power(frame);
    for (int k = 0; k < frame; ++k)
        power[k] = std::norm(spectrum[k]) + 1e-8;
    remove_spikes(power.data(), frame);
    for (int k = 0; k < frame; ++k)
        spectrum[k] = std::conj(spectrum[k]) / power[k];
    const std::vector<std::complex<double>> back = plain_dft(spectrum, +1);
    std::vector<double> out(frame);
    for (int k = 0; k < frame; ++k)
        out[k] = back[k].real() / frame;
    return out;
}

}  // namespace

// The inverse of a delay is the opposite delay; the output window puts it in
// the middle, at L/2, with the height the regularised reciprocal gives.
TEST(InverseSignal, ImpulseGivesCentredImpulse)
{
    struct Case {
        int length;
        int at;
    };
    const Case cases[] = {{64, 0}, {64, 63}, {64, 20}, {65, 32}, {100, 5}, {101, 77}, {1000, 700}, {3, 1}};
    for (const Case& c : cases) {
        SoundPtr in = impulses(1, c.length, {{c.at, 1.0}});
        SoundPtr out(inverse_signal(in.get()));
        ASSERT_EQ(out->nchannel, 1);
        ASSERT_EQ(out->nsample, c.length);
        EXPECT_EQ(out->samplerate, 48000);
        const double w = window_at(c.at, c.length);
        SCOPED_TRACE(testing::Message() << "L " << c.length << " at " << c.at);
        expect_single_impulse(out.get(), 0, c.length / 2, w / (w * w + 1e-8));
    }
}

TEST(InverseSignal, ChannelsShareTheCutOfTheLargestPeak)
{
    // Channel 1 is quieter, so its inverse is the larger one and sets the cut.
    const int length = 200;
    SoundPtr in = impulses(2, length, {{90, 1.0}, {110, 0.5}});
    SoundPtr out(inverse_signal(in.get()));
    const double w0 = window_at(90, length);
    const double w1 = window_at(110, length);
    expect_single_impulse(out.get(), 1, length / 2, 0.5 * w1 / (0.25 * w1 * w1 + 1e-8));
    // The delay between the channels is kept: channel 0 leads by 20 samples
    // in the response, so its inverse lags by 20.
    expect_single_impulse(out.get(), 0, length / 2 + 20, w0 / (w0 * w0 + 1e-8));
}

// Every channel is inverted the same way whether it has a thread of its own
// or waits for the calling thread because no thread could start.
TEST(InverseSignal, ChannelsWithoutThreadsGiveTheSameBits)
{
    const int length = 300;
    SoundPtr in(sound_create(3, length, 48000));
    for (int c = 0; c < 3; ++c)
        for (int j = 0; j < length; ++j)
            in->buffs[c][j] = std::exp(-0.02 * j) * std::cos(0.3 * (c + 1) * j) + (j == 10 * c ? 1.0 : 0.0);
    SoundPtr threaded(inverse_signal(in.get()));
    channel_threads_set_starter([](pthread_t*, void* (*)(void*), void*) { return EAGAIN; });
    SoundPtr alone(inverse_signal(in.get()));
    channel_threads_set_starter(nullptr);
    for (int c = 0; c < 3; ++c)
        for (int j = 0; j < length; ++j)
            ASSERT_EQ(alone->buffs[c][j], threaded->buffs[c][j]) << c << " " << j;
}

TEST(InverseSignal, DegenerateGeometries)
{
    SoundPtr silent(sound_create(3, 77, 44100));
    SoundPtr out(inverse_signal(silent.get()));
    ASSERT_EQ(out->nchannel, 3);
    ASSERT_EQ(out->nsample, 77);
    EXPECT_EQ(out->samplerate, 44100);
    for (int c = 0; c < 3; ++c)
        for (int j = 0; j < 77; ++j)
            EXPECT_EQ(out->buffs[c][j], 0.0);

    SoundPtr empty(sound_create(2, 0, 48000));
    SoundPtr none(inverse_signal(empty.get()));
    EXPECT_EQ(none->nchannel, 2);
    EXPECT_EQ(none->nsample, 0);

    // One sample: the window is 1.
    SoundPtr one = impulses(1, 1, {{0, 0.5}});
    SoundPtr inv(inverse_signal(one.get()));
    ASSERT_EQ(inv->nsample, 1);
    EXPECT_NEAR(inv->buffs[0][0], 0.5 / (0.25 + 1e-8), 1e-12);
}

// A response with a delay and a few resonances: its inverse undoes it, so
// the convolution of the two is an impulse whose spectrum is flat wherever
// the response carries energy. The response sits in the middle of its file,
// as a measured one does, where the analysis window is nearly flat.
TEST(InverseSignal, UndoesAResonantResponse)
{
    const int length = 2048;
    SoundPtr in(sound_create(1, length, 48000));
    double* x = in->buffs[0];
    const int delay = 900;
    x[delay] = 1.0;
    struct Mode {
        double freq, decay, gain;
    };
    for (const Mode m : {Mode{0.031, 0.985, 0.6}, Mode{0.12, 0.97, -0.4}, Mode{0.27, 0.96, 0.25}})
        for (int j = delay + 1; j < delay + 400; ++j)
            x[j] += m.gain * std::pow(m.decay, j - delay) * std::sin(6.283185307179586 * m.freq * (j - delay));
    SoundPtr out(inverse_signal(in.get()));

    // Circular convolution over a frame long enough for the linear one.
    const int n = 4 * length;
    std::vector<double> y(n, 0.0);
    for (int i = 0; i < length; ++i)
        for (int j = 0; j < length; ++j)
            y[i + j] += x[i] * out->buffs[0][j];
    // Magnitude at a set of frequencies across the band (a plain DFT).
    double lo = 1e300;
    double hi = 0.0;
    for (int b = 1; b < 200; ++b) {
        const double f = 0.45 * b / 200.0;
        double re = 0.0;
        double im = 0.0;
        for (int k = 0; k < n; ++k) {
            re += y[k] * std::cos(6.283185307179586 * f * k);
            im -= y[k] * std::sin(6.283185307179586 * f * k);
        }
        const double mag = std::hypot(re, im);
        lo = std::min(lo, mag);
        hi = std::max(hi, mag);
    }
    EXPECT_LT(20.0 * std::log10(hi / lo), 0.5) << "ripple of the equalised response in dB";
}

// The output is cut around the inverse's peak, but never beyond the frame.
// A response that is a pure delay has its inverse's peak at most one sample
// inside the cut's limits, so only an inverse that rings reaches them: a
// resonance at the end of the response whose inverse decays away from the
// response's support, and peaks a few samples into its ringing. At the
// response's start a minimum-phase resonance rings forward, past the frame
// end; at its end a maximum-phase one rings backward, before the frame start.
TEST(InverseSignal, CutIsClampedToTheFrame)
{
    const int length = 128;  // frame of 256, response at 64 .. 191
    const int frame = 256;
    // 1 - 2 r cos(t) z^-1 + r^2 z^-2: its reciprocal r^k sin((k+1) t) / sin t
    // peaks near k = 4.
    const double r = 0.9;
    const double t = 0.2;
    const double taps[3] = {1.0, -2.0 * r * std::cos(t), r * r};
    struct Case {
        const char* name;
        int first;      // index of the first of the three taps
        bool reversed;  // maximum phase: taps in reverse order
        int start;      // where the clamped cut begins
    };
    const Case cases[] = {
        {"minimum phase at the start", 0, false, frame - length},
        {"maximum phase at the end", length - 3, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoundPtr in(sound_create(1, length, 48000));
        for (int k = 0; k < 3; ++k) {
            // Divided by the window, so the windowed response is the resonance.
            const int j = c.first + k;
            in->buffs[0][j] = (c.reversed ? taps[2 - k] : taps[k]) / window_at(j, length);
        }
        const std::vector<double> whole = inverse_frame(in->buffs[0], length, frame);
        int peak = 0;
        for (int k = 0; k < frame; ++k)
            if (std::fabs(whole[k]) > std::fabs(whole[peak]))
                peak = k;
        // The uncut window would begin outside the frame.
        const int unclamped = peak - length / 2;
        ASSERT_TRUE(unclamped < 0 || unclamped > frame - length) << "peak " << peak;

        SoundPtr out(inverse_signal(in.get()));
        ASSERT_EQ(out->nsample, length);
        double largest = 0.0;
        for (double v : whole)
            largest = std::max(largest, std::fabs(v));
        for (int j = 0; j < length; ++j)
            EXPECT_NEAR(out->buffs[0][j], whole[c.start + j], 1e-9 * largest) << j;
    }
}
