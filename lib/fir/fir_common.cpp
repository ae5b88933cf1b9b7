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

void fir_fatal(const char* message) { fail_exit(255, "%s", message); }

double* fir_aligned_zeros(std::size_t count, void** block)
{
    *block = nullptr;
    if (count > (std::numeric_limits<std::size_t>::max() - 64) / sizeof(double))
        return nullptr;
    void* raw = std::malloc(count * sizeof(double) + 64);
    if (raw == nullptr)
        return nullptr;
    *block = raw;
    const auto address = reinterpret_cast<std::uintptr_t>(raw);
    auto* aligned = reinterpret_cast<double*>((address + 63) & ~std::uintptr_t{63});
    std::memset(aligned, 0, count * sizeof(double));
    return aligned;
}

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
        fir_fatal(fir_msg::kTooManyChannels);
    if (in->nchannel <= 0)
        return;
    if (out->nchannel < in->nchannel || out->nsample < in->nsample)
        fir_fatal(fir_msg::kOutputTooSmall);

    std::array<_fir_channel, SOUND_MAX_CHANNELS> channels{};
    for (int c = 0; c < in->nchannel; ++c)
        channels[c] = {in->nsample, firs[c], in->buffs[c], out->buffs[c]};
    auto filter = [&channels](int c) { FirThread(&channels[c]); };
    channel_threads_run(in->nchannel, filter);
}
