// SPDX-License-Identifier: GPL-3.0-or-later
// Reading WAVE files: whole into a record, or block by block (WAVE_IN).
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "audio/internal/sound_stream.h"
#include "audio/sound.h"
#include "audio/sound_messages.h"
#include "audio/wave_format.h"
#include "base/aligned_memory.h"
#include "base/fail.h"
#include "base/file_io.h"

namespace {

// Frames a pipe's samples are first given room for; the room doubles as
// they keep coming.
constexpr std::size_t kFirstPipeFrames = std::size_t{1} << 16;
// As sound_create aligns a record's channels.
constexpr std::size_t kWaveChannelAlignment = 32;

// The samples of a stream whose size is unknown (a pipe): the data chunk's
// claim is believed only as far as the samples have come, so that a header
// claiming 2 GiB in front of a few bytes costs no more than those bytes. The
// record's channels grow in place, doubling up to the claim; a claim that
// the samples fulfil ends with channels of exactly its length.
SOUND* read_growing(std::FILE* file, const WaveLayout& layout)
{
    const WaveFormat& fmt = layout.fmt;
    const unsigned bytes = layout.bytes;
    const unsigned channels = fmt.channels;
    const auto claim = static_cast<std::size_t>(layout.nsample);
    sound_ptr sound(sound_create(static_cast<int>(channels), 0, static_cast<int>(fmt.rate)));
    std::size_t room = 0;  // frames each channel has room for
    std::array<unsigned char, kWaveWorkSamples * 8> block{};
    const long long total = static_cast<long long>(claim) * channels;
    long long stored = 0;
    while (stored < total) {
        const std::size_t got = std::fread(block.data(), bytes, kWaveWorkSamples, file);
        for (std::size_t k = 0; k < got && stored < total; ++k, ++stored) {
            const auto c = static_cast<std::size_t>(stored % channels);
            const auto frame = static_cast<std::size_t>(stored / channels);
            if (frame == room) {
                const std::size_t wanted = std::min(std::max(kFirstPipeFrames, 2 * room), claim);
                for (unsigned ch = 0; ch < channels; ++ch) {
                    void* raw = sound->bbuffs[ch];
                    double* grown = aligned_resize(&raw, sound->buffs[ch], room, wanted, kWaveChannelAlignment);
                    if (grown == nullptr)
                        fail_exit(FAIL_STATUS_SOUND, sound_msg::kDataAlloc);
                    sound->bbuffs[ch] = static_cast<adouble*>(raw);
                    sound->buffs[ch] = grown;
                }
                room = wanted;
            }
            sound->buffs[c][frame] = wave_decode(&block[k * bytes], fmt.code, bytes);
        }
        if (got < kWaveWorkSamples && stored < total)
            fail_exit(FAIL_STATUS_SOUND, sound_msg::kIncomplete, static_cast<int>(stored / channels));
    }
    sound->nsample = layout.nsample;
    return sound.release();
}

}  // namespace

SOUND* wave_read_stream(std::FILE* file, const char* filename)
{
    const WaveLayout layout = wave_read_layout(file, filename);
    if (!layout.sized)
        return read_growing(file, layout);
    const WaveFormat& fmt = layout.fmt;
    const unsigned bytes = layout.bytes;
    const unsigned channels = fmt.channels;
    const int nsample = layout.nsample;

    sound_ptr sound(sound_create(static_cast<int>(channels), nsample, static_cast<int>(fmt.rate)));
    std::array<unsigned char, kWaveWorkSamples * 8> block{};
    const long long total = static_cast<long long>(nsample) * channels;
    long long stored = 0;
    while (stored < total) {
        const std::size_t got = std::fread(block.data(), bytes, kWaveWorkSamples, file);
        for (std::size_t k = 0; k < got && stored < total; ++k, ++stored)
            sound->buffs[stored % channels][stored / channels] = wave_decode(&block[k * bytes], fmt.code, bytes);
        if (got < kWaveWorkSamples && stored < total)
            fail_exit(FAIL_STATUS_SOUND, sound_msg::kIncomplete, static_cast<int>(stored / channels));
    }
    return sound.release();
}

SOUND* wave_read(const char* filename)
{
    file_ptr file(std::fopen(filename, "rb"));
    if (!file)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kOpen, filename);
    return wave_read_stream(file.get(), filename);
}

// ---------------------------------------------------------------- block by block

struct _wave_in {
    std::FILE* file;
    WaveLayout layout;
    bool seekable;      // read with pread by ranges; otherwise a block at a time in order
    off_t data_start;   // file offset of the first frame
    int max_frames;
    int next_frame;     // first frame of the next block
    int block_first;    // first frame of the current block
    int block_frames;   // frames in the current block
    unsigned char* raw; // max_frames frames as stored in the file
    const char* filename;
    // The frames complete before the first failed read of wave_in_frames,
    // -1 while none failed; reported by the calling thread.
    std::atomic<int> failed_at{-1};
};

namespace {

struct WaveInDeleter {
    void operator()(WAVE_IN* in) const
    {
        if (in->file != nullptr)
            std::fclose(in->file);
        std::free(in->raw);
        delete in;
    }
};

// A worker's failed read, reported on the calling thread.
void report_failed_read(WAVE_IN* in)
{
    const int at = in->failed_at.load();
    if (at >= 0)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kIncomplete, at);
}

}  // namespace

WAVE_IN* wave_in_open(const char* filename, int max_frames)
{
    file_ptr file(std::fopen(filename, "rb"));
    if (!file)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kOpen, filename);
    const WaveLayout layout = wave_read_layout(file.get(), filename);
    if (max_frames < 1)
        max_frames = 1;
    const std::size_t frame_bytes = std::size_t{layout.fmt.channels} * layout.bytes;
    std::unique_ptr<WAVE_IN, WaveInDeleter> in(new (std::nothrow) WAVE_IN{});
    if (!in)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kRecordAlloc);
    in->raw = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(max_frames) * frame_bytes));
    if (in->raw == nullptr)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kDataAlloc);
    in->data_start = ftello(file.get());
    struct stat st {};
    in->seekable = in->data_start >= 0 && fstat(fileno(file.get()), &st) == 0 && S_ISREG(st.st_mode);
    in->file = file.release();
    in->layout = layout;
    in->max_frames = max_frames;
    in->filename = filename;
    return in.release();
}

int wave_in_nchannel(const WAVE_IN* in) { return static_cast<int>(in->layout.fmt.channels); }
int wave_in_nsample(const WAVE_IN* in) { return in->layout.nsample; }
int wave_in_samplerate(const WAVE_IN* in) { return static_cast<int>(in->layout.fmt.rate); }
int wave_in_block(const WAVE_IN* in) { return in->max_frames; }
bool wave_in_seekable(const WAVE_IN* in) { return in->seekable; }

int wave_in_next(WAVE_IN* in)
{
    report_failed_read(in);
    const int left = in->layout.nsample - in->next_frame;
    const int count = left < in->max_frames ? left : in->max_frames;
    in->block_first = in->next_frame;
    in->block_frames = count;
    in->next_frame += count;
    if (!in->seekable) {
        const std::size_t frame_bytes = std::size_t{in->layout.fmt.channels} * in->layout.bytes;
        const std::size_t got = std::fread(in->raw, frame_bytes, static_cast<std::size_t>(count), in->file);
        if (got < static_cast<std::size_t>(count))
            fail_exit(FAIL_STATUS_SOUND, sound_msg::kIncomplete, in->block_first + static_cast<int>(got));
    }
    return count;
}

void wave_in_frames(WAVE_IN* in, double* const* channels, int first, int count)
{
    const unsigned code = in->layout.fmt.code;
    const unsigned bytes = in->layout.bytes;
    const int nchannel = static_cast<int>(in->layout.fmt.channels);
    const std::size_t frame_bytes = static_cast<std::size_t>(nchannel) * bytes;
    if (count <= 0)
        return;
    if (first < 0 || first + count > in->block_frames) {
        int expected = -1;
        in->failed_at.compare_exchange_strong(expected, in->block_first);
        return;
    }
    unsigned char* raw = in->raw + static_cast<std::size_t>(first) * frame_bytes;
    if (in->seekable) {
        const off_t at = in->data_start + static_cast<off_t>(in->block_first + first) * static_cast<off_t>(frame_bytes);
        if (!file_read_all_at(fileno(in->file), raw, static_cast<std::size_t>(count) * frame_bytes, at)) {
            int expected = -1;
            in->failed_at.compare_exchange_strong(expected, in->block_first + first);
            return;
        }
    }
    const unsigned char* p = raw;
    if (code == kWaveFormatFloat && bytes == 4) {
        // The common case, kept free of the per-sample dispatch.
        for (int i = first; i < first + count; ++i) {
            for (int c = 0; c < nchannel; ++c, p += 4) {
                float f;
                std::memcpy(&f, p, 4);
                channels[c][i] = static_cast<double>(f);
            }
        }
        return;
    }
    for (int i = first; i < first + count; ++i)
        for (int c = 0; c < nchannel; ++c, p += bytes)
            channels[c][i] = wave_decode(p, code, bytes);
}

void wave_in_close(WAVE_IN* in)
{
    if (in == nullptr)
        return;
    std::unique_ptr<WAVE_IN, WaveInDeleter> owned(in);
    report_failed_read(in);
}
