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

#include <vector>

// A power of two that holds the convolution of n and m samples (m = 0: no
// filter) and gives bins of at most 1/4 Hz at rate, so that even 1/24 octave
// at 20 Hz spans a few bins. 0 when no such int exists.
int spectrum_size(int n, int m, int rate);

// One real-to-complex transform of a fixed size, planned once (FFTW's
// estimate) and used for every channel. The record owns its buffers.
class power_spectrum {
public:
    explicit power_spectrum(int size);  // size > 0; refuses to run out of memory (exit 1)
    ~power_spectrum();
    power_spectrum(const power_spectrum&) = delete;
    power_spectrum& operator=(const power_spectrum&) = delete;

    int size() const { return size_; }
    // |X(k)|^2 for k = 0 .. size/2 of x[0 .. n-1] zero-padded (n <= size).
    std::vector<double> of(const double* x, int n);

private:
    int size_;
    double* in_;
    void* out_;  // fftw_complex[size/2 + 1]
    void* plan_;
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
