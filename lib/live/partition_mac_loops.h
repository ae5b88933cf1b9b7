// SPDX-License-Identifier: GPL-3.0-or-later
// The portable loop behind live/internal/partition_mac.h.
#include "live/internal/partition_mac.h"

namespace {

// Spectrum k's group, for group g of an array of `count` spectra.
inline const float* group_of(const float* spectra, int count, int g, int k)
{
    return spectra + (static_cast<long long>(g) * count + k) * kGroupFloats;
}

inline void accumulate_loop(float* __restrict sum, const float* __restrict x, const float* __restrict h, int count,
                            int newest, int groups)
{
    for (int g = 0; g < groups; ++g) {
        float acc[kGroupFloats] = {};
        int k = newest;
        for (int p = 0; p < count; ++p) {
            const float* xg = group_of(x, count, g, k);
            const float* hg = group_of(h, count, g, p);
            for (int i = 0; i < kGroupFloats; i += 2) {
                if (g == 0 && i == 0) {
                    // The first and the last bin, both real.
                    acc[0] += xg[0] * hg[0];
                    acc[1] += xg[1] * hg[1];
                    continue;
                }
                acc[i] += xg[i] * hg[i] - xg[i + 1] * hg[i + 1];
                acc[i + 1] += xg[i] * hg[i + 1] + xg[i + 1] * hg[i];
            }
            k = k + 1 == count ? 0 : k + 1;
        }
        for (int i = 0; i < kGroupFloats; ++i)
            sum[g * kGroupFloats + i] = acc[i];
    }
}

}  // namespace
