// fir_dot for AVX-512: eight outputs per register. Built with -mavx512f.
//
// A plain vector loop here is bound by its loads, since most of them
// straddle two cache lines. So the input window is first laid out eight
// times, shifted by 0 .. 7 samples and interleaved (fir_vect_dot.h), and the
// load for tap k comes aligned from shift k mod 8. The taps are walked in
// tiles small enough that a tile's share of the copies stays in the
// first-level cache; the partial sums rest in memory between tiles and carry
// on where they stopped, so each output still sees its even and odd sums in
// increasing k.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "fir_vect_simd.h"

namespace {

typedef double vec8 __attribute__((vector_size(64)));

constexpr int kTile = 512;         // taps per pass over the outputs; a multiple of 8
constexpr int kRun = 8;            // registers per run: 64 outputs
constexpr int kMinRealigned = 64;  // shorter blocks are not worth the copies

// Block b of the layout holds, for shift s = 0 .. 7, the eight samples
// x[8b - origin - s + l], l = 0 .. 7, at blocks + 64 b + 8 s + l.
void lay_out(int ntap, const double* x, int count, double* blocks)
{
    const long origin = static_cast<long>(fir_dot_copy_origin(ntap));
    const long nblocks = static_cast<long>(fir_dot_copy_blocks(ntap, count));
    const long oldest = -(static_cast<long>(ntap) - 1);
    for (long b = 0; b < nblocks; ++b) {
        for (long s = 0; s < 8; ++s) {
            double* to = blocks + 64 * b + 8 * s;
            const long first = 8 * b - origin - s;
            if (first >= oldest && first + 7 < count) {
                std::memcpy(to, x + first, 8 * sizeof(double));
            } else {
                for (long l = 0; l < 8; ++l)
                    to[l] = first + l >= oldest && first + l < count ? x[first + l] : 0.0;
            }
        }
    }
}

// One tap for R registers: shift S of the current block.
template <int R, int S>
inline void tap(__m512d* e, __m512d* o, const double* block, double coefficient)
{
    const __m512d c = _mm512_set1_pd(coefficient);
    __m512d* acc = S % 2 == 0 ? e : o;
    for (int r = 0; r < R; ++r)
        acc[r] = _mm512_add_pd(acc[r], _mm512_mul_pd(_mm512_load_pd(block + 64 * r + 8 * S), c));
}

// Partial sums of R * 8 outputs whose first sample sits at index `at` of the
// layout (a multiple of 8), over taps k0 .. k0 + kt - 1 (k0 a multiple of 8,
// kt even), continued from even/odd.
template <int R>
inline void tile_run(const double* h, int k0, int kt, const double* blocks, std::size_t at, double* even, double* odd)
{
    __m512d e[R];
    __m512d o[R];
    for (int r = 0; r < R; ++r) {
        e[r] = _mm512_load_pd(even + 8 * r);
        o[r] = _mm512_load_pd(odd + 8 * r);
    }
    // Taps 8q .. 8q + 7 read the block (at - 8q) / 8 onwards, one shift each.
    const int whole = kt & ~7;
    const double* block = blocks + 8 * (at - static_cast<std::size_t>(k0));
    for (int q = 0; q < whole; q += 8, block -= 64) {
        const double* hq = h + k0 + q;
        tap<R, 0>(e, o, block, hq[0]);
        tap<R, 1>(e, o, block, hq[1]);
        tap<R, 2>(e, o, block, hq[2]);
        tap<R, 3>(e, o, block, hq[3]);
        tap<R, 4>(e, o, block, hq[4]);
        tap<R, 5>(e, o, block, hq[5]);
        tap<R, 6>(e, o, block, hq[6]);
        tap<R, 7>(e, o, block, hq[7]);
    }
    // The last few taps of the kernel, one pair at a time.
    for (int k = k0 + whole; k < k0 + kt; k += 2) {
        const __m512d he = _mm512_set1_pd(h[k]);
        const __m512d ho = _mm512_set1_pd(h[k + 1]);
        const std::size_t s = static_cast<std::size_t>(k & 7);
        const double* pe = blocks + 8 * (at - static_cast<std::size_t>(k & ~7)) + 8 * s;
        for (int r = 0; r < R; ++r) {
            e[r] = _mm512_add_pd(e[r], _mm512_mul_pd(_mm512_load_pd(pe + 64 * r), he));
            o[r] = _mm512_add_pd(o[r], _mm512_mul_pd(_mm512_load_pd(pe + 8 + 64 * r), ho));
        }
    }
    for (int r = 0; r < R; ++r) {
        _mm512_store_pd(even + 8 * r, e[r]);
        _mm512_store_pd(odd + 8 * r, o[r]);
    }
}

}  // namespace

void fir_dot_avx512(const double* h, int ntap, const double* x, int count, double* out, double* work)
{
    if (count < kMinRealigned) {
        dot_vector<vec8, 8>(h, ntap, x, count, out);
        return;
    }
    double* blocks = work;
    lay_out(ntap, x, count, blocks);
    const std::size_t origin = fir_dot_copy_origin(ntap);
    // Lanes past count see zeros and are dropped at the end.
    const std::size_t outputs = fir_dot_round8(static_cast<std::size_t>(count));
    double* even = work + 64 * fir_dot_copy_blocks(ntap, count);
    double* odd = even + outputs;
    std::fill(even, even + 2 * outputs, 0.0);
    for (int k0 = 0; k0 < ntap; k0 += kTile) {
        const int kt = std::min(kTile, ntap - k0);
        std::size_t j = 0;
        for (; j + 8 * kRun <= outputs; j += 8 * kRun)
            tile_run<kRun>(h, k0, kt, blocks, origin + j, even + j, odd + j);
        for (; j < outputs; j += 8)
            tile_run<1>(h, k0, kt, blocks, origin + j, even + j, odd + j);
    }
    for (int i = 0; i < count; ++i)
        out[i] = even[i] + odd[i];
}
