// SPDX-License-Identifier: GPL-3.0-or-later
// The inner loop of the partitioned convolver: complex multiply-adds over
// spectra laid out as FFTW's r2c output, bins complex numbers of interleaved
// (real, imaginary) floats. sum, x and h never overlap.
//
// Two builds of the same loops: the portable one, and one for AVX2 with
// fused multiply-adds, which rounds differently (each product-sum once
// instead of twice) and therefore agrees with the portable build to float
// rounding, not bit for bit. spectrum_paths_best() is the build this CPU runs
// fastest; the convolver calls it once when it is created.
#ifndef ROOMTOOLS_LIVE_PARTITION_MAC_H
#define ROOMTOOLS_LIVE_PARTITION_MAC_H

struct spectrum_path {
    const char* name;  // "portable", "avx2"
    // sum = x * h, bin by bin
    void (*multiply)(float* sum, const float* x, const float* h, int bins);
    // sum += x * h, bin by bin
    void (*multiply_add)(float* sum, const float* x, const float* h, int bins);
    // sum += x * h + y * g, bin by bin
    void (*multiply_add_pair)(float* sum, const float* x, const float* h, const float* y, const float* g, int bins);
    // sum += x * h + y * g + u * v + w * z, bin by bin
    void (*multiply_add_quad)(float* sum, const float* x, const float* h, const float* y, const float* g,
                              const float* u, const float* v, const float* w, const float* z, int bins);
    bool supported;    // this CPU can run it
};

const spectrum_path& spectrum_path_portable();
// The AVX2 build where the CPU has AVX2 and FMA, else the portable one.
const spectrum_path& spectrum_path_best();

#endif
