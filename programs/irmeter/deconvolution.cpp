// SPDX-License-Identifier: GPL-3.0-or-later
// The periodic deconvolution of each response channel with the inverse sweep.
#include "deconvolution.h"

#include <algorithm>
#include <array>

#include "fir/fir.h"

// The filter's history is primed with the last N samples of the period (that
// output is discarded); then the L samples give impulse 0 .. L - 1, each
// exact wherever in the period the loop delay puts the response. All
// channels run at once on copies of one cleared filter, which gives the same
// bits as filtering them one after the other.
SOUND* deconvolve(const SOUND* inverse, SOUND* response)
{
    const int length = response->nsample;
    const int taps = inverse->nsample;
    const int rate = response->samplerate;
    const int nchannel = response->nchannel;
    SOUND* impulse = sound_create(nchannel, length, rate);
    std::array<_fir*, SOUND_MAX_CHANNELS> firs{};
    firs[0] = fir_create(taps, length);
    fir_set_kernel(firs[0], inverse->buffs[0], taps);
    fir_clear_data(firs[0]);
    for (int c = 1; c < nchannel; ++c)
        firs[static_cast<std::size_t>(c)] = fir_copy(firs[0]);

    // A view of the period's end; taps <= length.
    SOUND period_end = *response;
    for (int c = 0; c < nchannel; ++c)
        period_end.buffs[c] = response->buffs[c] + (length - taps);
    period_end.nsample = taps;

    sound_ptr discarded(sound_create(nchannel, taps, rate));
    fir_process_thread(firs.data(), &period_end, discarded.get());
    fir_process_thread(firs.data(), response, impulse);

    for (int c = nchannel - 1; c >= 0; --c)
        fir_delete(firs[static_cast<std::size_t>(c)]);
    return impulse;
}

int deconvolution_lag(int taps) { return (4 * taps) / 5 - 1; }

void rotate_period(SOUND* s, int first)
{
    for (int c = 0; c < s->nchannel; ++c)
        std::rotate(s->buffs[c], s->buffs[c] + first, s->buffs[c] + s->nsample);
}
