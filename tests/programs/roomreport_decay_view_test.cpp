// SPDX-License-Identifier: GPL-3.0-or-later
// roomreport's Schroeder curves against the room they come from: an
// exponential decay of known reverberation time, ending in a noise floor.
// The curve runs to the truncation point that Lundeby's method finds and
// counts the energy beyond it, so that it stays on the room's straight line
// to its end instead of falling away there.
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
    for (int i = 0; i < n; ++i) {
        const double decay = i >= start ? std::pow(10.0, -3.0 * (i - start) / (t60 * rate)) : 0.0;
        x[static_cast<std::size_t>(i)] = g(rng) * (decay + std::pow(10.0, -75.0 / 20.0));
    }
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
    double worst = 0.0, worst_at = 0.0;
    for (std::size_t i = 0; i < all->x.size(); ++i) {
        const double error = std::fabs(all->y[i] - (-60.0 * all->x[i] / t60));
        if (error > worst) {
            worst = error;
            worst_at = all->x[i];
        }
    }
    EXPECT_LE(worst, 1.0) << "at " << worst_at << " s, the curve ending at " << all->x.back() << " s, "
                          << all->y.back() << " dB";
}

}  // namespace
