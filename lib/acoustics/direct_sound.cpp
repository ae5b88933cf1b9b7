// SPDX-License-Identifier: GPL-3.0-or-later
#include "acoustics/direct_sound.h"

#include <algorithm>

direct_sound direct_sound_of(const double* x, int n, int window, bool periodic)
{
    direct_sound found;
    for (int i = 0; i < n; ++i)
        if (x[i] * x[i] > found.peak_energy) {
            found.peak_energy = x[i] * x[i];
            found.peak = i;
        }
    if (!(found.peak_energy > 0.0))
        return direct_sound{};
    // Capped at n, the window spans at most one period, so no sample is visited twice.
    window = std::max(1, std::min(window, n));
    const long first = periodic ? static_cast<long>(found.peak) - window + 1
                                : std::max(0L, static_cast<long>(found.peak) - window + 1);
    for (long lag = first; lag <= found.peak; ++lag) {
        // The remainder of a negative lag is negative, hence the added n: with n = 1000, lag -6
        // gives index 994.
        const int i = static_cast<int>(((lag % n) + n) % n);
        // The peak meets its own threshold, so the search finds an onset there at the latest.
        if (direct_sound_reached(x[i] * x[i], found.peak_energy)) {
            found.onset = i;
            break;
        }
    }
    return found;
}
