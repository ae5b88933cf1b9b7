// SPDX-License-Identifier: GPL-3.0-or-later
#include "spectral/resample.h"

#include <soxr.h>

#include <cmath>
#include <limits>
#include <new>

namespace {
constexpr double kMaxRatio = 256.0;

// Only the two specialisations below have a body, so another sample type does not build.
template <typename Sample>
constexpr soxr_datatype_t input_type();
template <>
constexpr soxr_datatype_t input_type<double>() { return SOXR_FLOAT64_I; }
template <>
constexpr soxr_datatype_t input_type<float>() { return SOXR_FLOAT32_I; }

// Shared body of the two public functions. On failure out is empty and reason is set; on success
// reason is left as it was.
template <typename Sample>
bool resample_any(const Sample* in, std::size_t n, double in_rate, double out_rate, std::vector<double>& out,
                  std::string& reason, double passband)
{
    out.clear();
    if (in == nullptr && n > 0) {
        reason = "no samples to resample";
        return false;
    }
    if (!std::isfinite(in_rate) || !std::isfinite(out_rate) || in_rate <= 0.0 || out_rate <= 0.0) {
        reason = "the sampling rates must be finite and positive";
        return false;
    }
    const double ratio = out_rate / in_rate;
    // The limits themselves pass: a ratio of exactly 256 is accepted.
    if (ratio > kMaxRatio || ratio < 1.0 / kMaxRatio) {
        reason = "the two sampling rates are too far apart";
        return false;
    }
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(passband > 0.0 && passband < 1.0)) {
        reason = "the passband must lie between 0 and 1";
        return false;
    }
    // 1000 samples from 44100 to 48000 give 1088.4, so 1088.
    const double length = std::round(static_cast<double>(n) * ratio);
    // Tested while still a double, because converting a value too large for size_t is undefined.
    // The bound also keeps the byte count of nout doubles within ptrdiff_t.
    if (length >= static_cast<double>(std::numeric_limits<std::ptrdiff_t>::max() / 8)) {
        reason = "the resampled signal would be too long";
        return false;
    }
    const auto nout = static_cast<std::size_t>(length);
    // An empty result counts as success: one sample at a ratio of 0.25 rounds to none.
    if (n == 0 || nout == 0)
        return true;
    try {
        out.resize(nout);
    } catch (const std::bad_alloc&) {
        reason = "not enough memory to resample";
        return false;
    }

    // The input format follows Sample; the output is double in either case.
    const soxr_io_spec_t io = soxr_io_spec(input_type<Sample>(), SOXR_FLOAT64_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_32_BITQ, SOXR_LINEAR_PHASE);
    // Replaces the passband end that the quality recipe chose, leaving its other settings.
    quality.passband_end = passband;
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    std::size_t done = 0;
    // One channel, whole signal in one call. The null argument skips the count of input consumed;
    // done receives the count written.
    const soxr_error_t error =
        soxr_oneshot(in_rate, out_rate, 1, in, n, nullptr, out.data(), nout, &done, &io, &quality, &runtime);
    if (error != nullptr) {
        reason = std::string("the resampler failed: ") + error;
        // out was already sized for the result, so it must be emptied again to keep the failure
        // contract.
        out.clear();
        return false;
    }
    // The flush yields exactly the expected count; should rounding leave it
    // one short, the signal has ended there anyway.
    for (std::size_t k = done; k < nout; ++k)
        out[k] = 0.0;
    return true;
}

}  // namespace

bool resample_signal(const double* in, std::size_t n, double in_rate, double out_rate, std::vector<double>& out,
                     std::string& reason, double passband)
{
    return resample_any(in, n, in_rate, out_rate, out, reason, passband);
}

bool resample_float_signal(const float* in, std::size_t n, double in_rate, double out_rate, std::vector<double>& out,
                           std::string& reason, double passband)
{
    return resample_any(in, n, in_rate, out_rate, out, reason, passband);
}
