// SPDX-License-Identifier: GPL-3.0-or-later
// Levels and straight lines of a decay, shared by its truncation
// (decay_truncation.h) and its parameters (decay_analysis.h).
//
// Energies come as differences of a backward energy sum ("tail", see
// decay_analysis.h); levels are 10 log10 of an energy, and an energy of zero
// or less has the level kDecaySilence_db, far below any sound.
#ifndef ROOMTOOLS_DECAY_LEVELS_H
#define ROOMTOOLS_DECAY_LEVELS_H

#include <algorithm>
#include <cmath>

inline constexpr double kDecaySilence_db = -3000.0;

inline double decay_level_db(double energy) { return energy > 0.0 ? 10.0 * std::log10(energy) : kDecaySilence_db; }

// Mean energy per sample of samples a .. b-1 (0 for an empty interval).
inline double decay_mean_energy(const double* tail, int a, int b)
{
    return b > a ? std::max(0.0, tail[a] - tail[b]) / (b - a) : 0.0;
}

// level = a + b t (dB, t in s); ok is false where no line could be fitted.
struct decay_line {
    double a = 0.0, b = 0.0;
    bool ok = false;
};

// Least squares of y against x over `count` points given by point(j), which
// returns a pair (x, y).
template <typename Point>
decay_line decay_fit_line(int count, Point point)
{
    if (count < 2)
        return {};
    double mx = 0.0, my = 0.0;
    for (int j = 0; j < count; ++j) {
        const auto [x, y] = point(j);
        mx += x;
        my += y;
    }
    mx /= count;
    my /= count;
    double sxx = 0.0, sxy = 0.0;
    for (int j = 0; j < count; ++j) {
        const auto [x, y] = point(j);
        sxx += (x - mx) * (x - mx);
        sxy += (x - mx) * (y - my);
    }
    if (!(sxx > 0.0))
        return {};
    const double b = sxy / sxx;
    return {my - b * mx, b, std::isfinite(b)};
}

#endif
