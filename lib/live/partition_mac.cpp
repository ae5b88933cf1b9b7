// SPDX-License-Identifier: GPL-3.0-or-later
#include "live/internal/partition_mac.h"

#include "live/partition_mac_loops.h"

// The signature is repeated by hand: the definition is in a source built with -mavx2 and -mfma,
// and the two must stay identical.
void spectrum_accumulate_avx2(float* sum, const float* x, const float* h, int count, int newest, int groups);

namespace {

void accumulate_portable(float* sum, const float* x, const float* h, int count, int newest, int groups)
{
    accumulate_loop(sum, x, h, count, newest, groups);
}

bool avx2_runs()
{
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

}  // namespace

const spectrum_path& spectrum_path_portable()
{
    static const spectrum_path path{"portable", accumulate_portable, true};
    return path;
}

const spectrum_path& spectrum_path_best()
{
#if defined(__x86_64__)
    // The CPU is asked once, on the first call; later calls return the same static object, so a
    // kept pointer to it stays valid.
    static const spectrum_path avx2{"avx2", spectrum_accumulate_avx2, avx2_runs()};
    if (avx2.supported)
        return avx2;
#endif
    return spectrum_path_portable();
}
