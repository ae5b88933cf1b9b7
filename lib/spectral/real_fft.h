// SPDX-License-Identifier: GPL-3.0-or-later
// One real discrete Fourier transform size with FFTW's buffers and plans,
// for modules that deconvolve or window whole periods of any length.
//
// forward(): time (n samples) -> freq (n / 2 + 1 bins), unscaled.
// backward(): freq -> time, unscaled (n times the true inverse).
// The buffers belong to the object; freq() views FFTW's interleaved pairs as
// std::complex<double>, which has the same layout. Plans are made with
// FFTW_ESTIMATE when the object is made, and destroyed with it, under this
// module's lock (FFTW's planner is not re-entrant); one object is used by
// one thread at a time. No memory: fail_exit, status 1.
#ifndef ROOMTOOLS_REAL_FFT_H
#define ROOMTOOLS_REAL_FFT_H

#include <fftw3.h>

#include <complex>

class real_fft {
public:
    explicit real_fft(int n);
    ~real_fft();
    real_fft(const real_fft&) = delete;
    real_fft& operator=(const real_fft&) = delete;

    int size() const { return n_; }
    int bins() const { return n_ / 2 + 1; }
    double* time() { return time_; }
    std::complex<double>* freq() { return reinterpret_cast<std::complex<double>*>(freq_); }
    void forward() { fftw_execute(forward_); }
    void backward() { fftw_execute(backward_); }

private:
    void release();
    int n_;
    double* time_ = nullptr;
    fftw_complex* freq_ = nullptr;
    fftw_plan forward_ = nullptr;
    fftw_plan backward_ = nullptr;
};

#endif
