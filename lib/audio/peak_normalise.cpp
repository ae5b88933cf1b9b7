// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/peak_normalise.h"

#include <cmath>
#include <cstddef>
#include <cstdio>

namespace {

namespace msg {
// Finds the largest magnitude in a signal and divides the samples by it in place. The peak is
// taken over all channels before any sample changes, so one divisor serves them all and their
// balance is kept.
constexpr const char* kSilent = "%s: warning: the result is silent; it was not normalised\n";
}  // namespace msg

}  // namespace

double peak_magnitude(const SOUND* s)
{
    double peak = 0.0;
    // fmax returns the other operand when one is NaN, so NaN samples leave the peak as it was.
    for (int c = 0; c < s->nchannel; ++c)
        for (int j = 0; j < s->nsample; ++j)
            peak = std::fmax(peak, std::fabs(s->buffs[c][j]));
    return peak;
}

sample_peak peak_find(const double* x, int count, int stride)
{
    sample_peak p{0.0, 0};
    for (int k = 0; k < count; ++k) {
        // The index is widened before the multiplication, so a large count times stride cannot
        // overflow int.
        const double a = std::fabs(x[static_cast<std::ptrdiff_t>(k) * stride]);
        // Strictly greater keeps the first of equal peaks.
        if (a > p.magnitude)
            p = {a, k};
    }
    return p;
}

bool peak_is_silent(double peak, const char* procname)
{
    if (peak != 0.0)
        return false;
    std::fprintf(stderr, msg::kSilent, procname);
    return true;
}

void peak_scale_samples(double* samples, int count, double peak)
{
    for (int i = 0; i < count; ++i)
        samples[i] /= peak;
}

void peak_scale(SOUND* s, double peak, const char* procname)
{
    if (peak_is_silent(peak, procname))
        return;
    for (int c = 0; c < s->nchannel; ++c)
        peak_scale_samples(s->buffs[c], s->nsample, peak);
}

void peak_normalise(SOUND* s, const char* procname) { peak_scale(s, peak_magnitude(s), procname); }
