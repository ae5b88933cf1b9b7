// SPDX-License-Identifier: GPL-3.0-or-later
// roomreport's Schroeder curves against the room they come from: an
// exponential decay of known reverberation time that the recording cuts off.
// The curve runs to the truncation point that Lundeby's method finds and
// counts the room's energy beyond it, so that it stays on the room's
// straight line to its end instead of falling away there.
#include "decay_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(RoomReportDecay, TheBroadbandCurveFollowsTheRoomToItsTruncationPoint)
{
    constexpr int rate = 48000;
    constexpr double t60 = 0.4;
    const int n = 2 * rate;
    const int start = 200;
    std::mt19937 rng(5);
    std::normal_distribution<double> g;
    std::vector<double> x(static_cast<std::size_t>(n));
    const int end = start + rate / 2;  // 75 dB down
    for (int i = start; i < end; ++i)
        x[static_cast<std::size_t>(i)] = g(rng) * std::pow(10.0, -3.0 * (i - start) / (t60 * rate));
    decay_viewer viewer(n, rate);
    const decay_view view = viewer.of(x.data(), "c0");
    const plot_curve* all = nullptr;
    for (const plot_curve& c : view.curves.curves)
        if (c.name == "broadband (all)")
            all = &c;
    ASSERT_NE(all, nullptr);
    ASSERT_GT(all->x.size(), 50u);
    // The curve reaches well down the decay, not only its start.
    EXPECT_LT(all->y.back(), -45.0);
    // Within half a dB down to -60 dB; the energy beyond the cut is an
    // estimate from the late decay, so the last few dB before it may stray
    // by up to 2 dB. Without it the curve would fall to nothing at the cut.
    for (std::size_t i = 0; i < all->x.size(); ++i) {
        const double line = -60.0 * all->x[i] / t60;
        EXPECT_NEAR(all->y[i], line, line > -60.0 ? 0.5 : 2.0) << "at " << all->x[i] << " s";
    }
}

}  // namespace
