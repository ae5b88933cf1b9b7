// fir_dot for AVX-512: eight outputs per register. Built with -mavx512f.
//
// A plain vector loop here is bound by its loads, since most of them
// straddle two cache lines. So the input window is first copied eight times,
// copy s shifted by s samples, and the load for tap k comes aligned from
// copy k mod 8. The taps are walked in tiles small enough that the eight
// copies' share of a tile stays in the first-level cache; the partial sums
// rest in memory between tiles and carry on where they stopped, so each
// output still sees its even and odd sums in increasing k.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "fir_vect_simd.h"

namespace {

typedef double vec8 __attribute__((vector_size(64)));

constexpr int kTile = 1024;        // taps per pass over the outputs
constexpr int kRun = 8;           // registers per run: 64 outputs
constexpr int kMinRealigned = 64; // shorter blocks are not worth the copies

struct Window {
    const double* copies;  // copy s starts at copies + s * stride
    std::size_t stride;
    std::size_t origin;    // index in every copy of output 0's own sample
};

// Partial sums of R * 8 outputs from output j (a multiple of 8) over taps
// k0 .. k0 + kt - 1 (kt even), continued from even/odd.
template <int R>
inline void tile_run(const double* h, int k0, int kt, const Window& w, std::size_t j, double* even, double* odd)
{
    __m512d e[R];
    __m512d o[R];
    for (int r = 0; r < R; ++r) {
        e[r] = _mm512_load_pd(even + 8 * r);
        o[r] = _mm512_load_pd(odd + 8 * r);
    }
    // Copy s holds x[i - origin - s] at index i, so the eight samples from
    // x[j + 8r - k] on start at index origin + j + 8r - (k rounded down to 8)
    // of copy k mod 8: always a 64-byte boundary.
    const std::size_t at = w.origin + j;
    for (int k = k0; k < k0 + kt; k += 2) {
        const double* pe = w.copies + static_cast<std::size_t>(k & 7) * w.stride + at - static_cast<std::size_t>(k & ~7);
        const double* po = pe + w.stride;  // k + 1 is odd and in the same group of eight
        const __m512d he = _mm512_set1_pd(h[k]);
        const __m512d ho = _mm512_set1_pd(h[k + 1]);
        for (int r = 0; r < R; ++r)
            e[r] = _mm512_add_pd(e[r], _mm512_mul_pd(_mm512_load_pd(pe + 8 * r), he));
        for (int r = 0; r < R; ++r)
            o[r] = _mm512_add_pd(o[r], _mm512_mul_pd(_mm512_load_pd(po + 8 * r), ho));
    }
    for (int r = 0; r < R; ++r) {
        _mm512_store_pd(even + 8 * r, e[r]);
        _mm512_store_pd(odd + 8 * r, o[r]);
    }
}

// The eight shifted copies of x[-(ntap-1)] .. x[count-1], zero elsewhere.
Window make_copies(int ntap, const double* x, int count, double* work)
{
    const std::size_t origin = fir_dot_copy_origin(ntap);
    const std::size_t stride = fir_dot_copy_stride(ntap, count);
    const std::size_t length = origin + fir_dot_round8(static_cast<std::size_t>(count));
    const long oldest = -(static_cast<long>(ntap) - 1);
    for (std::size_t s = 0; s < 8; ++s) {
        double* copy = work + s * stride;
        // Index i holds x[i - origin - s]; readable from x[oldest] on.
        const long first = std::max(0L, oldest + static_cast<long>(origin + s));
        const long last = static_cast<long>(origin + s) + count;  // one past x[count-1]
        std::fill(copy, copy + first, 0.0);
        std::memcpy(copy + first, x + (first - static_cast<long>(origin + s)),
                    static_cast<std::size_t>(std::max(0L, std::min<long>(last, static_cast<long>(length)) - first)) * sizeof(double));
        if (last < static_cast<long>(length))
            std::fill(copy + std::max(last, first), copy + length, 0.0);
    }
    return {work, stride, origin};
}

}  // namespace

void fir_dot_avx512(const double* h, int ntap, const double* x, int count, double* out, double* work)
{
    if (count < kMinRealigned) {
        dot_vector<vec8, 8>(h, ntap, x, count, out);
        return;
    }
    const Window w = make_copies(ntap, x, count, work);
    // Lanes past count see zeros and are dropped at the end.
    const std::size_t outputs = fir_dot_round8(static_cast<std::size_t>(count));
    double* even = work + 8 * w.stride;
    double* odd = even + outputs;
    std::fill(even, even + 2 * outputs, 0.0);
    for (int k0 = 0; k0 < ntap; k0 += kTile) {
        const int kt = std::min(kTile, ntap - k0);
        std::size_t j = 0;
        for (; j + 8 * kRun <= outputs; j += 8 * kRun)
            tile_run<kRun>(h, k0, kt, w, j, even + j, odd + j);
        for (; j < outputs; j += 8)
            tile_run<1>(h, k0, kt, w, j, even + j, odd + j);
    }
    for (int i = 0; i < count; ++i)
        out[i] = even[i] + odd[i];
}
