// SPDX-License-Identifier: GPL-3.0-or-later
#include "spectral/real_transform.h"

#include <cstddef>

// Allocates both buffers first and then plans on them, because each plan is bound to the addresses
// it was made with. If a buffer or plan is missing, the rest is released at once, and the
// destructor's later release() finds only null pointers.
RealTransform::RealTransform(int n) : n_(n)
{
    time = static_cast<double*>(fftw_malloc(sizeof(double) * static_cast<std::size_t>(n)));
    freq = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * static_cast<std::size_t>(n / 2 + 1)));
    if (time != nullptr && freq != nullptr) {
        forward_ = fftw_plan_dft_r2c_1d(n, time, freq, FFTW_ESTIMATE);
        inverse_ = fftw_plan_dft_c2r_1d(n, freq, time, FFTW_ESTIMATE);
    }
    // Half a transform is no transform: the caller sees !valid() and nothing
    // is held.
    if (!valid())
        release();
}

RealTransform::~RealTransform() { release(); }

void RealTransform::release()
{
    if (forward_ != nullptr)
        fftw_destroy_plan(forward_);
    if (inverse_ != nullptr)
        fftw_destroy_plan(inverse_);
    fftw_free(time);
    fftw_free(freq);
    // valid() tests these plans, so clearing them also marks the object unusable.
    forward_ = inverse_ = nullptr;
    time = nullptr;
    freq = nullptr;
}
