// SPDX-License-Identifier: GPL-3.0-or-later
// The SOUND record: its lifetime and its energy.
#include "audio/sound.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "audio/sound_messages.h"
#include "base/aligned_memory.h"
#include "base/fail.h"

namespace {
// Vector loops over a channel want its samples on a 32-byte boundary.
constexpr std::size_t kChannelAlignment = 32;
}  // namespace

// Creates and frees sound records and measures or rescales their energy. Each channel has two
// pointers: buffs, the aligned samples the loops use, and bbuffs, the block that must be freed.
// sound_create fills in the tag and clears all pointers before allocating channels, because
// sound_delete relies on both. The energy functions share one sum of squares over all channels.
SOUND* sound_create(int nchannel, int nsample, int samplerate)
{
    if (nchannel < 0 || nchannel > SOUND_MAX_CHANNELS)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kBadChannels, nchannel);
    if (nsample < 0)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kBadLength, nsample);

    auto* sound = static_cast<SOUND*>(std::malloc(sizeof(SOUND)));
    if (sound == nullptr)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kRecordAlloc);
    std::memcpy(sound->ID, "SOUND", 6);
    sound->nchannel = nchannel;
    sound->nsample = nsample;
    sound->samplerate = samplerate;
    // All eight entries are cleared, not just those in use, since sound_delete frees every one.
    for (int i = 0; i < SOUND_MAX_CHANNELS; ++i) {
        sound->buffs[i] = nullptr;
        sound->bbuffs[i] = nullptr;
    }
    // Ownership starts only now, when the tag and pointers are in a state sound_delete accepts.
    sound_ptr guard(sound);
    const auto count = static_cast<std::size_t>(nsample);
    for (int i = 0; i < nchannel; ++i) {
        void* block = nullptr;
        sound->buffs[i] = aligned_zeros(count, kChannelAlignment, &block, true);
        if (sound->buffs[i] == nullptr)
            fail_exit(FAIL_STATUS_SOUND, sound_msg::kDataAlloc);
        // Kept apart from buffs because alignment may move the samples away from the start of the
        // block, and free needs that start.
        sound->bbuffs[i] = static_cast<adouble*>(block);
    }
    return guard.release();
}

void sound_delete(SOUND* sound)
{
    if (sound == nullptr)
        return;
    if (std::memcmp(sound->ID, "SOUN", 4) != 0 || sound->ID[4] != 'D')
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kIdMismatch);
    // The blocks go before the record that holds their pointers; free ignores the null entries of
    // unused channels.
    for (adouble* block : sound->bbuffs)
        std::free(block);
    std::free(sound);
}

namespace {
double sum_of_squares(const SOUND* sound)
{
    double e = 0.0;
    for (int c = 0; c < sound->nchannel; ++c)
        for (int i = 0; i < sound->nsample; ++i)
            e += sound->buffs[c][i] * sound->buffs[c][i];
    return e;
}
}  // namespace

void sound_normalize(SOUND* sound)
{
    const double e = sum_of_squares(sound);
    // The negated comparison also catches a NaN sum, and isfinite a sum that overflowed; the
    // samples then stay unchanged.
    if (sound->nchannel == 0 || !(e > 0.0) || !std::isfinite(e))
        return;  // silence has no scale to correct
    // With two channels and a sum of 8, the factor is 1 / sqrt(4) = 0.5, which brings the sum to
    // 2, the channel count.
    const double factor = 1.0 / std::sqrt(e / sound->nchannel);
    for (int c = 0; c < sound->nchannel; ++c)
        for (int i = 0; i < sound->nsample; ++i)
            sound->buffs[c][i] *= factor;
}

double sound_power(SOUND* sound)
{
    // Without channels the division would have no meaning, so the result is NaN.
    if (sound->nchannel == 0)
        return std::numeric_limits<double>::quiet_NaN();
    return sum_of_squares(sound) / sound->nchannel;
}

double sound_power2(SOUND* sound)
{
    if (sound->nchannel == 0)
        return std::numeric_limits<double>::quiet_NaN();
    double s = 0.0;
    for (int c = 0; c < sound->nchannel; ++c)
        for (int i = 0; i < sound->nsample; ++i)
            s += sound->buffs[c][i];
    // Divides by channels, not samples: two channels of four samples at 0.5 sum to 4, giving 2
    // here and 4 once squared.
    const double mean = s / sound->nchannel;
    return mean * mean;
}
