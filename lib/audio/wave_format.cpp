// SPDX-License-Identifier: GPL-3.0-or-later
// The WAVE header: writing it, checking it, and decoding samples.
#include "audio/wave_format.h"

#include <sys/stat.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstring>

#include "audio/sound.h"
#include "audio/sample16.h"
#include "audio/sound_messages.h"
#include "base/fail.h"

namespace {

// The GUID tail shared by the PCM and IEEE-float subformats of EXTENSIBLE.
constexpr std::array<unsigned char, 12> kSubformatTail = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                         0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Bytes left from the current position to the end, or -1 where the stream
// cannot tell (a pipe).
long long bytes_remaining(std::FILE* file)
{
    // A stream without a descriptor, such as a memory stream, gives a negative number here; it
    // skips the file type check and is judged by whether it can seek.
    const int fd = fileno(file);
    if (fd >= 0) {
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            return -1;
    }
    const off_t here = ftello(file);
    // Measuring moves the stream to its end, so the current position is kept in here to be
    // restored below.
    if (here < 0 || fseeko(file, 0, SEEK_END) != 0)
        return -1;
    const off_t end = ftello(file);
    // The caller goes on to read samples from this position. If it cannot be restored, returning
    // -1 would let the reader continue from the end of the file, so this failure is fatal.
    if (fseeko(file, here, SEEK_SET) != 0)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kChunkHeader);
    return end < here ? 0 : static_cast<long long>(end - here);
}

// Picks the fields out of a fmt body at fixed little-endian offsets. The byte rate and block size
// at offsets 8 to 13 are not read, because wave_read_layout derives the frame size from channels
// and bits. A second fmt chunk before the data overwrites the first.
void take_fmt(WaveFormat& fmt, const unsigned char* body, std::uint32_t size)
{
    if (size < 16)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kShortFmt, static_cast<int>(size));
    fmt.seen = true;
    fmt.code = wave_get16(body);
    fmt.channels = wave_get16(body + 2);
    fmt.rate = wave_get32(body + 4);
    fmt.bits = wave_get16(body + 14);
    // The 16-byte subformat GUID starts at offset 24, hence the minimum of 40. Its first two bytes
    // hold the real code, the next two must be zero and the other twelve must match the tail: 03
    // 00 00 00 plus the tail gives code 3. Otherwise the code stays 0xFFFE and wave_read_layout
    // refuses it.
    if (fmt.code == kWaveFormatExtensible && size >= 40 &&
        std::memcmp(body + 28, kSubformatTail.data(), kSubformatTail.size()) == 0 && wave_get16(body + 26) == 0) {
        fmt.code = wave_get16(body + 24);
    }
}

// A chunk ID as the messages show it: the file's bytes may be anything, and
// a terminal takes some for commands. Printable ASCII stays as it is; any
// other byte, and the backslash, is written as \xNN.
std::array<char, 17> printable_id(const unsigned char* id)
{
    // Room for the worst case of four escaped bytes at four characters each, plus the terminating
    // zero.
    std::array<char, 17> text{};
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = id[i];
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            text[at++] = static_cast<char>(c);
        } else {
            // A byte 0x0A becomes the four characters \x0A. snprintf also writes a zero after
            // them, which the next character overwrites.
            std::snprintf(&text[at], text.size() - at, "\\x%02X", c);
            at += 4;
        }
    }
    return text;
}

// Reads and discards a chunk body, keeping its first bytes in the work area.
void read_chunk_body(std::FILE* file, unsigned char* area, std::size_t room, const unsigned char* id,
                     std::uint32_t stated)
{
    // An odd-sized chunk is followed by a pad byte, so a stated 5 consumes 6 bytes. The sum needs
    // 64 bits: 0xFFFFFFFF plus its pad byte would wrap to 0 in 32.
    std::uint64_t left = std::uint64_t{stated} + (stated & 1u);
    const std::size_t first = left < room ? static_cast<std::size_t>(left) : room;
    bool complete = std::fread(area, 1, first, file) == first;
    left -= first;
    // The rest is read rather than sought over, which works on a pipe too and notices a chunk that
    // is cut short.
    std::array<unsigned char, 4096> skip{};
    while (complete && left > 0) {
        const std::size_t step = left < skip.size() ? static_cast<std::size_t>(left) : skip.size();
        complete = std::fread(skip.data(), 1, step, file) == step;
        left -= step;
    }
    if (!complete)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kChunkBody, printable_id(id).data(), static_cast<int>(stated));
}

// Expects a code already narrowed to PCM or float, since whatever is not PCM gets the float sizes.
// The sizes accepted here are the ones wave_decode can handle; a new one must be added in both
// places.
bool bits_supported(unsigned code, unsigned bits)
{
    if (code == kWaveFormatPcm)
        return bits == 16 || bits == 24 || bits == 32;
    return bits == 32 || bits == 64;
}

}  // namespace

// Fills exactly 44 bytes, so the header buffer must hold that many. Format 1 means 2 bytes per
// sample, any other format 4. The size is narrowed to 32 bits unchecked; wave_fits is the test for
// that.
void wave_header(unsigned char* header, int nchannel, int samplerate, unsigned long long data_size, int format)
{
    const unsigned bytes = format == 1 ? 2 : 4;
    std::memcpy(&header[0], "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, so 44 - 8 = 36 header bytes are added: 400
    // bytes of data give 436.
    wave_put32(&header[4], static_cast<std::uint32_t>(data_size + 36));
    std::memcpy(&header[8], "WAVEfmt ", 8);
    wave_put32(&header[16], 16);
    wave_put16(&header[20], static_cast<unsigned>(format));
    wave_put16(&header[22], static_cast<unsigned>(nchannel) & 0xffu);
    wave_put32(&header[24], static_cast<std::uint32_t>(samplerate));
    wave_put32(&header[28], static_cast<std::uint32_t>(samplerate) * static_cast<std::uint32_t>(nchannel) * bytes);
    wave_put16(&header[32], static_cast<unsigned>(nchannel) * bytes);
    wave_put16(&header[34], bytes * 8);
    std::memcpy(&header[36], "data", 4);
    wave_put32(&header[40], static_cast<std::uint32_t>(data_size));
}

bool wave_fits(int nchannel, long long nsample, int format)
{
    const unsigned bytes = format == 1 ? 2 : 4;
    // With both factors at most 2^31 - 1 and 4 bytes per sample, the product stays below 2^64 and
    // cannot wrap. For stereo float the limit is 2147483611 / 8, or 268435451 frames.
    return nsample >= 0 && nchannel >= 0 && nsample <= INT32_MAX &&
           static_cast<std::uint64_t>(nsample) * static_cast<unsigned>(nchannel) * bytes <= kWaveLargestData;
}

// A quiet probe: where wave_read_layout ends the process, this returns -1. The channel count is
// passed on as stated, without a range check, and a file that has a fmt chunk but no data chunk
// still yields its count.
int wave_channels(const char* filename)
{
    struct stat st {};
    // Tested before fopen, because opening a named pipe for reading can block until a writer
    // appears.
    if (stat(filename, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    std::FILE* file = std::fopen(filename, "rb");
    if (file == nullptr)
        return -1;
    int channels = -1;
    std::array<unsigned char, 16> area{};
    if (std::fread(area.data(), 1, 12, file) == 12 && std::memcmp(&area[0], "RIFF", 4) == 0 &&
        std::memcmp(&area[8], "WAVE", 4) == 0) {
        while (std::fread(area.data(), 1, 8, file) == 8 && std::memcmp(&area[0], "data", 4) != 0) {
            const long size = static_cast<long>(wave_get32(&area[4]));
            // Must be decided before the next read, which overwrites the chunk ID in the work
            // area.
            const bool fmt = std::memcmp(&area[0], "fmt ", 4) == 0 && size >= 4;
            if (fmt && std::fread(area.data(), 1, 4, file) != 4)
                break;
            if (fmt)
                channels = static_cast<int>(wave_get16(&area[2]));
            // Skips what is left of the body and its pad byte: 12 for a 16-byte fmt chunk with 4
            // bytes already read, 6 for another chunk of 5 bytes.
            if (std::fseek(file, size - (fmt ? 4 : 0) + (size & 1), SEEK_CUR) != 0)
                break;
        }
    }
    std::fclose(file);
    return channels;
}

// Reads strictly forward through the chunks, so a pipe works, and leaves the stream at the first
// sample. wave_in_open takes that position as its data start, and wave_read_stream reads on from
// it.
WaveLayout wave_read_layout(std::FILE* file, const char* filename)
{
    std::array<unsigned char, kWaveWorkBytes> area{};
    if (std::fread(area.data(), 1, 12, file) != 12)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kReadHeader, filename);
    if (std::memcmp(&area[0], "RIFF", 4) != 0)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kNotRiff, filename);
    if (std::memcmp(&area[8], "WAVE", 4) != 0)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kNotWave, filename);

    WaveFormat fmt;
    std::int32_t data_size = 0;
    for (;;) {
        if (std::fread(area.data(), 1, 8, file) != 8)
            fail_exit(FAIL_STATUS_SOUND, sound_msg::kChunkHeader);
        const std::uint32_t size = wave_get32(&area[4]);
        if (std::memcmp(&area[0], "data", 4) == 0) {
            // Sizes from 2^31 up turn negative in this conversion and are refused after the format
            // checks.
            data_size = static_cast<std::int32_t>(size);
            break;
        }
        // The body goes in behind the 8 header bytes, so the ID at the start of the area is still
        // intact for the fmt comparison that follows.
        read_chunk_body(file, &area[8], area.size() - 8, &area[0], size);
        if (std::memcmp(&area[0], "fmt ", 4) == 0)
            take_fmt(fmt, &area[8], size);
    }

    if (!fmt.seen)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kNoFmt);
    if (fmt.code != kWaveFormatPcm && fmt.code != kWaveFormatFloat)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kUnsupported, static_cast<int>(fmt.code));
    if (fmt.channels > SOUND_MAX_CHANNELS)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kTooManyChannels, static_cast<int>(fmt.channels));
    if (fmt.channels == 0)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kNoChannels);
    if (!bits_supported(fmt.code, fmt.bits))
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kUnsupportedBits, static_cast<int>(fmt.bits));
    // Every time, frequency and window length is computed from the rate: a
    // rate no audio file has would only size buffers beyond reason.
    if (fmt.rate < kWaveLowestRate || fmt.rate > kWaveHighestRate)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kBadRate, static_cast<unsigned>(fmt.rate));
    if (data_size < 0)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kBadDataSize, static_cast<int>(data_size));

    const unsigned bytes = fmt.bits / 8;
    const unsigned channels = fmt.channels;
    const long long frame_bytes = static_cast<long long>(channels) * bytes;
    // Rounds down, dropping a partial last frame: 10 bytes of 16-bit stereo make 2 frames of 4
    // bytes. The checks above guarantee a nonzero divisor.
    const int nsample = static_cast<int>(data_size / frame_bytes);

    // A data chunk that claims more than the file holds is refused before the
    // record is allocated from its number.
    const long long remaining = bytes_remaining(file);
    // Compares whole frames, not the stated size, so a missing piece of a partial last frame does
    // no harm. A remaining of -1 skips the test.
    if (remaining >= 0 && static_cast<long long>(nsample) * frame_bytes > remaining)
        fail_exit(FAIL_STATUS_SOUND, sound_msg::kIncomplete, static_cast<int>((remaining / bytes) / channels));
    WaveLayout layout;
    layout.fmt = fmt;
    layout.bytes = bytes;
    layout.nsample = nsample;
    // wave_read_stream allocates the full record at once when this is true and otherwise lets
    // read_growing enlarge it as samples arrive.
    layout.sized = remaining >= 0;
    return layout;
}
