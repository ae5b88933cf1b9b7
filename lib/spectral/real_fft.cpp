// SPDX-License-Identifier: GPL-3.0-or-later
#include "spectral/real_fft.h"

#include <cstddef>

#include "base/fail.h"
#include "base/fftw_planning.h"

namespace {
constexpr const char* kNoMemory = "%s: not enough memory for a Fourier transform of %d samples.\n";
}  // namespace

real_fft::real_fft(int n) : n_(n)
{
    // A size below 2 leaves the pointers null and so ends in the same failure branch as a failed
    // allocation.
    if (n >= 2) {
        time_ = static_cast<double*>(fftw_malloc(sizeof(double) * static_cast<std::size_t>(n)));
        freq_ = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * static_cast<std::size_t>(n / 2 + 1)));
    }
    if (time_ != nullptr && freq_ != nullptr) {
        // hold ends with this block, before release() below asks for the planning lock itself.
        const auto hold = fftw_planning_lock();
        forward_ = fftw_plan_dft_r2c_1d(n, time_, freq_, FFTW_ESTIMATE);
        backward_ = fftw_plan_dft_c2r_1d(n, freq_, time_, FFTW_ESTIMATE);
    }
    // Also reached with only some of the pieces made; release() frees whichever exist.
    if (forward_ == nullptr || backward_ == nullptr) {
        release();
        fail_exit(1, kNoMemory, fail_program(), n);
    }
}

real_fft::~real_fft() { release(); }

// Destroying plans needs the planning lock just as making them does. Nulling the members lets a
// second call find nothing to free.
void real_fft::release()
{
    const auto hold = fftw_planning_lock();
    if (forward_ != nullptr)
        fftw_destroy_plan(forward_);
    if (backward_ != nullptr)
        fftw_destroy_plan(backward_);
    fftw_free(time_);
    fftw_free(freq_);
    forward_ = backward_ = nullptr;
    time_ = nullptr;
    freq_ = nullptr;
}
