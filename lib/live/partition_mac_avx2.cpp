// SPDX-License-Identifier: GPL-3.0-or-later
// Built with -mavx2 -mfma; called only where the CPU has both.
//
// A group of 8 bins is two registers of 4 bins. For each, the products
// x * re(h) and x * im(h) are summed over the partitions in two registers
// with plain fused multiply-adds, and the real and imaginary parts are
// crossed only once at the end. Two partitions at a time, each into
// registers of its own: eight independent sums keep both multiply-add units
// busy despite their latency.
#include <immintrin.h>

#include "live/partition_mac_loops.h"

namespace {

struct group_sum {
    __m256 a = _mm256_setzero_ps();  // (xr hr, xi hr) summed
    __m256 b = _mm256_setzero_ps();  // (xr hi, xi hi) summed

    void add(const float* x, const float* h)
    {
        __m256 xv = _mm256_load_ps(x);
        __m256 hv = _mm256_load_ps(h);
        // Each loaded once: left to itself the compiler folds the loads
        // into both of their uses, and the loads are what bound the loop.
        asm("" : "+x"(xv), "+x"(hv));
        a = _mm256_fmadd_ps(xv, _mm256_moveldup_ps(hv), a);
        b = _mm256_fmadd_ps(xv, _mm256_movehdup_ps(hv), b);
    }

    // (xr hr - xi hi, xi hr + xr hi) of both sums; with `real_pair`, the
    // first two floats are two real bins: (xr hr, xi hi).
    __m256 with(const group_sum& other, bool real_pair) const
    {
        const __m256 sa = _mm256_add_ps(a, other.a);
        const __m256 sb = _mm256_add_ps(b, other.b);
        const __m256 complex = _mm256_addsub_ps(sa, _mm256_permute_ps(sb, 0xb1));
        return real_pair ? _mm256_blend_ps(complex, _mm256_blend_ps(sa, sb, 0x2), 0x3) : complex;
    }
};

}  // namespace

void spectrum_accumulate_avx2(float* sum, const float* x, const float* h, int count, int newest, int groups)
{
    for (int g = 0; g < groups; ++g) {
        const float* xg = group_of(x, count, g, 0);
        const float* hg = group_of(h, count, g, 0);
        group_sum even_lo, even_hi, odd_lo, odd_hi;
        // Partition p meets spectrum k = (newest + p) mod count: two runs of
        // k, newest .. count - 1 and then 0 .. newest - 1.
        int p = 0;
        for (int run = 0; run < 2; ++run) {
            int k = run == 0 ? newest : 0;
            const int end = run == 0 ? count : newest;
            for (; k + 1 < end; k += 2, p += 2) {
                const float* xa = xg + k * kGroupFloats;
                const float* ha = hg + p * kGroupFloats;
                even_lo.add(xa, ha);
                even_hi.add(xa + 8, ha + 8);
                odd_lo.add(xa + kGroupFloats, ha + kGroupFloats);
                odd_hi.add(xa + kGroupFloats + 8, ha + kGroupFloats + 8);
            }
            if (k < end) {
                const float* xa = xg + k * kGroupFloats;
                const float* ha = hg + p * kGroupFloats;
                even_lo.add(xa, ha);
                even_hi.add(xa + 8, ha + 8);
                ++p;
            }
        }
        _mm256_store_ps(sum + g * kGroupFloats, even_lo.with(odd_lo, g == 0));
        _mm256_store_ps(sum + g * kGroupFloats + 8, even_hi.with(odd_hi, false));
    }
}
