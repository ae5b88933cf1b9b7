// SPDX-License-Identifier: GPL-3.0-or-later
#include "spectrum.h"

#include <fftw3.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "base/fail.h"
#include "base/fftw_planning.h"

// Turns real samples into half spectra and back through FFTW, and averages power spectra over
// fractional-octave bands. A caller picks a size, builds one complex_transform of it, and may then
// call forward and inverse repeatedly. Both directions work in the same two buffers, so one object
// must not run two calls at once; results are returned as copies.
extern char* Procname;  // the program's name, for its messages

namespace {

namespace msg {
constexpr const char* kNoMemory = "%s: Could not allocate a spectrum of %d points\n";
}

constexpr double kFinestBin_hz = 0.25;

}  // namespace

int spectrum_size(int n, int m, int rate)
{
    // Summed in 64 bits so that large n and m cannot overflow. With n = 48000, no filter and a
    // rate of 48000, the bin width decides: 192000 points are needed and 262144 are returned.
    const long long needed = std::max<long long>({static_cast<long long>(n) + std::max(m, 1) - 1,
                                                  static_cast<long long>(std::ceil(rate / kFinestBin_hz)), 2});
    long long size = 1;
    while (size < needed)
        size *= 2;
    return size > INT_MAX ? 0 : static_cast<int>(size);
}

complex_transform::complex_transform(int size)
    : size_(size), real_(fftw_alloc_real(static_cast<std::size_t>(size))),
      complex_(fftw_alloc_complex(static_cast<std::size_t>(size) / 2 + 1)), forward_(nullptr), inverse_(nullptr)
{
    if (real_ == nullptr || complex_ == nullptr)
        fail_refuse(msg::kNoMemory, Procname, size);
    {
        // FFTW's planner shares state across the process, so making plans is serialised; executing
        // them needs no lock.
        const auto planning = fftw_planning_lock();
        auto* X = static_cast<fftw_complex*>(complex_);
        forward_ = fftw_plan_dft_r2c_1d(size, real_, X, FFTW_ESTIMATE);
        inverse_ = fftw_plan_dft_c2r_1d(size, X, real_, FFTW_ESTIMATE);
    }
    if (forward_ == nullptr || inverse_ == nullptr)
        fail_refuse(msg::kNoMemory, Procname, size);
}

complex_transform::~complex_transform()
{
    {
        // Destroying a plan also touches the planner's shared state, hence the same lock.
        const auto planning = fftw_planning_lock();
        if (forward_ != nullptr)
            fftw_destroy_plan(static_cast<fftw_plan>(forward_));
        if (inverse_ != nullptr)
            fftw_destroy_plan(static_cast<fftw_plan>(inverse_));
    }
    fftw_free(real_);
    fftw_free(complex_);
}

std::vector<std::complex<double>> complex_transform::forward(const double* x, int n)
{
    // Samples beyond the transform size are dropped, and the tail is cleared because the buffer
    // still holds the previous call's data.
    n = std::clamp(n, 0, size_);
    std::memcpy(real_, x, static_cast<std::size_t>(n) * sizeof(double));
    std::fill(real_ + n, real_ + size_, 0.0);
    fftw_execute(static_cast<fftw_plan>(forward_));
    const auto* X = static_cast<const fftw_complex*>(complex_);
    std::vector<std::complex<double>> out(static_cast<std::size_t>(size_) / 2 + 1);
    for (std::size_t k = 0; k < out.size(); ++k)
        out[k] = {X[k][0], X[k][1]};
    return out;
}

std::vector<double> complex_transform::inverse(const std::vector<std::complex<double>>& in)
{
    auto* X = static_cast<fftw_complex*>(complex_);
    const std::size_t bins = static_cast<std::size_t>(size_) / 2 + 1;
    // Refilled on each call, since FFTW's complex-to-real transform may overwrite its input.
    // Missing bins count as zero and surplus ones are ignored.
    for (std::size_t k = 0; k < bins; ++k) {
        const std::complex<double> v = k < in.size() ? in[k] : std::complex<double>{};
        X[k][0] = v.real();
        X[k][1] = v.imag();
    }
    fftw_execute(static_cast<fftw_plan>(inverse_));
    std::vector<double> out(real_, real_ + size_);
    const double scale = 1.0 / size_;
    for (double& v : out)
        v *= scale;
    return out;
}

std::vector<double> octave_smoothing(const std::vector<double>& power, double bin_hz,
                                     const std::vector<double>& centres, double fraction)
{
    // sum[k] = power[0] + ... + power[k-1]; the energy below u bins (bin k
    // spans u from k - 1/2 to k + 1/2) is read by linear interpolation.
    const std::size_t bins = power.size();
    std::vector<long double> sum(bins + 1, 0.0L);
    for (std::size_t k = 0; k < bins; ++k)
        sum[k + 1] = sum[k] + power[k];
    const auto below = [&](double u) {
        // For u = 2.25, v is 2.75, giving sum[2] plus 0.75 of power[2]. The clamp leaves no power
        // outside the spectrum; power must hold at least one bin.
        const double v = std::clamp(u + 0.5, 0.0, static_cast<double>(bins));
        const auto k = std::min(static_cast<std::size_t>(v), bins - 1);
        return sum[k] + static_cast<long double>(v - static_cast<double>(k)) * power[k];
    };
    const double half = std::exp2(0.5 / fraction);
    std::vector<double> mean;
    mean.reserve(centres.size());
    for (double f : centres) {
        const double lo = f / half / bin_hz, hi = f * half / bin_hz;
        // Divides by the full width, so a band reaching past the spectrum is averaged with zeros
        // there.
        mean.push_back(static_cast<double>((below(hi) - below(lo)) / static_cast<long double>(hi - lo)));
    }
    return mean;
}

std::vector<double> log_frequencies(double low, double high, int per_octave)
{
    std::vector<double> f;
    if (!(low > 0.0) || !(high > low) || per_octave < 1)
        return f;
    for (int i = 0;; ++i) {
        const double v = low * std::exp2(static_cast<double>(i) / per_octave);
        // Stops just short of high, so that it is not added twice. From 20 to 1000 Hz at 24 per
        // octave, 136 points precede the final 1000, and the last step is narrower.
        if (v >= high * (1.0 - 1e-9))
            break;
        f.push_back(v);
    }
    f.push_back(high);
    return f;
}
