// SPDX-License-Identifier: GPL-3.0-or-later
#include "equalise/inverse_power.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "reference_signals.h"
#include "wave_files.h"

namespace {

using cplx = std::complex<double>;

// The filter computed the long way: plain DFTs, each step as the design
// describes it.
std::vector<double> reference(const std::vector<double>& x, int rate)
{
    const int len = static_cast<int>(x.size());
    // The frame is the smallest power of two, from 128 up, that holds twice the input: 64 samples
    // give 128, 77 or 100 give 256.
    int n = 128;
    while (n < 2 * len)
        n *= 2;
    const int off = (n - len) / 2;
    std::vector<cplx> frame(n, 0.0);
    for (int j = 0; j < len; ++j)
        frame[off + j] = x[j];
    // The window spans the whole frame rather than just the input, so its weights depend on where
    // the offset places the samples.
    for (int i = 0; i < n; ++i)
        frame[i] *= 0.54 - 0.46 * std::cos(6.2831853 * i / (n - 1));
    const std::vector<cplx> z = plain_dft(frame, -1);
    std::vector<double> p(n / 2 + 1);
    // Power is one-sided: an interior bin adds its mirror n - k, while bins 0 and n/2 have no
    // separate mirror and count once.
    for (int k = 0; k <= n / 2; ++k)
        p[k] = (k == 0 ? z[0].real() * z[0].real()
                       : std::norm(z[k]) + (k == n / 2 ? 0.0 : std::norm(z[n - k]))) /
               (double(n) * n);
    const double df = double(rate) / n;
    double sum = 0.0;
    int count = 0;
    int nearest = 0;
    for (int k = 0; k <= n / 2; ++k) {
        if (k * df >= 800.0 && k * df <= 1200.0) {
            sum += p[k];
            ++count;
        }
        // Fallback for when no bin lies in the band. At 200000 Hz and n = 128 the spacing is
        // 1562.5 Hz, so bin 1 (562.5 Hz away) beats bin 0 (1000 Hz away).
        if (std::fabs(k * df - 1000.0) < std::fabs(nearest * df - 1000.0))
            nearest = k;
    }
    const double ref = count > 0 ? sum / count : p[nearest];
    // The smallest positive power keeps the division below finite at bins with zero power. If
    // every bin is zero, the floor stays 1e30 and the gains become 0.
    double floor = 1e30;
    for (double v : p)
        if (v > 0.0)
            floor = std::min(floor, v);
    std::vector<cplx> even(n);
    for (int k = 0; k < n; ++k) {
        // Mirroring the gains about n/2 makes the spectrum real and even, so its transform is real
        // and symmetric about index 0.
        const int b = k <= n / 2 ? k : n - k;
        even[k] = std::sqrt(ref / (p[b] + floor));
    }
    const std::vector<cplx> h = plain_dft(even, +1);
    std::vector<double> out(len);
    for (int j = 0; j < len; ++j) {
        // Rotated by n/2, then cut from the placement offset.
        const int m = ((off + j - n / 2) % n + n) % n;
        out[j] = h[m].real() / n;
    }
    return out;
}

// A decaying cosine after `delay` zeros; the extra 0.5 makes its first sample 1.5.
std::vector<double> resonant(int len, double freq, int delay)
{
    std::vector<double> x(len, 0.0);
    for (int j = delay; j < len; ++j)
        x[j] = std::pow(0.9, j - delay) * std::cos(freq * (j - delay)) + (j == delay ? 0.5 : 0.0);
    return x;
}

SoundPtr one_channel(const std::vector<double>& x, int rate)
{
    SoundPtr s(sound_create(1, static_cast<int>(x.size()), rate));
    std::copy(x.begin(), x.end(), s->buffs[0]);
    return s;
}

}  // namespace

TEST(InverseSignalPower, MatchesTheLongWayRound)
{
    struct Case {
        const char* name;
        int length;
        int rate;
    };
    const Case cases[] = {
        {"N 128: only the 1125 Hz bin is in the band", 64, 48000},
        {"N 256 at 8 kHz: a dozen bins in the band", 100, 8000},
        {"odd length", 77, 44100},
        {"bins 1562.5 Hz apart: the nearest is 1562.5 Hz", 10, 200000},
        {"rate too low for the band: the top bin is nearest", 50, 1000},
    };
    for (const Case& c : cases) {
        const std::vector<double> x = resonant(c.length, 0.6, c.length / 5);
        // The temporary input lives until the end of this full expression, so the raw pointer
        // stays valid throughout the call.
        SoundPtr out(inverse_signal_power(one_channel(x, c.rate).get()));
        ASSERT_EQ(out->nsample, c.length);
        EXPECT_EQ(out->samplerate, c.rate);
        const std::vector<double> want = reference(x, c.rate);
        for (int j = 0; j < c.length; ++j)
            EXPECT_NEAR(out->buffs[0][j], want[j], 1e-10) << c.name << " sample " << j;
    }
}

// An impulse: interior bins carry twice the power of bins 0 and N/2, so the
// reference is twice the floor, interior gains are 2/3 and the end gains 1.
TEST(InverseSignalPower, ImpulseGivesRootTwoThirds)
{
    for (int len : {64, 100, 1001}) {
        int n = 128;
        while (n < 2 * len)
            n *= 2;
        // Output index of the filter's peak: for len 1001, n is 2048 and the offset 523, giving
        // 501.
        const int centre = n / 2 - (n - len) / 2;
        std::vector<double> x(len, 0.0);
        x[len / 3] = 0.7;
        SoundPtr out(inverse_signal_power(one_channel(x, 48000).get()));
        const double g = std::sqrt(2.0 / 3.0);
        for (int j = 0; j < len; ++j) {
            const int m = std::abs(j - centre);
            // Inverse transform of gain g everywhere plus 1 - g at bins 0 and n/2. Those two add
            // up at even distances from the centre and cancel at odd ones.
            const double want = m == 0 ? (2.0 + (n - 2) * g) / n : (m % 2 == 0 ? 2.0 * (1.0 - g) / n : 0.0);
            EXPECT_NEAR(out->buffs[0][j], want, 1e-12) << "length " << len << " sample " << j;
        }
    }
}

TEST(InverseSignalPower, SilenceAndTimeReversal)
{
    SoundPtr silent(sound_create(2, 300, 48000));
    SoundPtr out(inverse_signal_power(silent.get()));
    ASSERT_EQ(out->nchannel, 2);
    for (int c = 0; c < 2; ++c)
        for (int j = 0; j < 300; ++j)
            EXPECT_EQ(out->buffs[c][j], 0.0);

    // Placement and window are symmetric for an even length, and only the
    // magnitude is used; the short 2π leaves a difference near 1e-8.
    const std::vector<double> x = resonant(1000, 0.3, 100);
    // With 1000 samples in a frame of 2048, the input fills 524 to 1523, which mirrors onto itself
    // under i -> 2047 - i.
    const std::vector<double> reversed(x.rbegin(), x.rend());
    SoundPtr a(inverse_signal_power(one_channel(x, 48000).get()));
    SoundPtr b(inverse_signal_power(one_channel(reversed, 48000).get()));
    // The tolerance is scaled by the filter's largest sample, so the comparison is relative to its
    // level.
    double peak = 0.0;
    for (int j = 0; j < 1000; ++j)
        peak = std::max(peak, std::fabs(a->buffs[0][j]));
    for (int j = 0; j < 1000; ++j)
        EXPECT_NEAR(a->buffs[0][j], b->buffs[0][j], 1e-7 * peak) << j;
}
