// SPDX-License-Identifier: GPL-3.0-or-later
// The inner loop of the partitioned convolver: the product of a level's
// delay line of input spectra with its filter partitions, summed.
//
// Layout. The spectrum of n real samples (FFTW's r2c output: n / 2 + 1 bins
// of interleaved real, imaginary floats) is kept as n / 2 bins: the first
// and the last bin of a real signal's spectrum are real, and the last one's
// real part takes the place of the first one's imaginary part. Those n / 2
// bins are cut into groups of 8 bins, 16 floats, 64 bytes: group g holds
// bins 8g .. 8g + 7. The
// `count` spectra of a level are stored group by group: for group g, the
// group of spectrum 0, then of spectrum 1, ... then of spectrum count - 1,
// so that the line of spectrum k of group g starts at float (g * count + k) *
// 16. Summing over the partitions then reads both arrays front to back, in
// whole cache lines, and keeps each group of the sum in registers: the loop
// is bound by how fast memory delivers the spectra, and this is the order
// that delivers them fastest.
//
// Two builds of the same loop: the portable one, and one for AVX2 with fused
// multiply-adds, which rounds differently (each product-sum once instead of
// twice) and therefore agrees with the portable build to float rounding, not
// bit for bit. spectrum_path_best() is the build this CPU runs fastest; the
// convolver calls it once when it is created.
#ifndef ROOMTOOLS_LIVE_PARTITION_MAC_H
#define ROOMTOOLS_LIVE_PARTITION_MAC_H

// Floats of one group of 8 bins.
constexpr int kGroupFloats = 16;

struct spectrum_path {
    const char* name;  // "portable", "avx2"
    // For every group g < groups: sum's group g (floats g * 16 .. g * 16 + 15,
    // in the plain interleaved order, so that sum is an ordinary spectrum)
    // becomes the sum over p = 0 .. count - 1 of x's spectrum (newest + p)
    // mod count times h's spectrum p, bin by bin (the first two floats as two
    // real bins, the others as complex bins). x and h are laid out as
    // above with `count` spectra each; 0 <= newest < count. sum does not
    // overlap x or h; all three are 32-byte aligned.
    void (*accumulate)(float* sum, const float* x, const float* h, int count, int newest, int groups);
    bool supported;    // this CPU can run it
};

const spectrum_path& spectrum_path_portable();
// The AVX2 build where the CPU has AVX2 and FMA, else the portable one.
const spectrum_path& spectrum_path_best();

#endif
