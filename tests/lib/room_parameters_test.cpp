// SPDX-License-Identifier: GPL-3.0-or-later
// Channels analysed by several workers give the rows of one worker, channel
// by channel, and a silent channel gives rows without values.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "acoustics/room_parameters.h"

namespace {

bool same(const std::optional<double>& a, const std::optional<double>& b)
{
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

TEST(RoomParameters, WorkersGiveTheRowsOfOne)
{
    constexpr int rate = 16000, n = 24000, nchannel = 5;
    std::mt19937 rng(8);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<std::vector<double>> x(nchannel, std::vector<double>(n, 0.0));
    for (int c = 1; c < nchannel; ++c) {  // channel 0 stays silent
        const double t60 = 0.2 + 0.15 * c;
        x[c][40] = 0.8;
        for (int i = 41; i < n; ++i)
            x[c][i] = 0.05 * noise(rng) * std::pow(10.0, -3.0 * (i - 40) / (t60 * rate)) + 1e-5 * noise(rng);
    }
    std::vector<const double*> channels;
    for (const auto& ch : x)
        channels.push_back(ch.data());

    std::vector<room_parameters_row> serial(nchannel * ROOM_PARAMETERS_ROWS), parallel(serial.size());
    const int count = room_parameters_channels(channels.data(), nchannel, n, rate, 1, serial.data());
    ASSERT_EQ(count, octave_bands_usable(rate) + 1);
    for (int workers : {2, 3, 8}) {
        ASSERT_EQ(room_parameters_channels(channels.data(), nchannel, n, rate, workers, parallel.data()), count);
        for (int c = 0; c < nchannel; ++c)
            for (int r = 0; r < count; ++r) {
                const auto& a = serial[static_cast<std::size_t>(c * ROOM_PARAMETERS_ROWS + r)];
                const auto& b = parallel[static_cast<std::size_t>(c * ROOM_PARAMETERS_ROWS + r)];
                EXPECT_STREQ(a.band, b.band);
                EXPECT_TRUE(same(a.values.edt_s, b.values.edt_s) && same(a.values.t20_s, b.values.t20_s) &&
                            same(a.values.t30_s, b.values.t30_s) && same(a.values.c50_db, b.values.c50_db) &&
                            same(a.values.c80_db, b.values.c80_db) && same(a.values.d50_pct, b.values.d50_pct))
                    << workers << " workers, channel " << c << ", row " << a.band;
            }
    }
    for (int r = 0; r < count; ++r) {
        const auto& v = serial[static_cast<std::size_t>(r)].values;
        EXPECT_FALSE(v.edt_s || v.t20_s || v.t30_s || v.c50_db || v.c80_db || v.d50_pct) << "silent channel";
    }
    // The broadband T30 of each decaying channel is the one it was made with.
    for (int c = 1; c < nchannel; ++c) {
        const auto& all = serial[static_cast<std::size_t>(c * ROOM_PARAMETERS_ROWS + count - 1)];
        EXPECT_STREQ(all.band, "all");
        ASSERT_TRUE(all.values.t30_s.has_value()) << c;
        EXPECT_NEAR(*all.values.t30_s, 0.2 + 0.15 * c, 0.05 * (0.2 + 0.15 * c)) << c;
    }
}

}  // namespace

namespace {

// The tails behind the rows: the unfiltered one is the backward energy sum
// of the response (up to the power-of-two scale), a silent response and a
// row beyond the count have none.
TEST(RoomParameters, TailsAreTheBackwardEnergySums)
{
    constexpr int rate = 16000, n = 4000;
    std::vector<double> x(n, 0.0);
    x[10] = 0.5;
    x[400] = -0.25;
    room_analysis* a = room_analysis_create(n, rate);
    std::vector<room_parameters_row> rows(ROOM_PARAMETERS_ROWS);
    const int count = room_analysis_channel(a, x.data(), n, rows.data());
    const double* all = room_analysis_tail(a, count - 1);
    ASSERT_NE(all, nullptr);
    EXPECT_DOUBLE_EQ(all[0] / all[11], 5.0);  // both pulses over the second one alone
    EXPECT_EQ(all[401], 0.0);
    EXPECT_EQ(all[n], 0.0);
    for (int r = 0; r < count - 1; ++r)
        EXPECT_NE(room_analysis_tail(a, r), nullptr) << r;
    EXPECT_EQ(room_analysis_tail(a, count), nullptr);
    EXPECT_EQ(room_analysis_tail(a, -1), nullptr);
    std::vector<double> silent(n, 0.0);
    room_analysis_channel(a, silent.data(), n, rows.data());
    EXPECT_EQ(room_analysis_tail(a, count - 1), nullptr);
    room_analysis_delete(a);
}

// The 1 kHz row of a 48 kHz response.
decay_parameters band_1k(const std::vector<double>& x)
{
    constexpr int rate = 48000;
    std::vector<room_parameters_row> rows(ROOM_PARAMETERS_ROWS);
    const double* channel = x.data();
    room_parameters_channels(&channel, 1, static_cast<int>(x.size()), rate, 1, rows.data());
    EXPECT_STREQ(rows[4].band, "1000");
    return rows[4].values;
}

// A band's onset is its own first sample within 20 dB of its peak, also
// where the channel's broadband onset comes later (a direct sound that is
// quiet broadband but not in the band). A sound far ahead of the channel's
// onset, as an overdriven sweep's distortion products lie, is no direct
// sound and leaves the band as it was.
TEST(RoomParameters, BandOnsetTakesADirectSoundNotADistortionFarAhead)
{
    constexpr int rate = 48000, n = 2 * rate, reflection = 24000;
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> room(n, 0.0);
    room[reflection] = 1.0;
    for (int i = reflection + 1; i < n; ++i)
        room[static_cast<std::size_t>(i)] = 0.02 * noise(rng) * std::pow(10.0, -3.0 * (i - reflection) / (0.6 * rate));
    // A 30 ms tone burst at 1 kHz: 36 dB under the reflection broadband,
    // 4 dB under it in the 1 kHz band.
    const auto with_burst = [&](int ahead) {
        std::vector<double> x = room;
        constexpr double kPi = 3.14159265358979;
        for (int j = 0; j < 1440; ++j)
            x[static_cast<std::size_t>(reflection - ahead + j)] +=
                0.015 * std::sin(2 * kPi * 1000 * j / rate) * (0.5 - 0.5 * std::cos(2 * kPi * j / 1439));
        return x;
    };
    const decay_parameters plain = band_1k(room);
    const decay_parameters direct = band_1k(with_burst(rate * 40 / 1000));
    const decay_parameters distortion = band_1k(with_burst(rate * 400 / 1000));
    ASSERT_TRUE(plain.c50_db && direct.c50_db && distortion.c50_db);
    EXPECT_GT(*direct.c50_db, *plain.c50_db + 1.0);
    EXPECT_NEAR(*distortion.c50_db, *plain.c50_db, 0.1);
}

}  // namespace
