// The vector form of fir_dot, written once for any vector width; each
// instruction set's source includes it with its own vector type V (a GCC
// vector of doubles) and is compiled for that instruction set. Everything
// here has internal linkage, so each source keeps its own instantiation.
//
// Consecutive outputs go into the lanes of a register; G registers are in
// flight, each with its own even and odd accumulator; the coefficient is
// broadcast. A lane sees exactly the scalar sequence of multiplies and adds.
#ifndef ROOMTOOLS_FIR_VECT_SIMD_H
#define ROOMTOOLS_FIR_VECT_SIMD_H

#include <cstring>

#include "fir_vect_dot.h"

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

}  // namespace

#endif
