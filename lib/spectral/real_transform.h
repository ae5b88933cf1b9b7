// SPDX-License-Identifier: GPL-3.0-or-later
// One real FFT size with its buffers and FFTW plans: forward r2c from `time`
// to `freq`, inverse c2r from `freq` to `time`, both unscaled (a round trip
// multiplies by n).
//
// Buffers: `time` holds n doubles, `freq` n / 2 + 1 complex values (bins 0 to
// n / 2), both owned by the object and allocated with fftw_malloc at
// construction. The plans are made with FFTW_ESTIMATE, so constructing one
// never runs a transform and the same input always gives the same bits.
// The inverse destroys `freq`; only `time` is valid after it. Nothing here
// prints or exits: a transform whose buffers or plans could not be had
// reports !valid(), and its caller refuses in its own words.
#ifndef ROOMTOOLS_REAL_TRANSFORM_H
#define ROOMTOOLS_REAL_TRANSFORM_H

#include <fftw3.h>

class RealTransform {
public:
    explicit RealTransform(int n);  // n >= 2, even
    ~RealTransform();
    RealTransform(const RealTransform&) = delete;
    RealTransform& operator=(const RealTransform&) = delete;

    bool valid() const { return forward_ != nullptr && inverse_ != nullptr; }
    void forward() { fftw_execute(forward_); }
    void inverse() { fftw_execute(inverse_); }
    int size() const { return n_; }

    double* time = nullptr;
    fftw_complex* freq = nullptr;

private:
    void release();

    int n_;
    fftw_plan forward_ = nullptr;
    fftw_plan inverse_ = nullptr;
};

#endif
