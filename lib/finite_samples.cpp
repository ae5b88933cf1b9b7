/*
 * Stops at the first NaN or infinity met; a record with no channels or samples counts as finite.
 */
#include "finite_samples.h"

#include <cmath>

bool samples_finite(const SOUND* s) { return samples_finite(s, s->nchannel); }

bool samples_finite(const SOUND* s, int nchannel)
{
    for (int c = 0; c < nchannel; ++c)
        for (int j = 0; j < s->nsample; ++j)
            if (!std::isfinite(s->buffs[c][j]))
                return false;
    return true;
}
