// SPDX-License-Identifier: GPL-3.0-or-later
// The room correction module in-process: responses whose correction is known
// exactly, checked with GSL's transform (the module uses FFTW).
#include <gsl/gsl_fft_complex.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "base/fail.h"
#include "equalise/room_correction.h"
#include "audio/finite_samples.h"
#include "audio/sound.h"
#include "response_checks.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;

struct Refusal {
    int status;
};
void throw_refusal(int status) { throw Refusal{status}; }

// Gain in dB of h at frequency f (rate), from a zero-filled transform of
// four times its length.
class GainOf {
public:
    GainOf(const double* h, int length, double rate) : rate_(rate)
    {
        n_ = 1;
        while (n_ < 4 * static_cast<std::size_t>(length))
            n_ *= 2;
        z_.assign(2 * n_, 0.0);
        for (int k = 0; k < length; ++k)
            z_[2 * static_cast<std::size_t>(k)] = h[k];
        gsl_fft_complex_radix2_forward(z_.data(), 1, n_);
    }
    double operator()(double f) const
    {
        const auto k = static_cast<std::size_t>(std::lround(f * static_cast<double>(n_) / rate_));
        return 10.0 * std::log10(z_[2 * k] * z_[2 * k] + z_[2 * k + 1] * z_[2 * k + 1]);
    }

private:
    double rate_;
    std::size_t n_;
    std::vector<double> z_;
};

// Magnitude in dB of a peaking section (gain g at f0, quality q) at f.
double peaking_db(double f, double f0, double g, double q, double rate)
{
    return section_gain_db(peaking_section(f0, g, q, rate), f, rate);
}

SOUND* response_of(const std::vector<double>& x, int rate)
{
    SOUND* s = sound_create(1, static_cast<int>(x.size()), rate);
    std::copy(x.begin(), x.end(), s->buffs[0]);
    return s;
}

}  // namespace

// Nothing to correct: the filter is a unit impulse, flat to 0.1 dB, and
// nothing is attenuated.
TEST(RoomCorrection, AFlatResponseGetsAFlatFilter)
{
    std::vector<double> x(48000, 0.0);
    x[300] = 0.8;
    SOUND* response = response_of(x, 48000);
    double attenuation = -1.0;
    SOUND* filter = room_correction(response, {}, &attenuation, "test");
    ASSERT_EQ(filter->nsample, room_correction_taps(48000));
    EXPECT_NEAR(attenuation, 0.0, 0.1);
    const GainOf gain(filter->buffs[0], filter->nsample, 48000);
    for (double f = 10.0; f < 23900.0; f *= std::pow(2.0, 1.0 / 12))
        EXPECT_NEAR(gain(f), 0.0, 0.1) << f << " Hz";
    EXPECT_NEAR(filter->buffs[0][0], 1.0, 0.02);
    sound_delete(filter);
    sound_delete(response);
}

// A loudspeaker with a resonance of +8 dB at 1 kHz and a dip of 4 dB at
// 120 Hz: the filter is their inverse within 1 dB from 40 Hz to 16 kHz.
TEST(RoomCorrection, InvertsKnownResonancesAndDips)
{
    for (const int rate : {44100, 48000}) {
        std::vector<double> x(rate, 0.0);
        x[200] = 0.5;
        peaking(x, 1000.0, 8.0, 2.0, rate);
        peaking(x, 120.0, -4.0, 3.0, rate);
        SOUND* response = response_of(x, rate);
        double attenuation = 0.0;
        SOUND* filter = room_correction(response, {}, &attenuation, "test");
        const GainOf gain(filter->buffs[0], filter->nsample, rate);
        const double level = gain(5000.0);  // no correction needed there
        for (double f = 40.0; f <= 16000.0; f *= std::pow(2.0, 1.0 / 12)) {
            const double wanted = -peaking_db(f, 1000.0, 8.0, 2.0, rate) - peaking_db(f, 120.0, -4.0, 3.0, rate);
            EXPECT_NEAR(gain(f) - level, wanted, 1.0) << f << " Hz at " << rate << " Hz";
        }
        // The boost into the dip is the largest gain, 0 dB. The corrected
        // response keeps the response's median level over the reference band
        // (200 Hz to 2 kHz, where the resonance lifts it), so the
        // attenuation is the dip's 4 dB plus that lift.
        EXPECT_NEAR(gain(120.0), 0.0, 0.1);
        std::vector<double> reference;
        for (double f = 200.0; f <= 2000.0; f *= std::pow(2.0, 1.0 / 24))
            reference.push_back(peaking_db(f, 1000.0, 8.0, 2.0, rate) + peaking_db(f, 120.0, -4.0, 3.0, rate));
        std::nth_element(reference.begin(), reference.begin() + static_cast<long>(reference.size() / 2),
                         reference.end());
        EXPECT_NEAR(attenuation, 4.0 + reference[reference.size() / 2], 0.3);
        sound_delete(filter);
        sound_delete(response);
    }
}

// Refused before any work, through the fail module (so nothing leaks when a
// caller turns the refusal into an exception).
TEST(RoomCorrection, RefusesShortSilentAndNonFiniteResponses)
{
    fail_set_hook(throw_refusal);
    std::vector<double> x(2000, 0.0);
    x[10] = 1.0;
    std::vector<std::vector<double>> cases = {std::vector<double>(x.begin(), x.begin() + 1023),
                                              std::vector<double>(2000, 0.0), x};
    cases[2][500] = std::nan("");
    // Finite as a double; the filter is written in floats.
    cases.push_back(x);
    cases[3][700] = 1e300;
    for (const auto& samples : cases) {
        SOUND* response = response_of(samples, 48000);
        double attenuation = 0.0;
        try {
            sound_delete(room_correction(response, {}, &attenuation, "test"));
            ADD_FAILURE() << "accepted " << samples.size() << " samples";
        } catch (const Refusal& r) {
            EXPECT_EQ(r.status, 1);
        }
        sound_delete(response);
    }
    fail_set_hook(nullptr);
}

// Whatever the rate, the frequency-dependent window stays inside the design's
// frame (under ASan a write beyond it is a failure): at the rates where the
// rise before the peak (1 ms) outgrew the frame of 4 x 262144 points, and at
// the ends of what a WAVE file may state.
TEST(RoomCorrection, AnyRateKeepsTheWindowsInsideTheFrame)
{
    std::vector<double> x(4096, 0.0);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = std::exp(-0.002 * static_cast<double>(i)) * std::cos(0.3 * static_cast<double>(i));
    for (const int rate : {1, 768000, 1048575000, 1050000000, 2147483647}) {
        SCOPED_TRACE(rate);
        SOUND* response = response_of(x, rate);
        double attenuation = 0.0;
        SOUND* filter = room_correction(response, {}, &attenuation, "test");
        EXPECT_EQ(filter->nsample, room_correction_taps(rate));
        EXPECT_TRUE(samples_finite(filter));
        sound_delete(filter);
        sound_delete(response);
    }
}

TEST(RoomCorrection, TapsFollowTheRate)
{
    struct Case {
        int rate, taps;
    };
    for (const Case c : {Case{44100, 65536}, Case{48000, 65536}, Case{88200, 131072}, Case{96000, 131072},
                         Case{176400, 262144}, Case{192000, 262144}})
        EXPECT_EQ(room_correction_taps(c.rate), c.taps) << c.rate;
}

// The same loudspeaker twice, the second 300 samples later and 4 dB
// quieter: aligned, the two filters are one filter, the first delayed by
// 300 samples and the second 4 dB louder; the louder filter's largest gain
// is 0 dB. The delay is taken from the filters' length, not added to it.
TEST(RoomCorrection, AlignmentOfOneLoudspeakerMovedAndTurnedDown)
{
    constexpr int kRate = 48000;
    std::vector<double> x(kRate, 0.0);
    x[200] = 0.8;
    x[260] = 0.3;
    peaking(x, 1000.0, 6.0, 2.0, kRate);
    peaking(x, 90.0, 8.0, 6.0, kRate);
    SOUND* response = sound_create(2, kRate, kRate);
    const double quieter = std::pow(10.0, -4.0 / 20);
    for (int i = 0; i < kRate; ++i) {
        response->buffs[0][i] = x[static_cast<std::size_t>(i)];
        response->buffs[1][i] = i >= 300 ? quieter * x[static_cast<std::size_t>(i - 300)] : 0.0;
    }
    room_correction_report report;
    SOUND* filter = room_correction_run(response, {}, true, &report, "test");
    const int taps = room_correction_taps(kRate);
    ASSERT_EQ(filter->nsample, taps);
    ASSERT_EQ(report.channels.size(), 2u);
    EXPECT_EQ(report.channels[0].delay, 300);
    EXPECT_EQ(report.channels[1].delay, 0);
    EXPECT_EQ(report.channels[1].arrival - report.channels[0].arrival, 300);
    EXPECT_NEAR(report.channels[1].gain_db - report.channels[0].gain_db, 4.0, 0.01);
    EXPECT_NEAR(report.attenuation_db, -report.channels[1].gain_db, 1e-12);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(filter->buffs[0][i], 0.0) << i;
    double largest_difference = 0.0, largest = 0.0;
    for (int i = 0; i + 300 < taps; ++i) {
        largest_difference =
            std::max(largest_difference, std::fabs(filter->buffs[0][i + 300] * std::pow(10.0, 4.0 / 20) - filter->buffs[1][i]));
        largest = std::max(largest, std::fabs(filter->buffs[1][i]));
    }
    EXPECT_LT(largest_difference, 1e-3 * largest);
    // The second filter ends where the first does: 300 samples of its own
    // length were given up for the first one's delay.
    for (int i = taps - 300; i < taps; ++i)
        ASSERT_EQ(filter->buffs[1][i], 0.0) << i;
    const GainOf gain(filter->buffs[1], taps, kRate);
    double top = -1e300;
    for (double f = 10.0; f < 23900.0; f *= std::pow(2.0, 1.0 / 48))
        top = std::max(top, gain(f));
    EXPECT_NEAR(top, 0.0, 0.1);
    sound_delete(filter);
    sound_delete(response);
}
