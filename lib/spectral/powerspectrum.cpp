// SPDX-License-Identifier: GPL-3.0-or-later
#include "spectral/powerspectrum.h"

#include <gsl/gsl_complex.h>
#include <gsl/gsl_complex_math.h>
#include <gsl/gsl_fft_complex.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "base/fail.h"
#include "spectral/fft_frame.h"

namespace {

namespace msg {
constexpr const char* kWorkAlloc = "Powerspectrum Lib: Could not allocate work buffers for FFT.\n";
}  // namespace msg


// A work buffer of interleaved complex values; size counts doubles. It only
// grows, and lives until the process ends.
struct WorkBuffer {
    std::unique_ptr<double[]> data;
    long long size = 0;
};

WorkBuffer cdata;
WorkBuffer adata;
WorkBuffer bdata;

// The returned pointer holds until a larger request on the same buffer replaces the block. Old
// contents are not carried over, so callers fill all 2 * n doubles before transforming.
double* ensure(WorkBuffer& buffer, int n)
{
    const long long wanted = 2LL * n;
    if (wanted > buffer.size) {
        // Freeing first means the old and new blocks never exist together; zeroing size keeps the
        // record true while there is no block.
        buffer.data.reset();
        buffer.size = 0;
        buffer.data.reset(new (std::nothrow) double[static_cast<std::size_t>(wanted)]);
        if (!buffer.data) {
            fail_exit(FAIL_STATUS_PROGRAM, "%s", msg::kWorkAlloc);
        }
        buffer.size = wanted;
    }
    return buffer.data.get();
}

void load(double* z, const double* data, int n, int window)
{
    for (int i = 0; i < n; ++i) {
        double v = data[i];
        if (window == 1 && n > 1)
            v *= fft_frame_hamming(i, n);
        z[2 * i] = v;
        // The buffer still holds the previous transform, so the imaginary parts must be cleared
        // too.
        z[2 * i + 1] = 0.0;
    }
}

void forward(double* z, int n) { gsl_fft_complex_radix2_forward(z, 1, static_cast<std::size_t>(n)); }

double squared(const double* z, int k) { return z[2 * k] * z[2 * k] + z[2 * k + 1] * z[2 * k + 1]; }

void fold(const double* z, int n, double* power)
{
    // In floating point: n * n overflows an int from n = 65536 on.
    const double c = 1.0 / (static_cast<double>(n) * static_cast<double>(n));
    const int half = n / 2;
    power[0] = c * (z[0] * z[0]);
    // Bin n - k is the negative frequency of bin k. With n = 8 the pairs are 1 and 7, 2 and 6, 3
    // and 5, while 0 and 4 stand alone.
    for (int k = 1; k < half; ++k)
        power[k] = c * (squared(z, k) + squared(z, n - k));
    power[half] = c * squared(z, half);
}

// into[k] = sqrt(a[k] * conj(b[k])) for every k; into may be a or b.
void root_of_cross(double* into, const double* a, const double* b, int n)
{
    // All four parts are read before either is written, which is what lets into be one of the
    // inputs.
    for (int k = 0; k < n; ++k) {
        const double ar = a[2 * k];
        const double ai = a[2 * k + 1];
        const double br = b[2 * k];
        const double bi = b[2 * k + 1];
        // The root's magnitude is sqrt(|a| |b|), so the squaring in fold gives back |a| |b|.
        const gsl_complex r = gsl_complex_sqrt(gsl_complex_rect(ar * br + ai * bi, br * ai - ar * bi));
        into[2 * k] = GSL_REAL(r);
        into[2 * k + 1] = GSL_IMAG(r);
    }
}

}  // namespace

void powerspectrum(const double* data, int n, double* power, int window)
{
    double* z = ensure(cdata, n);
    load(z, data, n, window);
    forward(z, n);
    fold(z, n, power);
}

void inverse_powerspectrum(int n, const double* power, double* response)
{
    double* z = ensure(cdata, n);
    const int half = n / 2;
    for (int k = 0; k <= half; ++k) {
        // power must not be negative: one NaN here would spread through the transform to the whole
        // response.
        z[2 * k] = std::sqrt(power[k]);
        z[2 * k + 1] = 0.0;
    }
    // Mirrors the bins written above so that the spectrum is even and its transform real; with n =
    // 8, bin 5 copies bin 3.
    for (int k = half + 1; k < n; ++k) {
        z[2 * k] = z[2 * (n - k)];
        z[2 * k + 1] = 0.0;
    }
    gsl_fft_complex_radix2_inverse(z, 1, static_cast<std::size_t>(n));
    // The transform is even about index 0, so reading it backwards gives the left half. With n =
    // 8, response[0] is z[4], response[4] is z[0] and response[7] is z[3].
    for (int k = 0; k <= half; ++k)
        response[k] = z[2 * (half - k)];
    for (int k = half + 1; k < n; ++k)
        response[k] = z[2 * (k - half)];
}

void powerspectrum_cross(const double* a, const double* b, int n, double* power, int window)
{
    // Both spectra are needed at once, hence two buffers.
    double* za = ensure(adata, n);
    double* zb = ensure(bdata, n);
    load(za, a, n, window);
    load(zb, b, n, window);
    forward(za, n);
    forward(zb, n);
    root_of_cross(za, za, zb, n);
    fold(za, n, power);
}

void powerspectrum_cross2(const double* a, const double* b, const double* c, int n, double* power, int window)
{
    double* za = ensure(adata, n);
    double* zb = ensure(bdata, n);
    double* zc = ensure(cdata, n);
    load(za, a, n, window);
    load(zb, b, n, window);
    load(zc, c, n, window);
    forward(za, n);
    forward(zb, n);
    forward(zc, n);
    // Both of these roots need the spectrum of a, so za may be overwritten only by the last one.
    // The folded magnitude is then |A| sqrt(|B| |C|).
    root_of_cross(zb, za, zb, n);
    root_of_cross(zc, za, zc, n);
    root_of_cross(za, zb, zc, n);
    fold(za, n, power);
}
