// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/finite_samples.h"

#include <cfloat>
#include <cmath>

// Tests samples in order and stops at the first that fails. The record forms hand each channel to
// the array forms, so a record without channels or samples passes.
bool samples_finite(const SOUND* s) { return samples_finite(s, s->nchannel); }

bool samples_finite(const SOUND* s, int nchannel)
{
    for (int c = 0; c < nchannel; ++c)
        if (!samples_finite(s->buffs[c], s->nsample))
            return false;
    return true;
}

bool samples_finite(const double* samples, int count)
{
    for (int j = 0; j < count; ++j)
        if (!std::isfinite(samples[j]))
            return false;
    return true;
}

bool samples_finite_as_float(const SOUND* s)
{
    for (int c = 0; c < s->nchannel; ++c)
        if (!samples_finite_as_float(s->buffs[c], s->nsample))
            return false;
    return true;
}

// The limit is tested on the double itself, before any conversion: 1e39 is finite but above
// FLT_MAX (about 3.4e38), so it fails, as infinity does.
bool samples_finite_as_float(const double* samples, int count)
{
    // Written so that NaN fails too.
    for (int j = 0; j < count; ++j)
        if (!(std::fabs(samples[j]) <= FLT_MAX))
            return false;
    return true;
}
