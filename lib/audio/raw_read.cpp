// SPDX-License-Identifier: GPL-3.0-or-later
// Headerless one-channel sample files: 16-bit PCM and 64-bit doubles.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "audio/internal/sound_stream.h"
#include "audio/sample16.h"
#include "audio/sound.h"
#include "audio/sound_messages.h"
#include "base/aligned_memory.h"
#include "base/fail.h"
#include "base/file_io.h"

namespace {

// Loads a headerless file as a one-channel record. The public readers choose the sample type,
// which also selects the message set; the filename forms open the file and then share the stream
// path. That path derives the sample count from the file size, reads everything into a temporary
// buffer, and divides each sample into the record.
template <typename Sample>
SOUND* raw_read_stream(std::FILE* file, const char* filename, int samplerate, int normalize)
{
    constexpr int kind = sizeof(Sample) == 2 ? 0 : 1;
    // The length comes from seeking to the end, so a stream that cannot seek is refused here; the
    // position must then return to the start before fread.
    if (fseeko(file, 0, SEEK_END) != 0)
        fail_exit(FAIL_STATUS_PROGRAM, sound_msg::kRawRead[kind], filename, 0L);
    const off_t size = ftello(file);
    if (size < 0 || fseeko(file, 0, SEEK_SET) != 0)
        fail_exit(FAIL_STATUS_PROGRAM, sound_msg::kRawRead[kind], filename, 0L);
    // Integer division drops an incomplete last sample: 7 bytes of 16-bit data give 3 samples.
    const off_t count64 = size / static_cast<off_t>(sizeof(Sample));
    // Checked while the count is still wide, because the record's length is an int.
    if (count64 > INT32_MAX)
        fail_exit(FAIL_STATUS_PROGRAM, sound_msg::kRawTooLarge[kind], filename);
    const int count = static_cast<int>(count64);

    sound_ptr sound(sound_create(1, count, samplerate));
    std::fprintf(stderr, sound_msg::kRawReading[kind], count);

    // The extra byte keeps the request above zero for an empty file, where malloc(0) may return
    // null and look like a failed allocation.
    std::unique_ptr<Sample[], free_deleter> work(
        static_cast<Sample*>(std::malloc(static_cast<std::size_t>(count) * sizeof(Sample) + 1)));
    if (!work)
        fail_exit(FAIL_STATUS_PROGRAM, sound_msg::kRawAlloc);
    const std::size_t got = std::fread(work.get(), sizeof(Sample), static_cast<std::size_t>(count), file);
    // A file that delivers fewer samples than its size promised is refused, with the number that
    // did arrive.
    if (got < static_cast<std::size_t>(count))
        fail_exit(FAIL_STATUS_PROGRAM, sound_msg::kRawRead[kind], filename, static_cast<long>(got));

    // Without normalize, 16-bit samples become fractions of full scale (16384 gives 0.5) and
    // doubles pass unchanged.
    double divisor = kind == 0 ? SAMPLE16_READ_SCALE : 1.0;
    if (normalize != 0) {
        // Starts below any magnitude; an empty file, or one of only NaN, leaves it negative and so
        // gets divisor 1.
        double peak = -1000000.0;
        for (int i = 0; i < count; ++i) {
            // Converted to double first, so the magnitude of -32768 is representable.
            const double a = std::fabs(static_cast<double>(work[i]));
            if (a > peak)
                peak = a;
        }
        // Silence has no peak to scale to; it stays silence.
        divisor = peak > 0.0 ? peak : 1.0;
    }
    for (int i = 0; i < count; ++i)
        sound->buffs[0][i] = static_cast<double>(work[i]) / divisor;
    return sound.release();
}

template <typename Sample>
SOUND* raw_read(const char* filename, int samplerate, int normalize)
{
    constexpr int kind = sizeof(Sample) == 2 ? 0 : 1;
    file_ptr file(std::fopen(filename, "rb"));
    if (!file)
        fail_exit(FAIL_STATUS_PROGRAM, sound_msg::kRawOpen[kind], filename);
    // file_ptr still owns the stream during the read; the stream reader itself does not close it.
    return raw_read_stream<Sample>(file.get(), filename, samplerate, normalize);
}

}  // namespace

SOUND* pcm_read_stream(std::FILE* file, const char* filename, int samplerate, int normalize)
{
    return raw_read_stream<std::int16_t>(file, filename, samplerate, normalize);
}

SOUND* double_read_stream(std::FILE* file, const char* filename, int samplerate, int normalize)
{
    return raw_read_stream<double>(file, filename, samplerate, normalize);
}

SOUND* pcm_read(const char* filename, int samplerate, int normalize)
{
    return raw_read<std::int16_t>(filename, samplerate, normalize);
}

SOUND* double_read(const char* filename, int samplerate, int normalize)
{
    return raw_read<double>(filename, samplerate, normalize);
}
