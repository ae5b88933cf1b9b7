// SPDX-License-Identifier: GPL-3.0-or-later
// The multichannel driver and the helpers both FIR engines are built with.
// Each engine's library carries its own copy of this file, so the driver
// calls whichever fir_process the program linked.
#include "fir/fir_common.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/channel_threads.h"
#include "base/fail.h"
#include "fir/fir.h"

// Every channel of a record can have a thread of its own.
static_assert(SOUND_MAX_CHANNELS <= CHANNEL_THREADS_MAX);

bool fir_tag_ok(const void* record) { return std::memcmp(record, "FIR", 3) == 0; }

void* FirThread(void* arg)
{
    const auto* channel = static_cast<const _fir_channel*>(arg);
    fir_process(channel->filter, channel->count, channel->input, channel->output);
    return nullptr;
}

void fir_process_thread(_fir** firs, SOUND* in, SOUND* out)
{
    if (in->nchannel > SOUND_MAX_CHANNELS)
        fail_exit(FAIL_STATUS_SOUND, "%s", fir_msg::kTooManyChannels);
    if (in->nchannel <= 0)
        return;
    if (out->nchannel < in->nchannel || out->nsample < in->nsample)
        fail_exit(FAIL_STATUS_SOUND, "%s", fir_msg::kOutputTooSmall);
    // Refused here, on the calling thread: a worker must not end the process.
    for (int c = 0; c < in->nchannel; ++c)
        if (in->nsample > fir_block_limit(firs[c]))
            fail_exit(FAIL_STATUS_SOUND, "%s", fir_msg::kBlockTooLong);

    std::array<_fir_channel, SOUND_MAX_CHANNELS> channels{};
    for (int c = 0; c < in->nchannel; ++c)
        channels[c] = {in->nsample, firs[c], in->buffs[c], out->buffs[c]};
    auto filter = [&channels](int c) { FirThread(&channels[c]); };
    channel_threads_run(in->nchannel, filter);
}
