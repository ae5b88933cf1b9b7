// SPDX-License-Identifier: GPL-3.0-or-later
// The vector forms of fir_dot, written once for any vector width; each
// instruction set's source includes it with its own vector type V (a GCC
// vector of doubles) and is compiled for that instruction set. Everything
// here has internal linkage, so each source keeps its own instantiation.
//
// Consecutive outputs go into the lanes of a register; G registers are in
// flight, each with its own even and odd accumulator; the coefficient is
// broadcast. A lane sees exactly the scalar sequence of multiplies and adds.
#ifndef ROOMTOOLS_FIR_VECT_SIMD_H
#define ROOMTOOLS_FIR_VECT_SIMD_H

#include <algorithm>
#include <cstring>
#include <utility>

#include "fir/fir_vect_dot.h"

namespace {

template <class V>
constexpr int kLanes = sizeof(V) / sizeof(double);

template <class V>
inline V load(const double* p)
{
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// GCC widens a scalar operand to every lane.
template <class V>
inline V broadcast(double a)
{
    return V{} + a;
}

// G * lanes consecutive outputs from out[0] on.
template <class V, int G>
inline void dot_run(const double* h, int ntap, const double* x, double* out)
{
    constexpr int L = kLanes<V>;
    V even[G];
    V odd[G];
    for (int g = 0; g < G; ++g) {
        even[g] = broadcast<V>(0.0);
        odd[g] = broadcast<V>(0.0);
    }
    for (int k = 0; k < ntap; k += 2) {
        const V he = broadcast<V>(h[k]);
        const V ho = broadcast<V>(h[k + 1]);
        for (int g = 0; g < G; ++g)
            even[g] += load<V>(x + g * L - k) * he;
        for (int g = 0; g < G; ++g)
            odd[g] += load<V>(x + g * L - k - 1) * ho;
    }
    for (int g = 0; g < G; ++g) {
        const V sum = even[g] + odd[g];
        std::memcpy(out + g * L, &sum, sizeof sum);
    }
}

// Wide runs first, then single registers, then the few outputs left over
// one at a time.
template <class V, int G>
inline void dot_vector(const double* h, int ntap, const double* x, int count, double* out)
{
    constexpr int L = kLanes<V>;
    int j = 0;
    for (; j + G * L <= count; j += G * L)
        dot_run<V, G>(h, ntap, x + j, out + j);
    for (; j + L <= count; j += L)
        dot_run<V, 1>(h, ntap, x + j, out + j);
    if (j < count)
        fir_dot_scalar(h, ntap, x + j, count - j, out + j, nullptr);
}

// ---------------------------------------------------------------- realigned
//
// Most unaligned vector loads straddle two cache lines and cost two loads,
// which bounds the plain loop above. So for longer blocks the input window is
// first laid out L times (L = lanes), shifted by 0 .. L-1 samples and
// interleaved in blocks of L x L doubles: block b holds, for shift s, the
// samples x[L b - origin - s + l], l < L. The load for tap k then comes
// aligned from shift k mod L, and L consecutive taps read one block. The taps
// are walked in tiles small enough that a tile's share of the layout stays in
// the first-level cache; the partial sums rest in memory between tiles and
// carry on where they stopped, so each lane still sees its even and odd sums
// in increasing k.

constexpr int kTile = 512;         // taps per pass over the outputs; a multiple of 8
constexpr int kMinRealigned = 64;  // shorter blocks are not worth the copies

template <int L>
void lay_out(int ntap, const double* x, int count, double* blocks)
{
    const long origin = static_cast<long>(fir_dot_copy_origin(ntap));
    const long nblocks = (origin + (count + L - 1) / L * L) / L;
    const long oldest = -(static_cast<long>(ntap) - 1);
    for (long b = 0; b < nblocks; ++b) {
        for (long s = 0; s < L; ++s) {
            double* to = blocks + L * L * b + L * s;
            const long first = L * b - origin - s;
            if (first >= oldest && first + L - 1 < count) {
                std::memcpy(to, x + first, L * sizeof(double));
            } else {
                for (long l = 0; l < L; ++l)
                    to[l] = first + l >= oldest && first + l < count ? x[first + l] : 0.0;
            }
        }
    }
}

// Tap S of a group of L taps, for R registers.
template <class V, int R, int S>
inline void realigned_tap(V* e, V* o, const double* block, double coefficient)
{
    constexpr int L = kLanes<V>;
    V* acc = S % 2 == 0 ? e : o;
    for (int r = 0; r < R; ++r)
        acc[r] += load<V>(block + L * L * r + L * S) * coefficient;
}

template <class V, int R, int... S>
inline void realigned_group(V* e, V* o, const double* block, const double* h, std::integer_sequence<int, S...>)
{
    (realigned_tap<V, R, S>(e, o, block, h[S]), ...);
}

// Partial sums of R * L outputs whose first sample sits at index `at` of the
// layout (a multiple of L), over taps k0 .. k0 + kt - 1 (k0 a multiple of L,
// kt even), continued from even/odd.
template <class V, int R>
inline void realigned_run(const double* h, int k0, int kt, const double* blocks, std::size_t at, double* even,
                          double* odd)
{
    constexpr int L = kLanes<V>;
    V e[R];
    V o[R];
    for (int r = 0; r < R; ++r) {
        e[r] = load<V>(even + L * r);
        o[r] = load<V>(odd + L * r);
    }
    const int whole = kt / L * L;
    const double* block = blocks + L * (at - static_cast<std::size_t>(k0));
    for (int q = 0; q < whole; q += L, block -= L * L)
        realigned_group<V, R>(e, o, block, h + k0 + q, std::make_integer_sequence<int, L>{});
    // The last few taps of the kernel, one pair at a time.
    for (int k = k0 + whole; k < k0 + kt; k += 2) {
        const std::size_t shift = static_cast<std::size_t>(k % L);
        const double* pe = blocks + L * (at - static_cast<std::size_t>(k - k % L)) + L * shift;
        for (int r = 0; r < R; ++r) {
            e[r] += load<V>(pe + L * L * r) * h[k];
            o[r] += load<V>(pe + L + L * L * r) * h[k + 1];
        }
    }
    for (int r = 0; r < R; ++r) {
        std::memcpy(even + L * r, &e[r], sizeof(V));
        std::memcpy(odd + L * r, &o[r], sizeof(V));
    }
}

template <class V, int R>
inline void dot_realigned(const double* h, int ntap, const double* x, int count, double* out, double* work)
{
    constexpr int L = kLanes<V>;
    if (count < kMinRealigned) {
        dot_vector<V, R>(h, ntap, x, count, out);
        return;
    }
    double* blocks = work;
    lay_out<L>(ntap, x, count, blocks);
    const std::size_t origin = fir_dot_copy_origin(ntap);
    // Lanes past count see zeros and are dropped at the end.
    const std::size_t outputs = (static_cast<std::size_t>(count) + L - 1) / L * L;
    double* even = work + 64 * fir_dot_copy_blocks(ntap, count);
    double* odd = even + outputs;
    std::fill(even, even + 2 * outputs, 0.0);
    for (int k0 = 0; k0 < ntap; k0 += kTile) {
        const int kt = std::min(kTile, ntap - k0);
        std::size_t j = 0;
        for (; j + L * R <= outputs; j += L * R)
            realigned_run<V, R>(h, k0, kt, blocks, origin + j, even + j, odd + j);
        for (; j < outputs; j += L)
            realigned_run<V, 1>(h, k0, kt, blocks, origin + j, even + j, odd + j);
    }
    for (int i = 0; i < count; ++i)
        out[i] = even[i] + odd[i];
}

}  // namespace

#endif
