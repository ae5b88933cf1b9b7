// SPDX-License-Identifier: GPL-3.0-or-later
#include "spectral/sweep.h"

#include <gsl/gsl_fft_complex.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/aligned_memory.h"
#include "base/fail.h"
#include "base/periodic_index.h"

// Builds the sweep as unit phasors in the frequency domain, brings it to time with an inverse FFT
// and rotates it; the inverse sweep is those samples read backwards, with indices wrapped around
// the period.
SOUND* swept_sine(int nsample, int samplerate)
{
    SOUND* sweep = sound_create(1, nsample, samplerate);
    const std::size_t n = static_cast<std::size_t>(nsample);
    std::unique_ptr<double[], free_deleter> work(static_cast<double*>(std::malloc(2 * n * sizeof(double))));
    if (!work) {
        fail_refuse("%s: Can not allocate work buffers for FFT.\n", fail_program());
    }
    const int m = nsample / 3;
    // The constant is a rounded -4*pi, kept as it is so that every sweep we
    // have ever written stays reproducible.
    const double k_phase = -12.5663706 * m;
    // Squared as doubles, because an int product would overflow from 46341 samples on.
    const double nn = static_cast<double>(nsample) * static_cast<double>(nsample);
    for (int k = 0; k <= nsample / 2; ++k) {
        // This phase delays bin k by 4mk/N samples, so low frequencies come first and the highest
        // about 2N/3 samples later.
        const double phi = k_phase * k * k / nn;
        work[2 * k] = std::cos(phi);
        work[2 * k + 1] = std::sin(phi);
    }
    // Conjugate mirror of the lower half: it makes the time signal real, so the copy below reads
    // real parts only.
    for (int k = nsample / 2 + 1; k < nsample; ++k) {
        work[2 * k] = work[2 * (nsample - k)];
        work[2 * k + 1] = -work[2 * (nsample - k) + 1];
    }
    gsl_fft_complex_radix2_inverse(work.get(), 1, n);
    const double gain = std::sqrt(static_cast<double>(m));
    const int rotation = nsample / 16;
    for (int t = 0; t < nsample; ++t) {
        const int from = periodic_index(t - rotation, nsample);
        sweep->buffs[0][t] = gain * work[2 * from];
    }
    return sweep;
}

SOUND* inverse_sweep(const SOUND* sweep)
{
    const int n = sweep->nsample;
    SOUND* inverse = sound_create(1, n, sweep->samplerate);
    // For n = 1024, s is 819: output 0 takes sample 818, output 818 takes sample 0, and output 819
    // wraps to sample 1023.
    const int s = (4 * n) / 5;
    for (int k = 0; k < n; ++k)
        inverse->buffs[0][k] = sweep->buffs[0][periodic_index(s - 1 - k, n)];
    return inverse;
}
