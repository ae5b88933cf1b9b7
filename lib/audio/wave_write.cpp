// SPDX-License-Identifier: GPL-3.0-or-later
// Writing WAVE files with safe replacement: a file appears under its name
// only once it is complete (WAVE_OUT), and wave_write is WAVE_OUT applied to
// a whole record.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "audio/sample16.h"
#include "audio/sound.h"
#include "audio/sound_messages.h"
#include "audio/wave_format.h"
#include "audio/wave_info.h"
#include "base/fail.h"
#include "base/file_io.h"
#include "base/safe_file.h"

// The writer's places for files in progress are safe_file's.
static_assert(static_cast<int>(WAVE_OUT_MAX_OPEN) == static_cast<int>(SAFE_FILE_MAX_OPEN));

// ------------------------------------------------ WAVE_OUT

struct _wave_out {
    int fd = -1;                     // the file being written
    bool temporary = false;          // fd is a safe_file beside the destination
    std::FILE* anonymous = nullptr;  // or an unnamed file, copied to a destination that is not a regular file
    int format = 3;                  // 1: 16-bit PCM, 3: 32-bit float
    unsigned bytes = 4;              // per sample
    int nchannel = 0;
    int nsample = 0;
    int max_frames = 0;
    long long written = 0;           // frames
    unsigned char* block = nullptr;  // max_frames encoded frames
    const char* filename = nullptr;
    std::string info;                // the details text written after the trailing block; empty: none
    // The byte count of the first failed write of a worker thread, -1 while
    // none failed; reported by the calling thread.
    std::atomic<int> failed_bytes{-1};
};

namespace {

// Releases everything; an unfinished temporary file is removed.
void release(WAVE_OUT* out)
{
    if (out->temporary && out->fd >= 0)
        safe_file_discard(out->fd);
    if (out->anonymous != nullptr)
        std::fclose(out->anonymous);
    std::free(out->block);
    delete out;
}

struct WaveOutDeleter {
    void operator()(WAVE_OUT* out) const { release(out); }
};
using WaveOutPtr = std::unique_ptr<WAVE_OUT, WaveOutDeleter>;

void note_failed_write(WAVE_OUT* out, std::size_t bytes)
{
    int expected = -1;
    out->failed_bytes.compare_exchange_strong(expected, static_cast<int>(std::min<std::size_t>(bytes, INT32_MAX)));
}

// A worker's failed write, reported on the calling thread.
void report_failed_write(WAVE_OUT* out)
{
    const int bytes = out->failed_bytes.load();
    if (bytes >= 0)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kWriteData, bytes);
}

// Creates the temporary file beside the destination, removed unless it is
// completed.
void open_temporary(WAVE_OUT* out, const char* filename)
{
    out->fd = safe_file_open(filename);
    if (out->fd >= 0) {
        out->temporary = true;
        return;
    }
    if (errno == EBUSY)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kTooManyOutputs, filename);
    if (errno == ENAMETOOLONG)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kNameTooLong, filename);
    fail_exit(FAIL_STATUS_SOUND, sound_msg::kOpen, filename);
}

// Encodes count frames into dest. NaN becomes 0; floats are limited to the
// float range, 16-bit samples clipped to full scale.
void encode_frames(const WAVE_OUT* out, const double* const* channels, int first, int count, unsigned char* dest)
{
    constexpr double kLargest = std::numeric_limits<float>::max();
    const int nchannel = out->nchannel;
    if (out->format == 1) {
        for (int i = first; i < first + count; ++i)
            for (int c = 0; c < nchannel; ++c, dest += 2)
                wave_put16(dest, static_cast<std::uint16_t>(sample16_from_value(channels[c][i])));
        return;
    }
    auto* p = reinterpret_cast<float*>(dest);
    for (int i = first; i < first + count; ++i) {
        for (int c = 0; c < nchannel; ++c) {
            const double v = channels[c][i];
            // No reader should ever meet a NaN or an infinity in our files.
            *p++ = static_cast<float>(std::isnan(v) ? 0.0 : std::clamp(v, -kLargest, kLargest));
        }
    }
}

off_t frame_offset(const WAVE_OUT* out, long long frame)
{
    return static_cast<off_t>(WAVE_HEADER_BYTES) + static_cast<off_t>(frame) * out->nchannel * out->bytes;
}

}  // namespace

WAVE_OUT* wave_out_open_format(const char* filename, int nchannel, int nsample, int samplerate, int max_frames,
                               int format)
{
    if (format != 1 && format != 3)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kUnknownFormat);
    if (nchannel < 0 || nchannel > SOUND_MAX_CHANNELS)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kBadChannels, nchannel);
    if (!wave_fits(nchannel, nsample, format))
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kTooLargeToWrite, filename);
    if (max_frames < 1)
        max_frames = 1;
    WaveOutPtr out(new (std::nothrow) WAVE_OUT{});
    if (!out)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kRecordAlloc);
    out->format = format;
    out->bytes = format == 1 ? 2 : 4;
    // Room for a frame even without channels: the block also carries the
    // copy to a destination that is not a regular file.
    const std::size_t frame_bytes = static_cast<std::size_t>(std::max(nchannel, 1)) * 4;
    out->block = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(max_frames) * frame_bytes));
    if (out->block == nullptr)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kDataAlloc);
    out->nchannel = nchannel;
    out->nsample = nsample;
    out->max_frames = max_frames;
    out->filename = filename;

    struct stat st {};
    const bool exists = stat(filename, &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a pipe cannot be rewritten in place nor replaced by a
        // rename: the samples wait in an unnamed file and are copied over
        // at the end.
        out->anonymous = std::tmpfile();
        if (out->anonymous == nullptr)
            fail_exit(FAIL_STATUS_SOUND, sound_msg::kOpen, filename);
        out->fd = fileno(out->anonymous);
    } else {
        open_temporary(out.get(), filename);
    }
    std::array<unsigned char, WAVE_HEADER_BYTES> header{};
    wave_header(header.data(), nchannel, samplerate, std::uint64_t(nsample) * static_cast<unsigned>(nchannel) * out->bytes,
                format);
    if (!file_write_all_at(out->fd, header.data(), header.size(), 0))
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kWriteHeader, filename);
    return out.release();
}

WAVE_OUT* wave_out_open(const char* filename, int nchannel, int nsample, int samplerate, int max_frames)
{
    if (nchannel < 1 || nchannel > SOUND_MAX_CHANNELS)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kBadChannels, nchannel);
    return wave_out_open_format(filename, nchannel, nsample, samplerate, max_frames, 3);
}

void wave_out_frames(WAVE_OUT* out, const double* const* channels, int first, int count)
{
    if (count <= 0 || out->nchannel == 0)
        return;
    const std::size_t bytes = static_cast<std::size_t>(count) * static_cast<std::size_t>(out->nchannel) * out->bytes;
    if (first < 0 || first + count > out->max_frames || out->written + first + count > out->nsample) {
        note_failed_write(out, bytes);
        return;
    }
    unsigned char* const start = out->block + static_cast<std::size_t>(first) * out->nchannel * out->bytes;
    encode_frames(out, channels, first, count, start);
    if (!file_write_all_at(out->fd, start, bytes, frame_offset(out, out->written + first)))
        note_failed_write(out, bytes);
}

void wave_out_next(WAVE_OUT* out, int count)
{
    report_failed_write(out);
    out->written += count;
}

void wave_out_rewind(WAVE_OUT* out)
{
    report_failed_write(out);
    out->written = 0;
}

void wave_out_scale(WAVE_OUT* out, double factor, int part, int nparts)
{
    // Each part works in its own share of the block, at least a frame: with
    // more parts than frames, the parts beyond take no share.
    const int shares = std::min(nparts, out->max_frames);
    if (out->format != 3 || part < 0 || part >= shares)
        return;
    const int nchannel = out->nchannel;
    const long long first = out->written * part / shares;
    const long long end = out->written * (part + 1) / shares;
    const long long room = out->max_frames / shares;
    auto* area = reinterpret_cast<float*>(out->block) + static_cast<std::ptrdiff_t>(room) * part * nchannel;
    for (long long done = first; done < end;) {
        const long long step = std::min(room, end - done);
        const std::size_t bytes = static_cast<std::size_t>(step) * static_cast<std::size_t>(nchannel) * 4;
        const off_t at = frame_offset(out, done);
        if (!file_read_all_at(out->fd, area, bytes, at)) {
            note_failed_write(out, bytes);
            return;
        }
        for (long long i = 0; i < step * nchannel; ++i)
            area[i] = static_cast<float>(std::clamp(area[i] * factor, -1.0, 1.0));
        if (!file_write_all_at(out->fd, area, bytes, at)) {
            note_failed_write(out, bytes);
            return;
        }
        done += step;
    }
}

void wave_out_close(WAVE_OUT* out)
{
    WaveOutPtr owned(out);
    report_failed_write(out);
    const char* filename = out->filename;
    if (out->written != out->nsample)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kWriteClose, filename);
    const std::array<unsigned char, kWaveTrailingSamples * 4> trailing{};
    const std::size_t trailing_bytes = kWaveTrailingSamples * out->bytes;
    const off_t end = frame_offset(out, out->written);
    if (!file_write_all_at(out->fd, trailing.data(), trailing_bytes, end))
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kWriteData, static_cast<int>(trailing_bytes));
    off_t size = end + static_cast<off_t>(trailing_bytes);
    if (!out->info.empty()) {
        // The details follow the trailing block, and the RIFF size then
        // counts the whole file, so that readers that walk the chunks after
        // the data reach them.
        const std::vector<unsigned char> chunk = wave_info_chunk(out->info);
        if (!file_write_all_at(out->fd, chunk.data(), chunk.size(), size))
            fail_exit(FAIL_STATUS_SOUND, sound_msg::kWriteData, static_cast<int>(chunk.size()));
        size += static_cast<off_t>(chunk.size());
        unsigned char riff[4];
        wave_put32(riff, static_cast<std::uint32_t>(std::min<off_t>(size - 8, UINT32_MAX)));
        if (!file_write_all_at(out->fd, riff, sizeof riff, 4))
            fail_exit(FAIL_STATUS_SOUND, sound_msg::kWriteHeader, filename);
    }
    if (out->temporary) {
        // A full disk may show up only when the file is closed.
        const int fd = out->fd;
        out->fd = -1;
        if (!safe_file_commit(fd))
            fail_exit(FAIL_STATUS_SOUND, sound_msg::kWriteClose, filename);
        return;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> dest(std::fopen(filename, "wb"), std::fclose);
    if (!dest)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kOpen, filename);
    const std::size_t room = static_cast<std::size_t>(out->max_frames) * static_cast<std::size_t>(std::max(out->nchannel, 1)) * 4;
    for (off_t done = 0; done < size;) {
        const std::size_t step = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(room), size - done));
        if (!file_read_all_at(out->fd, out->block, step, done) || std::fwrite(out->block, 1, step, dest.get()) != step)
            fail_exit(FAIL_STATUS_SOUND, sound_msg::kWriteData, static_cast<int>(step));
        done += static_cast<off_t>(step);
    }
    if (std::fclose(dest.release()) != 0)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kWriteClose, filename);
}

void wave_out_abandon(WAVE_OUT* out)
{
    if (out != nullptr)
        release(out);
}

// ------------------------------------------------ a whole record

void wave_out_info(WAVE_OUT* out, const std::string& text) { out->info = text; }

namespace {

void write_record(SOUND* sound, const char* filename, int format, const std::string& info)
{
    // Blocks of this many frames go to the file with one write each.
    constexpr int kBlockFrames = 4096;
    if (format != 1 && format != 3)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kUnknownFormat);
    if (!wave_fits(sound->nchannel, sound->nsample, format))
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kTooLargeToWrite, filename);
    // The caller's record is clipped, as the file will hold it; NaN stays.
    for (int c = 0; c < sound->nchannel; ++c)
        for (int i = 0; i < sound->nsample; ++i)
            sound->buffs[c][i] = sound->buffs[c][i] > 1.0 ? 1.0 : sound->buffs[c][i] < -1.0 ? -1.0 : sound->buffs[c][i];
    WaveOutPtr out(wave_out_open_format(filename, sound->nchannel, sound->nsample, sound->samplerate,
                                        std::min(kBlockFrames, std::max(sound->nsample, 1)), format));
    out->info = info;
    std::array<const double*, SOUND_MAX_CHANNELS> at{};
    for (int first = 0; first < sound->nsample; first += kBlockFrames) {
        const int count = std::min(kBlockFrames, sound->nsample - first);
        for (int c = 0; c < sound->nchannel; ++c)
            at[c] = sound->buffs[c] + first;
        wave_out_frames(out.get(), at.data(), 0, count);
        wave_out_next(out.get(), count);
    }
    wave_out_close(out.release());
}

}  // namespace

void wave_write(SOUND* sound, const char* filename, int format) { write_record(sound, filename, format, {}); }

void wave_write_info(SOUND* sound, const char* filename, int format, const std::string& text)
{
    write_record(sound, filename, format, text);
}
