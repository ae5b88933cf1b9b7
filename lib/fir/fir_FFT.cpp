// SPDX-License-Identifier: GPL-3.0-or-later
#include "fir/fir_FFT.h"

#include <fftw3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/fail.h"
#include "base/fftw_planning.h"
#include "fir/fir_common.h"

// The FFT record. The output accumulator keeps only what can still be
// non-zero: a block of at most N samples convolved with at most N taps
// reaches at most N - 1 samples past the block's end.
struct _fir {
    char ID[16];
    int ntap;                // the capacity N
    fftw_complex* spectrum;  // N + 1 bins of the kernel's transform, already divided by M
    void* kernel_mem;
    double* work;            // M + 2 samples, transformed in place: the block,
                             // its N + 1 bins, then its convolution with the kernel
    void* work_mem;
    double* overlap;         // N samples: position 0 is the next output sample
    void* overlap_mem;
    fftw_plan forward;       // work -> its bins, in place
    fftw_plan inverse;       // bins -> work, in place and unscaled
};

namespace {

constexpr int kMinCapacity = 256;
constexpr int kMaxCapacity = 1 << 28;  // keeps M and the buffers' sizes representable

std::size_t bins_of(int capacity) { return static_cast<std::size_t>(capacity) + 1; }

fftw_complex* complex_zeros(std::size_t count, void** block)
{
    return reinterpret_cast<fftw_complex*>(aligned_zeros(2 * count, kFirAlignment, block));
}

// In-place transforms halve the memory a large transform streams through,
// which at 2^18 points makes them about twice as fast as out-of-place ones.
fftw_complex* bins_in(double* work) { return reinterpret_cast<fftw_complex*>(work); }

}  // namespace

int fir_capacity(int ntap)
{
    int n = kMinCapacity;
    while (n < ntap && n < kMaxCapacity)
        n *= 2;
    return n;
}

_fir* fir_create(int ntap, int /*ndata*/)
{
    auto* fir = static_cast<_fir*>(std::calloc(1, sizeof(_fir)));
    if (fir == nullptr)
        fail_exit(FAIL_STATUS_SOUND, "%s", fir_msg::kHandlerAlloc);
    if (ntap > kMaxCapacity)
        fail_exit(FAIL_STATUS_SOUND, "%s", fir_msg::kBufferAlloc);
    const int n = fir_capacity(ntap);
    std::memcpy(fir->ID, "FIR", 4);
    fir->ntap = n;
    fir->spectrum = complex_zeros(bins_of(n), &fir->kernel_mem);
    fir->work = aligned_zeros(2 * bins_of(n), kFirAlignment, &fir->work_mem);
    fir->overlap = aligned_zeros(static_cast<std::size_t>(n), kFirAlignment, &fir->overlap_mem);
    if (fir->spectrum == nullptr || fir->work == nullptr || fir->overlap == nullptr)
        fail_exit(FAIL_STATUS_SOUND, "%s", fir_msg::kBufferAlloc);
    {
        // Estimated plans: measuring would cost far more per filter than it
        // saves on the few hundred transforms a typical signal needs.
        const auto hold = fftw_planning_lock();
        fir->forward = fftw_plan_dft_r2c_1d(2 * n, fir->work, bins_in(fir->work), FFTW_ESTIMATE);
        fir->inverse = fftw_plan_dft_c2r_1d(2 * n, bins_in(fir->work), fir->work, FFTW_ESTIMATE);
    }
    if (fir->forward == nullptr || fir->inverse == nullptr)
        fail_exit(FAIL_STATUS_SOUND, "%s", fir_msg::kBufferAlloc);
    return fir;
}

void fir_set_kernel(_fir* fir, const double* h, int count)
{
    const int n = fir->ntap;
    const std::size_t m = 2 * static_cast<std::size_t>(n);
    count = std::clamp(count, 0, n);
    std::fill(fir->work, fir->work + m, 0.0);
    if (count > 0)
        std::memcpy(fir->work, h, static_cast<std::size_t>(count) * sizeof(double));
    fftw_execute(fir->forward);
    // The inverse transform is unscaled; dividing the kernel once saves a
    // pass over every block.
    const double scale = 1.0 / static_cast<double>(m);
    const fftw_complex* bins = bins_in(fir->work);
    for (std::size_t i = 0; i < bins_of(n); ++i) {
        fir->spectrum[i][0] = bins[i][0] * scale;
        fir->spectrum[i][1] = bins[i][1] * scale;
    }
}

int fir_block_limit(const _fir* fir) { return fir->ntap; }

void fir_clear_data(_fir* fir)
{
    std::fill(fir->overlap, fir->overlap + fir->ntap, 0.0);
    std::fill(fir->work, fir->work + 2 * bins_of(fir->ntap), 0.0);
}

void fir_process(_fir* fir, int count, const double* in, double* out)
{
    const int n = fir->ntap;
    if (count > n)
        fail_exit(FAIL_STATUS_SOUND, "%s", fir_msg::kBlockTooLong);
    if (count <= 0)
        return;
    const std::size_t m = 2 * static_cast<std::size_t>(n);
    double* y = fir->work;
    std::memcpy(y, in, static_cast<std::size_t>(count) * sizeof(double));
    std::fill(y + count, y + m, 0.0);
    fftw_execute(fir->forward);
    fftw_complex* b = bins_in(y);
    const fftw_complex* s = fir->spectrum;
    for (std::size_t i = 0; i < bins_of(n); ++i) {
        const double re = b[i][0] * s[i][0] - b[i][1] * s[i][1];
        const double im = b[i][0] * s[i][1] + b[i][1] * s[i][0];
        b[i][0] = re;
        b[i][1] = im;
    }
    fftw_execute(fir->inverse);
    // y holds the block's convolution: count + N - 1 samples at most.
    double* overlap = fir->overlap;
    for (int i = 0; i < count; ++i)
        out[i] = overlap[i] + y[i];
    const int kept = n - count;
    for (int i = 0; i < kept; ++i)
        overlap[i] = overlap[i + count] + y[i + count];
    for (int i = kept; i < n; ++i)
        overlap[i] = y[i + count];
}

_fir* fir_copy(_fir* fir)
{
    _fir* copy = fir_create(fir->ntap, fir->ntap);
    std::memcpy(copy->spectrum, fir->spectrum, bins_of(fir->ntap) * sizeof(fftw_complex));
    std::memcpy(copy->overlap, fir->overlap, static_cast<std::size_t>(fir->ntap) * sizeof(double));
    return copy;
}

void fir_delete(_fir* fir)
{
    if (fir == nullptr)
        return;
    if (!fir_tag_ok(fir))
        fail_exit(FAIL_STATUS_SOUND, "%s", fir_msg::kIdMismatch);
    {
        const auto hold = fftw_planning_lock();
        if (fir->forward != nullptr)
            fftw_destroy_plan(fir->forward);
        if (fir->inverse != nullptr)
            fftw_destroy_plan(fir->inverse);
    }
    std::free(fir->kernel_mem);
    std::free(fir->work_mem);
    std::free(fir->overlap_mem);
    std::free(fir);
}
