// SPDX-License-Identifier: GPL-3.0-or-later
#include "equalise/inverse_iter.h"

#include <gsl/gsl_fft_complex.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "audio/peak_normalise.h"
#include "base/aligned_memory.h"
#include "base/fail.h"
#include "base/periodic_index.h"
#include "equalise/inverse.h"
#include "equalise/internal/inverse_iter_trace.h"

namespace {

// Every text this module prints.
namespace msg {
constexpr const char* kWorkAlloc = "Swept Sine: Can not allocate work buffers for FFT.\n";
constexpr const char* kNotPowerOfTwo = "Swept Sine: the length must be a power of two.\n";
constexpr const char* kNotFinite = "Swept Sine: the response holds samples that are not finite numbers.\n";
}  // namespace msg

// 4π to eight digits, as the sweep has always been generated.
constexpr double kFourPi = 12.5663706;
constexpr double kOnsetFactor = 10.0;  // an onset sample exceeds ten times the mean magnitude before it
constexpr double kOnsetBias = 0.01;    // keeps a silent lead-in from triggering at its first sample
constexpr int kOnsetBackOff = 30;      // samples of lead-in kept before the onset
constexpr double kStepSize = 0.01;
constexpr double kFirstReferenceError = 1e8;
constexpr int kMaxPairs = 100;
// Above this peak the squared spectra of the preconditioner overflow. Far
// below it already the first pair's error exceeds the first reference error,
// so one pair runs and the normalised result no longer depends on the scale.
constexpr double kLargestSafePeak = 0x1p300;



bool is_power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

void check_response(const SOUND* response)
{
    if (!is_power_of_two(response->nsample))
        fail_exit(FAIL_STATUS_PROGRAM, "%s", msg::kNotPowerOfTwo);
    for (int c = 0; c < response->nchannel; ++c)
        for (int i = 0; i < response->nsample; ++i)
            if (!std::isfinite(response->buffs[c][i]))
                fail_exit(FAIL_STATUS_PROGRAM, "%s", msg::kNotFinite);
}

// Linear sweep of L samples in every channel of `sweep`, unit energy per
// channel: built in the frequency domain with a phase quadratic in frequency,
// and rotated so that its time zero lands at L/4.
void make_sweep(SOUND* sweep)
{
    const int n = sweep->nsample;
    std::unique_ptr<double[], free_deleter> z(static_cast<double*>(std::malloc(2 * static_cast<std::size_t>(n) * sizeof(double))));
    if (!z)
        fail_exit(FAIL_STATUS_PROGRAM, "%s", msg::kWorkAlloc);
    const double g = n / 3;
    const double nn = static_cast<double>(n) * n;
    for (int i = 0; i <= n / 2; ++i) {
        const double phase = -kFourPi * g * (static_cast<double>(i) * i) / nn;
        z[2 * i] = std::cos(phase);
        z[2 * i + 1] = std::sin(phase);
    }
    for (int i = n / 2 + 1; i < n; ++i) {
        z[2 * i] = z[2 * (n - i)];
        z[2 * i + 1] = -z[2 * (n - i) + 1];
    }
    gsl_fft_complex_radix2_inverse(z.get(), 1, static_cast<std::size_t>(n));
    const int start = n / 4;
    for (int k = 0; k < n; ++k)
        sweep->buffs[0][k] = z[2 * periodic_index(k - start, n)];
    z.reset();
    for (int c = 1; c < sweep->nchannel; ++c)
        for (int k = 0; k < n; ++k)
            sweep->buffs[c][k] = sweep->buffs[0][k];
    sound_normalize(sweep);
}

// work[c] = a[c] * b[c], direct form over the work record's 2L samples. For
// each output sample the products are added in order of the a index.
void convolve(const SOUND* a, const SOUND* b, SOUND* work)
{
    for (int c = 0; c < work->nchannel; ++c) {
        double* w = work->buffs[c];
        for (int m = 0; m < work->nsample; ++m)
            w[m] = 0.0;
        const double* x = a->buffs[c];
        const double* y = b->buffs[c];
        for (int l = 0; l < a->nsample; ++l) {
            const double al = x[l];
            double* wl = w + l;
            for (int k = 0; k < b->nsample; ++k)
                wl[k] += al * y[k];
        }
    }
}

// One shift for all channels: the average of the channels' peak indices,
// moved back by L/2 and kept within 0 .. L so that shift + L samples stay
// inside the work record. A silent channel counts with index 0.
int aligned_shift(const SOUND* work, int length)
{
    long long sum = 0;
    for (int c = 0; c < work->nchannel; ++c) {
        sum += peak_find(work->buffs[c], work->nsample).index;
    }
    const int pos = static_cast<int>(sum / work->nchannel);
    int shift = pos - length / 2;
    if (shift < 0)
        shift = 0;
    if (shift > length)
        shift = length;
    return shift;
}

// The first sample louder than ten times the mean magnitude before it.
int onset(const double* p, int length)
{
    if (length <= 1)
        return 1;
    double before = std::fabs(p[0]);
    for (int l = 1; l < length; ++l) {
        if (std::fabs(p[l]) > kOnsetFactor * (kOnsetBias + before) / l)
            return l;
        before += std::fabs(p[l]);
    }
    return length;
}

// A response whose spectra would overflow is solved at a smaller scale, a
// power of two that changes no rounding; null when the response is usable as
// it is.
SOUND* scaled_copy_if_huge(const SOUND* response)
{
    double peak = 0.0;
    for (int c = 0; c < response->nchannel; ++c)
        for (int i = 0; i < response->nsample; ++i)
            peak = std::fmax(peak, std::fabs(response->buffs[c][i]));
    if (peak <= kLargestSafePeak)
        return nullptr;
    const int exponent = std::ilogb(peak) - std::ilogb(kLargestSafePeak);
    SOUND* copy = sound_create(response->nchannel, response->nsample, response->samplerate);
    for (int c = 0; c < response->nchannel; ++c)
        for (int i = 0; i < response->nsample; ++i)
            copy->buffs[c][i] = std::ldexp(response->buffs[c][i], -exponent);
    return copy;
}

// One correction step: X becomes Y moved along the preconditioned error of Y,
// scaled to unit energy per channel. Returns the squared error of Y.
double inverse_signal_sub(SOUND* x, const SOUND* y, const SOUND* sweep, const SOUND* recording,
                          const SOUND* preconditioner, SOUND* work)
{
    const int length = x->nsample;
    convolve(recording, y, work);
    const int shift1 = aligned_shift(work, length);
    double error = 0.0;
    for (int c = 0; c < x->nchannel; ++c)
        for (int k = 0; k < length; ++k) {
            x->buffs[c][k] = sweep->buffs[c][k] - work->buffs[c][shift1 + k];
            error += x->buffs[c][k] * x->buffs[c][k];
        }

    convolve(preconditioner, x, work);
    const int shift2 = aligned_shift(work, length);
    for (int c = 0; c < x->nchannel; ++c)
        for (int k = 0; k < length; ++k)
            x->buffs[c][k] = y->buffs[c][k] + kStepSize * work->buffs[c][shift2 + k];
    sound_normalize(x);
    return error;
}

}  // namespace

SOUND* inverse_signal_iter_traced(SOUND* response, std::vector<double>* step_errors)
{
    check_response(response);
    const int nchannel = response->nchannel;
    const int length = response->nsample;
    const int rate = response->samplerate;
    SOUND* result = sound_create(nchannel, length, rate);
    if (step_errors != nullptr)
        step_errors->clear();
    if (nchannel == 0)
        return result;

    const sound_ptr scaled(scaled_copy_if_huge(response));
    if (scaled)
        response = scaled.get();

    sound_ptr sweep(sound_create(nchannel, length, rate));
    sound_ptr recording(sound_create(nchannel, length, rate));
    sound_ptr estimate_a(sound_create(nchannel, length, rate));
    sound_ptr estimate_b(sound_create(nchannel, length, rate));
    sound_ptr work(sound_create(nchannel, 2 * length, rate));

    make_sweep(sweep.get());

    // Simulated recording, cut 30 samples before the channels' mean onset.
    convolve(response, sweep.get(), work.get());
    long long onsets = 0;
    for (int c = 0; c < nchannel; ++c)
        onsets += onset(work->buffs[c], length);
    int start = static_cast<int>(onsets / nchannel) - kOnsetBackOff;
    if (start < 0)
        start = 0;
    for (int c = 0; c < nchannel; ++c)
        for (int j = 0; j < length; ++j)
            recording->buffs[c][j] = work->buffs[c][start + j];

    sound_ptr preconditioner(inverse_signal(recording.get()));

    const double flat = 1.0 / std::sqrt(static_cast<double>(length));
    for (int c = 0; c < nchannel; ++c)
        for (int k = 0; k < length; ++k)
            estimate_b->buffs[c][k] = flat;

    double previous = kFirstReferenceError;
    for (int k = 1;; ++k) {
        const double error_b = inverse_signal_sub(estimate_a.get(), estimate_b.get(), sweep.get(), recording.get(),
                                                  preconditioner.get(), work.get());
        const double error = inverse_signal_sub(estimate_b.get(), estimate_a.get(), sweep.get(), recording.get(),
                                                preconditioner.get(), work.get());
        if (step_errors != nullptr)
            step_errors->insert(step_errors->end(), {error_b, error});
        if (k >= kMaxPairs || error > previous)
            break;
        previous = error;
    }

    for (int c = 0; c < nchannel; ++c)
        for (int k = 0; k < length; ++k)
            result->buffs[c][k] = estimate_b->buffs[c][k];
    return result;
}

SOUND* inverse_signal_iter(SOUND* response) { return inverse_signal_iter_traced(response, nullptr); }
