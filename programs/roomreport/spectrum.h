// SPDX-License-Identifier: GPL-3.0-or-later
// Power spectra of responses by FFTW, and their fractional-octave smoothing
// on a log-frequency grid.
//
// A response of n samples is zero-padded to the transform size; a filter's
// spectrum at the same size multiplied with it is the spectrum of the
// response convolved with the filter (the size holds the whole linear
// convolution), which is how the corrected response is predicted.
#ifndef ROOMREPORT_SPECTRUM_H
#define ROOMREPORT_SPECTRUM_H

#include <complex>
#include <vector>

// A power of two that holds the convolution of n and m samples (m = 0: no
// filter) and gives bins of at most 1/4 Hz at rate, so that even 1/24 octave
// at 20 Hz spans a few bins. 0 when no such int exists.
int spectrum_size(int n, int m, int rate);

// Complex spectra and their inverse at a fixed size (FFTW's estimate plans,
// made once). The record owns its buffers.
class complex_transform {
public:
    explicit complex_transform(int size);  // size > 0, even; refuses to run out of memory (exit 1)
    ~complex_transform();
    complex_transform(const complex_transform&) = delete;
    complex_transform& operator=(const complex_transform&) = delete;

    int size() const { return size_; }
    // X(k), k = 0 .. size/2, of x[0 .. n-1] zero-padded (n <= size).
    std::vector<std::complex<double>> forward(const double* x, int n);
    // The size real samples whose transform is X (size/2 + 1 values): the
    // inverse, scaled by 1/size.
    std::vector<double> inverse(const std::vector<std::complex<double>>& X);

private:
    int size_;
    double* real_;
    void* complex_;  // fftw_complex[size/2 + 1]
    void* forward_;
    void* inverse_;
};

// Mean power over a band 1/fraction octave wide around each frequency of
// `centres`: the spectrum is taken as constant across each bin (bin k spans
// (k - 1/2 .. k + 1/2) * bin_hz), so that a band narrower than a bin still
// has a value. Returns one value per centre.
std::vector<double> octave_smoothing(const std::vector<double>& power, double bin_hz,
                                     const std::vector<double>& centres, double fraction);

// Frequencies from low to high (included), `per_octave` to the octave.
std::vector<double> log_frequencies(double low, double high, int per_octave);

#endif
