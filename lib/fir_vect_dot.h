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
#ifndef ROOMTOOLS_FIR_VECT_DOT_H
#define ROOMTOOLS_FIR_VECT_DOT_H

using fir_dot_fn = void (*)(const double* h, int ntap, const double* x, int count, double* out);

void fir_dot_scalar(const double* h, int ntap, const double* x, int count, double* out);
#if defined(__x86_64__)
void fir_dot_sse2(const double* h, int ntap, const double* x, int count, double* out);
void fir_dot_avx2(const double* h, int ntap, const double* x, int count, double* out);
void fir_dot_avx512(const double* h, int ntap, const double* x, int count, double* out);
#endif

#endif
