// SPDX-License-Identifier: GPL-3.0-or-later
// The inner loop of the partitioned convolver: complex multiply-adds over
// spectra kept split in groups of 8 bins: the 8 real parts, then the 8
// imaginary parts, then the next group. A spectrum of `lanes` bins (a
// multiple of 8; the bins beyond the spectrum's own are zero) takes 2 lanes
// floats. Split, a multiply-add is four fused multiply-adds on whole vectors
// of bins, with no shuffling of real and imaginary parts, and one address
// reaches both halves of a group. FFTW's r2c output, interleaved (real,
// imaginary) pairs, is split once per block (split_spectrum) and the sum
// joined once for the inverse (join_spectrum). sum, x and h never overlap.
//
// Two builds of the same loops: the portable one, and one for AVX2 with
// fused multiply-adds, which rounds differently (each product-sum once
// instead of twice) and therefore agrees with the portable build to float
// rounding, not bit for bit. spectrum_path_best() is the build this CPU runs
// fastest; the convolver calls it once when it is created.
#ifndef ROOMTOOLS_LIVE_PARTITION_MAC_H
#define ROOMTOOLS_LIVE_PARTITION_MAC_H

// The lanes of a split spectrum of `bins` complex bins.
constexpr int spectrum_lanes(int bins) { return (bins + 7) / 8 * 8; }

struct spectrum_path {
    const char* name;  // "portable", "avx2"
    // sum = x * h, bin by bin
    void (*multiply)(float* sum, const float* x, const float* h, int lanes);
    // sum += x * h, bin by bin
    void (*multiply_add)(float* sum, const float* x, const float* h, int lanes);
    // sum += x * h + y * g, bin by bin
    void (*multiply_add_pair)(float* sum, const float* x, const float* h, const float* y, const float* g, int lanes);
    // sum += x * h + y * g + u * v + w * z, bin by bin
    void (*multiply_add_quad)(float* sum, const float* x, const float* h, const float* y, const float* g,
                              const float* u, const float* v, const float* w, const float* z, int lanes);
    bool supported;    // this CPU can run it
};

const spectrum_path& spectrum_path_portable();
// The AVX2 build where the CPU has AVX2 and FMA, else the portable one.
const spectrum_path& spectrum_path_best();

// The `bins` interleaved bins of `from` as a split spectrum of `lanes` in
// `to`; the lanes beyond the bins are left as they are.
void split_spectrum(float* to, const float* from, int bins, int lanes);
// The first `bins` bins of the split spectrum `from`, interleaved into `to`.
void join_spectrum(float* to, const float* from, int bins, int lanes);

#endif
