// SPDX-License-Identifier: GPL-3.0-or-later
// Harmonic distortion of loops built here with a known nonlinearity
// y = x + a2 x^2 + a3 x^3 before a known room, against the analytic truth:
// a sine of amplitude A gives H2/H1 = (a2 A^2 / 2) / (A + 3 a3 A^3 / 4) and
// H3/H1 = (|a3| A^3 / 4) / (A + 3 a3 A^3 / 4).
#include "acoustics/harmonic_distortion.h"

#include "base/fail.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

namespace {

using Signal = std::vector<double>;

// Circular convolution over n samples, by FFTW.
Signal circular(const Signal& a, const Signal& b, int n)
{
    Signal x(static_cast<std::size_t>(n), 0.0), y(static_cast<std::size_t>(n), 0.0), out(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < a.size(); ++i)
        x[i % static_cast<std::size_t>(n)] += a[i];
    for (std::size_t i = 0; i < b.size(); ++i)
        y[i % static_cast<std::size_t>(n)] += b[i];
    std::vector<std::complex<double>> fx(static_cast<std::size_t>(n / 2 + 1)), fy(fx.size());
    fftw_plan px = fftw_plan_dft_r2c_1d(n, x.data(), reinterpret_cast<fftw_complex*>(fx.data()), FFTW_ESTIMATE);
    fftw_plan py = fftw_plan_dft_r2c_1d(n, y.data(), reinterpret_cast<fftw_complex*>(fy.data()), FFTW_ESTIMATE);
    fftw_execute(px);
    fftw_execute(py);
    for (std::size_t k = 0; k < fx.size(); ++k)
        fx[k] *= fy[k] / static_cast<double>(n);
    fftw_plan back = fftw_plan_dft_c2r_1d(n, reinterpret_cast<fftw_complex*>(fx.data()), out.data(), FFTW_ESTIMATE);
    fftw_execute(back);
    fftw_destroy_plan(px);
    fftw_destroy_plan(py);
    fftw_destroy_plan(back);
    return out;
}

// A direct sound of 0.8 after delay samples, and nothing else.
Signal identity_room(int delay = 37)
{
    Signal h(static_cast<std::size_t>(delay) + 1, 0.0);
    h[static_cast<std::size_t>(delay)] = 0.8;
    return h;
}

// A direct sound and an exponentially decaying diffuse tail of the given
// RT60 that holds more energy than the direct sound.
Signal reverberant_room(int rate, double rt60)
{
    std::mt19937_64 gen(7);
    std::normal_distribution<double> g;
    const int length = static_cast<int>(1.2 * rt60 * rate);
    Signal h(static_cast<std::size_t>(length), 0.0);
    h[150] = 0.5;
    for (int k = 250; k < length; ++k)
        h[static_cast<std::size_t>(k)] = 0.025 * g(gen) * std::exp(-6.9 * (k - 150) / (rt60 * rate));
    return h;
}

struct Loop {
    double a2 = 0, a3 = 0;
    Signal room;
    double noise_rms = 0.000122;  // 4 steps of 16 bits
};

// One period of the steady-state response, as the card's converter gives it.
Signal response_of(const exponential_sweep& e, const Loop& loop)
{
    SOUND* x = exponential_sweep_signal(e);
    Signal shaped(static_cast<std::size_t>(e.period), 0.0);
    for (int i = 0; i < x->nsample; ++i) {
        const double v = x->buffs[0][i];
        shaped[static_cast<std::size_t>(i)] = v + loop.a2 * v * v + loop.a3 * v * v * v;
    }
    sound_delete(x);
    Signal y = circular(shaped, loop.room, e.period);
    std::mt19937_64 gen(11);
    std::normal_distribution<double> g;
    for (double& v : y)
        v = std::nearbyint((v + loop.noise_rms * g(gen)) * 32768.0) / 32768.0;
    return y;
}

harmonic_analysis analyse(const exponential_sweep& e, const Loop& loop)
{
    SOUND* x = exponential_sweep_signal(e);
    SOUND* v = exponential_sweep_inverse(e, x);
    const Signal y = response_of(e, loop);
    harmonic_analysis a = harmonic_analyse(e, v->buffs[0], y.data());
    sound_delete(v);
    sound_delete(x);
    return a;
}

double truth_db(int k, double a2, double a3)
{
    const double A = kExponentialSweepAmplitude;
    const double fundamental = A + 3 * a3 * A * A * A / 4;
    const double h = k == 2 ? std::fabs(a2) * A * A / 2 : std::fabs(a3) * A * A * A / 4;
    return 20 * std::log10(h / fundamental);
}

bool checked_band(const distortion_row& r) { return r.centre_hz > 90 && r.centre_hz < 5500; }

struct Match {
    double correlation;
    double error_floor_db;  // RMS error after the best gain, re the peak
};

Match compare(const Signal& measured, const Signal& room)
{
    double mt = 0, mm = 0, tt = 0, peak = 0;
    for (std::size_t i = 0; i < measured.size(); ++i) {
        const double t = i < room.size() ? room[i] : 0.0;
        mt += measured[i] * t;
        mm += measured[i] * measured[i];
        tt += t * t;
        peak = std::max(peak, std::fabs(measured[i]));
    }
    double err = 0;
    for (std::size_t i = 0; i < measured.size(); ++i) {
        const double e = measured[i] - (i < room.size() ? room[i] : 0.0) * mt / tt;
        err += e * e;
    }
    return {mt / std::sqrt(mm * tt), 20 * std::log10(std::sqrt(err / static_cast<double>(measured.size())) / peak)};
}

struct IdentityCase {
    int rate, period;
    double a2, a3;
    int delay = 37;  // of the loop: where the linear response starts
};

// On the identity room every row from 100 Hz to 5 kHz gives H2 and H3
// within 1 dB of the truth, nothing where the loop makes nothing, and
// nothing out of range; the linear response is the room's.
TEST(HarmonicDistortion, IdentityRoomMatchesTheAnalyticTruth)
{
    const IdentityCase cases[] = {
        {48000, 32768, 0.1, 0.0},       {48000, 48000, 0.0, 0.1, 9416}, {48000, 48000, 0.2, -0.3, 30000},
        {96000, 65536, 0.05, 0.2, 500}, {96000, 96000, -0.3, 0.5},      {192000, 131072, 0.1, 0.1, 70000},
        // A third harmonic at -62 dB, a few dB above the noise in the high rows.
        {48000, 32768, 0.1, 0.05, 2000},
    };
    for (const IdentityCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, period " << c.period << ", a2 " << c.a2 << ", a3 " << c.a3);
        const exponential_sweep e = exponential_sweep_fit(c.rate, c.period);
        const Loop loop{c.a2, c.a3, identity_room(c.delay)};
        const harmonic_analysis a = analyse(e, loop);
        ASSERT_FALSE(a.rows.empty());
        EXPECT_EQ(std::string(a.rows.front().name), "20");
        EXPECT_LE(a.rows.back().centre_hz * std::pow(10.0, 0.05), c.rate / 2.0);
        EXPECT_GT(a.rows.back().centre_hz * std::pow(10.0, 0.15), c.rate / 2.0);
        int checked = 0;
        for (const distortion_row& r : a.rows) {
            for (int k = 2; k <= kHighestHarmonic; ++k) {
                const harmonic_level& h = r.harmonic[k - 2];
                const bool beyond = k * r.centre_hz * std::pow(10.0, 0.05) > 0.75 * c.rate / 2.0 ||
                                    r.centre_hz * std::pow(10.0, -0.05) < 2 * e.start_hz;
                EXPECT_EQ(h.status == harmonic_status::out_of_range, beyond) << r.name << " H" << k;
                if (!checked_band(r) || beyond)
                    continue;
                const double coefficient = k == 2 ? c.a2 : k == 3 ? c.a3 : 0.0;
                if (coefficient != 0.0) {
                    ASSERT_EQ(h.status, harmonic_status::measured) << r.name << " H" << k;
                    EXPECT_NEAR(h.db, truth_db(k, c.a2, c.a3), 1.0) << r.name << " H" << k;
                    ++checked;
                } else {
                    EXPECT_TRUE(h.status != harmonic_status::measured || h.db < -80.0) << r.name << " H" << k << " " << h.db;
                }
            }
            if (checked_band(r)) {
                const double thd = 100 * std::sqrt((c.a2 != 0 ? std::pow(10.0, truth_db(2, c.a2, c.a3) / 10) : 0) +
                                                   (c.a3 != 0 ? std::pow(10.0, truth_db(3, c.a2, c.a3) / 10) : 0));
                ASSERT_TRUE(r.thd_measured) << r.name;
                EXPECT_NEAR(r.thd_pct, thd, 0.13 * thd) << r.name;
            }
        }
        EXPECT_GE(checked, 14);

        // The linear response is the room's at lag 0; the harmonics' stretch
        // before it is cleared.
        ASSERT_EQ(a.linear.size(), static_cast<std::size_t>(c.period));
        // What remains of the distortion in it is what the loop folds back
        // from above half the rate (a digital loop's aliases, which no
        // deconvolution separates) and the step of the 2nd order's offset;
        // both grow with the coefficients.
        const Match m = compare(a.linear, loop.room);
        const bool moderate = std::fabs(c.a2) <= 0.1 && std::fabs(c.a3) <= 0.2;
        EXPECT_GE(m.correlation, moderate ? 0.9999 : 0.999);
        EXPECT_LE(m.error_floor_db, moderate ? -80.0 : -70.0);
        EXPECT_EQ(a.onset, c.delay);
        EXPECT_LT(a.gate_begin, a.gate_end);
        EXPECT_LE(a.gate_end - c.delay, -static_cast<int>(exponential_sweep_lead(e, 2) / 2));
        EXPECT_LE(a.gate_begin - c.delay, -static_cast<int>(exponential_sweep_lead(e, 6)));
        EXPECT_GT(a.gate_begin - c.delay, -c.period / 3);
        for (int lag = a.gate_begin; lag < a.gate_end; ++lag)
            ASSERT_EQ(a.linear[static_cast<std::size_t>((lag + c.period) % c.period)], 0.0) << lag;
    }
}

// Without distortion every harmonic is below the noise or far below the
// fundamental, and the linear response is as exact as the noise allows.
TEST(HarmonicDistortion, NoDistortionGivesNoHarmonics)
{
    // A loop without noise, and an exact one: nothing to measure, and
    // nothing that is not a number.
    for (const double noise : {0.0, -1.0}) {
        const exponential_sweep e = exponential_sweep_fit(48000, 32768);
        SOUND* x = exponential_sweep_signal(e);
        SOUND* v = exponential_sweep_inverse(e, x);
        Signal y = response_of(e, Loop{0, 0, identity_room(), 0.0});
        if (noise < 0)  // the loop exactly, not rounded to 16 bits
            y = circular(Signal(x->buffs[0], x->buffs[0] + x->nsample), identity_room(), e.period);
        const harmonic_analysis a = harmonic_analyse(e, v->buffs[0], y.data());
        for (const distortion_row& r : a.rows) {
            for (const harmonic_level& h : r.harmonic)
                EXPECT_TRUE(h.status != harmonic_status::measured || (std::isfinite(h.db) && h.db < -80.0)) << r.name;
            EXPECT_TRUE(std::isfinite(r.thd_pct)) << r.name;
        }
        sound_delete(v);
        sound_delete(x);
    }

    for (const IdentityCase& c : {IdentityCase{48000, 32768, 0, 0}, IdentityCase{96000, 96000, 0, 0}}) {
        for (const Signal& room : {identity_room(), reverberant_room(c.rate, 0.3)}) {
            const exponential_sweep e = exponential_sweep_fit(c.rate, c.period);
            const harmonic_analysis a = analyse(e, Loop{0, 0, room});
            // In scale too: the direct sound of 0.8 is 0.8.
            if (room.size() == identity_room().size()) {
                EXPECT_NEAR(a.linear[37], 0.8, 0.8e-3) << c.rate;
            }
            for (const distortion_row& r : a.rows)
                for (const harmonic_level& h : r.harmonic)
                    EXPECT_TRUE(h.status != harmonic_status::measured || h.db < -80.0) << c.rate << " " << r.name << " " << h.db << " H" << (&h - r.harmonic + 2) << " room " << room.size();
            const Match m = compare(a.linear, room);
            EXPECT_GE(m.correlation, 0.99999) << c.rate;
            EXPECT_LE(m.error_floor_db, -90.0) << c.rate;
        }
    }
}

// In a reverberant room the third harmonic's reverberation runs into the
// second harmonic's window: with no second harmonic in the loop, what that
// window holds is the third's tail, and no row may call it a second
// harmonic. The third is measured, coloured by the room.
TEST(HarmonicDistortion, ReverberationOfTheHarmonicBeforeIsNotTakenForAHarmonic)
{
    const exponential_sweep e = exponential_sweep_fit(48000, 48000);
    const Loop loop{0.0, 0.2, reverberant_room(48000, 0.3)};
    const harmonic_analysis a = analyse(e, loop);
    std::vector<double> third;
    int swamped = 0;
    for (const distortion_row& r : a.rows) {
        EXPECT_NE(r.harmonic[0].status, harmonic_status::measured) << r.name << " " << r.harmonic[0].db;
        swamped += r.harmonic[0].status == harmonic_status::swamped ? 1 : 0;
        if (checked_band(r) && r.harmonic[1].status == harmonic_status::measured)
            third.push_back(r.harmonic[1].db);
    }
    EXPECT_GE(swamped, 10);
    ASSERT_GE(third.size(), 12u);
    std::nth_element(third.begin(), third.begin() + static_cast<long>(third.size() / 2), third.end());
    EXPECT_NEAR(third[third.size() / 2], truth_db(3, 0.0, 0.2), 2.0);
    // The second harmonic's tail (none here) aside, the linear response is
    // the room's.
    EXPECT_GE(compare(a.linear, loop.room).correlation, 0.9999);
}

// A reflection as loud as the direct sound, close behind it: a quarter of
// L (D(k) = L ln k) lies inside the window at the direct sound that the
// second harmonic is compared with, and outside the third's. The third,
// compared with the direct sound read through a window of its own shape,
// is the truth; read against the second's, which holds the reflection too,
// it would come out a few dB low.
TEST(HarmonicDistortion, EachHarmonicIsComparedWithTheFundamentalInAWindowOfItsOwnShape)
{
    const exponential_sweep e = exponential_sweep_fit(48000, 48000);
    const double L = exponential_sweep_lead(e, 2) / std::log(2.0);
    const int reflection = static_cast<int>(std::lround(0.25 * L));
    ASSERT_GT(reflection, static_cast<int>(0.5 * (exponential_sweep_lead(e, 3) - exponential_sweep_lead(e, 2))) + 10);
    Signal room = identity_room();
    room.resize(room.size() + static_cast<std::size_t>(reflection), 0.0);
    room.back() = 0.9 * 0.8;
    const harmonic_analysis a = analyse(e, Loop{0.0, 0.1, room});
    int checked = 0;
    for (const distortion_row& r : a.rows) {
        const harmonic_level& h3 = r.harmonic[1];
        if (!checked_band(r) || h3.status != harmonic_status::measured)
            continue;
        EXPECT_NEAR(h3.db, truth_db(3, 0.0, 0.1), 1.0) << r.name;
        ++checked;
    }
    EXPECT_GE(checked, 10);
}

struct Refusal {
    int status;
};
void throw_refusal(int status) { throw Refusal{status}; }

// Shapes no measurement makes are refused before any work, through the fail
// module: a rate or period too small for a sweep, a signal longer than the
// period, and a sweep whose harmonics would take half the period.
TEST(HarmonicDistortion, ShapesThatDoNotFitAreRefused)
{
    fail_set_hook(throw_refusal);
    EXPECT_THROW(exponential_sweep_fit(4000, 48000), Refusal);
    EXPECT_THROW(exponential_sweep_fit(48000, 1000), Refusal);
    const exponential_sweep e = exponential_sweep_fit(48000, 32768);
    SOUND* x = exponential_sweep_signal(e);
    exponential_sweep shorter = e;
    shorter.period = x->nsample - 1;
    EXPECT_THROW(exponential_sweep_inverse(shorter, x), Refusal);
    SOUND* v = exponential_sweep_inverse(e, x);
    exponential_sweep crowded = e;
    crowded.rate_s *= 4;  // harmonics over more than half the period
    const std::vector<double> y(static_cast<std::size_t>(e.period), 0.0);
    try {
        harmonic_analyse(crowded, v->buffs[0], y.data());
        ADD_FAILURE() << "a sweep whose harmonics do not fit was analysed";
    } catch (const Refusal& r) {
        EXPECT_EQ(r.status, 1);
    }
    fail_set_hook(nullptr);
    sound_delete(v);
    sound_delete(x);
}

TEST(HarmonicDistortion, TableHasOneLinePerBandAndADashForWhatIsNotMeasured)
{
    std::vector<distortion_row> rows(3);
    rows[0].name = "100";
    rows[0].harmonic[0] = {harmonic_status::measured, -38.06};
    rows[0].harmonic[1] = {harmonic_status::measured, -50.24};
    rows[0].harmonic[2] = {harmonic_status::below_noise, 0};
    rows[0].harmonic[3] = {harmonic_status::measured, -80.349};
    rows[0].thd_measured = true;
    rows[0].thd_pct = 1.2749;
    rows[1].name = "31.5";
    rows[1].harmonic[0] = {harmonic_status::swamped, -20};
    rows[2].name = "125";
    rows[2].harmonic[1] = {harmonic_status::measured, -41.0};
    rows[2].thd_measured = true;
    rows[2].thd_pct = 0.89;
    EXPECT_EQ(harmonic_table(1, rows),
              "# channel 1\n"
              "# freq_Hz H2_dB H3_dB H4_dB H5_dB THD_pct\n"
              "100 -38.1 -50.2 - -80.3 1.27\n"
              "31.5 - - - - -\n"
              "125 - -41.0 - - 0.89\n");
    EXPECT_EQ(harmonic_largest_thd(rows), 0);
    EXPECT_EQ(harmonic_largest_thd({rows[1]}), -1);
}

}  // namespace
