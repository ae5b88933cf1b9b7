// SPDX-License-Identifier: GPL-3.0-or-later
// The direct form's inner product, one function per instruction set.
//
// Every function computes, for j = 0 .. count-1,
//
//     out[j] = even_j + odd_j,
//     even_j = sum of h[k] * x[j - k] over even k < ntap,
//     odd_j  = sum of h[k] * x[j - k] over odd k < ntap,
//
// each partial sum accumulated from 0.0 in increasing k with a separate
// rounded multiply and add (no fused multiply-add). ntap is even (an odd
// kernel carries one more coefficient of 0). x points at the sample that
// belongs to out[0]; x[-(ntap-1)] .. x[count-1] must be readable. out must
// not overlap x or h. With this order of operations the vector paths give
// the same bits as the scalar one.
//
// work is scratch of at least fir_dot_work_size(ntap, count) doubles on a
// 64-byte boundary; the vector paths keep realigned copies of x there.
#ifndef ROOMTOOLS_FIR_VECT_DOT_H
#define ROOMTOOLS_FIR_VECT_DOT_H

#include <cstddef>

using fir_dot_fn = void (*)(const double* h, int ntap, const double* x, int count, double* out, double* work);

// The vector paths keep the input window once per lane, each copy shifted by
// one more sample and the copies interleaved (fir_vect_simd.h). Room for
// eight lanes serves every width.
constexpr std::size_t fir_dot_round8(std::size_t n) { return (n + 7) / 8 * 8; }
constexpr std::size_t fir_dot_copy_origin(int ntap) { return fir_dot_round8(static_cast<std::size_t>(ntap)); }
constexpr std::size_t fir_dot_copy_blocks(int ntap, int count)
{
    return (fir_dot_copy_origin(ntap) + fir_dot_round8(static_cast<std::size_t>(count))) / 8;
}
constexpr std::size_t fir_dot_work_size(int ntap, int count)
{
    return 64 * fir_dot_copy_blocks(ntap, count) + 2 * fir_dot_round8(static_cast<std::size_t>(count) + 8);
}

void fir_dot_scalar(const double* h, int ntap, const double* x, int count, double* out, double* work);
#if defined(__x86_64__)
void fir_dot_sse2(const double* h, int ntap, const double* x, int count, double* out, double* work);
void fir_dot_avx2(const double* h, int ntap, const double* x, int count, double* out, double* work);
void fir_dot_avx512(const double* h, int ntap, const double* x, int count, double* out, double* work);
#endif

#endif
