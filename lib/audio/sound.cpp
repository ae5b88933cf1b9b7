#include "audio/sound.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "base/fail.h"
#include "base/safe_file.h"
#include "audio/internal/sound_stream.h"

namespace {

// Every text this module prints.
namespace msg {
constexpr const char* kRecordAlloc = "SOUND LIB: Could not allocate workig buffer\n";
constexpr const char* kDataAlloc = "SOUND LIB: Could not allocate data buffers\n";
constexpr const char* kIdMismatch = "SOUND LIB: Fatal error: ID miss-match for deleting SOUND!!\n";
constexpr const char* kBadChannels = "SOUND LIB: A record can not have %d channels\n";
constexpr const char* kBadLength = "SOUND LIB: A record can not have %d samples\n";

constexpr const char* kUnknownFormat = "SOUND LIB: Unknown data formt!\n";
constexpr const char* kOpen = "SOUND LIB: Can not open file ... %s\n";
constexpr const char* kWriteHeader = "SOUND LIB: Can not write header information ... %s\n";
constexpr const char* kWriteData = "SOUND LIB: Can not write data ... %d [Bytes]\n";
constexpr const char* kWriteClose = "SOUND LIB: Can not complete the file ... %s\n";
constexpr const char* kTooLargeToWrite = "SOUND LIB: The data is too large for a WAVE file ... %s\n";
constexpr const char* kReadHeader = "SOUND LIB: Can not read header information ... %s\n";
constexpr const char* kNotRiff = "SOUND LIB: The file is not a WAVE file -1 ... %s\n";
constexpr const char* kNotWave = "SOUND LIB: The file is not a WAVE file -2 ... %s\n";
constexpr const char* kChunkHeader = "SOUND LIB: Can not read DATA chunk header\n";
constexpr const char* kChunkBody = "SOUND LIB: Can not read data for %c%c%c%c CHUNK .... %d bytes\n";
constexpr const char* kShortFmt = "SOUND LIB: The fmt chunk is too short ... %d bytes\n";
constexpr const char* kNoFmt = "SOUND LIB: The data chunk comes before any fmt chunk\n";
constexpr const char* kUnsupported = "SOUND LIB: Unsupported data format ... %d\n";
constexpr const char* kTooManyChannels = "SOUND LIB: Too many channels ... %d\n";
constexpr const char* kNoChannels = "SOUND LIB: The file has no channels\n";
constexpr const char* kUnsupportedBits = "SOUND LIB: Unsupported data format ... the number of bits per sample = %d\n";
constexpr const char* kBadDataSize = "SOUND LIB: Bad size of the data chunk ... %d bytes\n";
constexpr const char* kIncomplete = "SOUND LIB: Imcomplete reading data ... the number of data read = %d\n";

constexpr const char* kRawOpen[2] = {"SOUND LIB: Could not open the PCM file ... %s",
                                     "SOUND LIB: Could not open the Double-double file ... %s"};
constexpr const char* kRawReading[2] = {"SOUND LIB: pcm_read() is reading %d samples.\n",
                                        "SOUND LIB: double_read() is reading %d samples.\n"};
constexpr const char* kRawAlloc = "SOUND LIB: Could not allocate a work buffer.\n";
constexpr const char* kRawRead[2] = {"SOUND LIB: Could not read the PCM file ... %s(%ld samples)\n",
                                     "SOUND LIB: Could not read the Double-double file ... %s(%ld samples)\n"};
constexpr const char* kRawTooLarge[2] = {"SOUND LIB: The PCM file is too large ... %s\n",
                                         "SOUND LIB: The Double-double file is too large ... %s\n"};
}  // namespace msg

constexpr int kFatalStatus = 255;  // records and WAVE files
constexpr int kRawStatus = 1;      // headerless readers

[[noreturn]] void fatal(int status, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    fail_vexit(status, format, args);
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;


struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

constexpr std::size_t kWorkBytes = 1024;   // header and chunk work area
constexpr std::size_t kWorkSamples = 1024;  // samples per read or write
constexpr std::size_t kTrailingSamples = 256;

void put16(unsigned char* p, unsigned v)
{
    p[0] = static_cast<unsigned char>(v & 0xff);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xff);
}

void put32(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xff);
}

unsigned get16(const unsigned char* p) { return p[0] | (p[1] << 8); }

std::uint32_t get32(const unsigned char* p)
{
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

// Bytes left from the current position to the end, or -1 where the stream
// cannot tell (a pipe).
long long bytes_remaining(std::FILE* file)
{
    const int fd = fileno(file);
    if (fd >= 0) {
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            return -1;
    }
    const off_t here = ftello(file);
    if (here < 0 || fseeko(file, 0, SEEK_END) != 0)
        return -1;
    const off_t end = ftello(file);
    if (fseeko(file, here, SEEK_SET) != 0)
        fatal(kFatalStatus, msg::kChunkHeader);
    return end < here ? 0 : static_cast<long long>(end - here);
}

// ---------------------------------------------------------------- WAVE reading

enum : unsigned { kFormatPcm = 1, kFormatFloat = 3, kFormatExtensible = 0xFFFE };

struct WaveFormat {
    bool seen = false;
    unsigned code = 0;      // 1 or 3 after EXTENSIBLE is resolved
    unsigned channels = 0;
    std::uint32_t rate = 0;
    unsigned bits = 0;
};

// The GUID tail shared by the PCM and IEEE-float subformats of EXTENSIBLE.
constexpr std::array<unsigned char, 12> kSubformatTail = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                         0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

void take_fmt(WaveFormat& fmt, const unsigned char* body, std::uint32_t size)
{
    if (size < 16)
        fatal(kFatalStatus, msg::kShortFmt, static_cast<int>(size));
    fmt.seen = true;
    fmt.code = get16(body);
    fmt.channels = get16(body + 2);
    fmt.rate = get32(body + 4);
    fmt.bits = get16(body + 14);
    if (fmt.code == kFormatExtensible && size >= 40 &&
        std::memcmp(body + 28, kSubformatTail.data(), kSubformatTail.size()) == 0 && get16(body + 26) == 0) {
        fmt.code = get16(body + 24);
    }
}

// Reads and discards a chunk body, keeping its first bytes in the work area.
void read_chunk_body(std::FILE* file, unsigned char* area, std::size_t room, const unsigned char* id,
                     std::uint32_t stated)
{
    std::uint64_t left = std::uint64_t{stated} + (stated & 1u);
    const std::size_t first = left < room ? static_cast<std::size_t>(left) : room;
    bool complete = std::fread(area, 1, first, file) == first;
    left -= first;
    std::array<unsigned char, 4096> skip{};
    while (complete && left > 0) {
        const std::size_t step = left < skip.size() ? static_cast<std::size_t>(left) : skip.size();
        complete = std::fread(skip.data(), 1, step, file) == step;
        left -= step;
    }
    if (!complete)
        fatal(kFatalStatus, msg::kChunkBody, id[0], id[1], id[2], id[3], static_cast<int>(stated));
}

double decode(const unsigned char* p, unsigned code, unsigned bytes)
{
    if (code == kFormatFloat) {
        if (bytes == 4) {
            float f;
            std::memcpy(&f, p, 4);
            return static_cast<double>(f);
        }
        double d;
        std::memcpy(&d, p, 8);
        return d;
    }
    switch (bytes) {
    case 2: return static_cast<std::int16_t>(get16(p)) / 32768.0;
    case 3: {
        const std::int32_t v = static_cast<std::int32_t>((std::uint32_t{p[0]} << 8) | (std::uint32_t{p[1]} << 16) |
                                                         (std::uint32_t{p[2]} << 24)) >> 8;
        return v / 8388608.0;
    }
    default: return static_cast<std::int32_t>(get32(p)) / 2147483648.0;
    }
}

bool bits_supported(unsigned code, unsigned bits)
{
    if (code == kFormatPcm)
        return bits == 16 || bits == 24 || bits == 32;
    return bits == 32 || bits == 64;
}

}  // namespace


// ---------------------------------------------------------------- records

namespace {
// Minutes of audio fill hundreds of megabytes, and touching them page by
// page (4 KiB) costs more than reading the file. Where the kernel offers
// transparent huge pages on request, ask for them over the 2 MiB-aligned
// inside of a large block; elsewhere this changes nothing.
void ask_for_huge_pages(void* block, std::size_t bytes)
{
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto start = (reinterpret_cast<std::uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(kHuge - 1);
    if (end > start)
        madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}
}  // namespace

SOUND* sound_create(int nchannel, int nsample, int samplerate)
{
    if (nchannel < 0 || nchannel > SOUND_MAX_CHANNELS)
        fatal(kFatalStatus, msg::kBadChannels, nchannel);
    if (nsample < 0)
        fatal(kFatalStatus, msg::kBadLength, nsample);

    auto* sound = static_cast<SOUND*>(std::malloc(sizeof(SOUND)));
    if (sound == nullptr)
        fatal(kFatalStatus, msg::kRecordAlloc);
    std::memcpy(sound->ID, "SOUND", 6);
    sound->nchannel = nchannel;
    sound->nsample = nsample;
    sound->samplerate = samplerate;
    for (int i = 0; i < SOUND_MAX_CHANNELS; ++i) {
        sound->buffs[i] = nullptr;
        sound->bbuffs[i] = nullptr;
    }
    sound_ptr guard(sound);
    const std::size_t bytes = static_cast<std::size_t>(nsample) * sizeof(adouble);
    for (int i = 0; i < nchannel; ++i) {
        void* block = std::malloc(bytes + 64);
        if (block == nullptr)
            fatal(kFatalStatus, msg::kDataAlloc);
        sound->bbuffs[i] = static_cast<adouble*>(block);
        const auto address = reinterpret_cast<std::uintptr_t>(block);
        sound->buffs[i] = reinterpret_cast<adouble*>((address + 31) & ~std::uintptr_t{31});
        ask_for_huge_pages(block, bytes + 64);
        std::memset(sound->buffs[i], 0, bytes);
    }
    return guard.release();
}

void sound_delete(SOUND* sound)
{
    if (sound == nullptr)
        return;
    if (std::memcmp(sound->ID, "SOUN", 4) != 0 || sound->ID[4] != 'D')
        fatal(kFatalStatus, msg::kIdMismatch);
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
    if (sound->nchannel == 0 || !(e > 0.0) || !std::isfinite(e))
        return;  // silence has no scale to correct
    const double factor = 1.0 / std::sqrt(e / sound->nchannel);
    for (int c = 0; c < sound->nchannel; ++c)
        for (int i = 0; i < sound->nsample; ++i)
            sound->buffs[c][i] *= factor;
}

double sound_power(SOUND* sound)
{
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
    const double mean = s / sound->nchannel;
    return mean * mean;
}

// ---------------------------------------------------------------- WAVE writing

namespace {

constexpr std::uint64_t kLargestData = std::uint64_t{INT32_MAX} - 36;

}  // namespace

void wave_header(unsigned char* header, int nchannel, int samplerate, unsigned long long data_size, int format)
{
    const unsigned bytes = format == 1 ? 2 : 4;
    std::memcpy(&header[0], "RIFF", 4);
    put32(&header[4], static_cast<std::uint32_t>(data_size + 36));
    std::memcpy(&header[8], "WAVEfmt ", 8);
    put32(&header[16], 16);
    put16(&header[20], static_cast<unsigned>(format));
    put16(&header[22], static_cast<unsigned>(nchannel) & 0xffu);
    put32(&header[24], static_cast<std::uint32_t>(samplerate));
    put32(&header[28], static_cast<std::uint32_t>(samplerate) * static_cast<std::uint32_t>(nchannel) * bytes);
    put16(&header[32], static_cast<unsigned>(nchannel) * bytes);
    put16(&header[34], bytes * 8);
    std::memcpy(&header[36], "data", 4);
    put32(&header[40], static_cast<std::uint32_t>(data_size));
}

bool wave_fits(int nchannel, long long nsample, int format)
{
    const unsigned bytes = format == 1 ? 2 : 4;
    return nsample >= 0 && nchannel >= 0 && nsample <= INT32_MAX &&
           static_cast<std::uint64_t>(nsample) * static_cast<unsigned>(nchannel) * bytes <= kLargestData;
}

void wave_write(SOUND* sound, const char* filename, int format)
{
    if (format != 1 && format != 3)
        fatal(kFatalStatus, msg::kUnknownFormat);
    const unsigned bytes = format == 1 ? 2 : 4;
    const std::uint64_t data_size = std::uint64_t(sound->nsample) * unsigned(sound->nchannel) * bytes;
    if (data_size > kLargestData)
        fatal(kFatalStatus, msg::kTooLargeToWrite, filename);

    std::array<unsigned char, kWorkBytes> header{};
    wave_header(header.data(), sound->nchannel, sound->samplerate, data_size, format);

    FilePtr file(std::fopen(filename, "wb"));
    if (!file)
        fatal(kFatalStatus, msg::kOpen, filename);
    if (std::fwrite(header.data(), 44, 1, file.get()) != 1)
        fatal(kFatalStatus, msg::kWriteHeader, filename);

    std::array<unsigned char, kWorkSamples * 4> area{};
    std::size_t filled = 0;
    auto flush = [&](std::size_t count) {
        if (std::fwrite(area.data(), bytes, count, file.get()) != count)
            fatal(kFatalStatus, msg::kWriteData, static_cast<int>(count * bytes));
        filled = 0;
    };
    for (int i = 0; i < sound->nsample; ++i) {
        for (int c = 0; c < sound->nchannel; ++c) {
            double& x = sound->buffs[c][i];
            if (x > 1.0)
                x = 1.0;
            else if (x < -1.0)
                x = -1.0;
            // A sample that is not a number is stored as silence: no reader
            // should ever meet a NaN in our files.
            const double v = std::isnan(x) ? 0.0 : x;
            unsigned char* p = &area[filled * bytes];
            if (format == 1) {
                put16(p, static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 32767.0)));
            } else {
                const float f = static_cast<float>(v);
                std::memcpy(p, &f, 4);
            }
            if (++filled == kWorkSamples)
                flush(kWorkSamples);
        }
    }
    if (filled > 0)
        flush(filled);

    area.fill(0);
    std::fwrite(area.data(), bytes, kTrailingSamples, file.get());
    // Buffered data reaches the disk only here; a full disk shows up now.
    if (std::fclose(file.release()) != 0)
        fatal(kFatalStatus, msg::kWriteClose, filename);
}

// ---------------------------------------------------------------- WAVE reading

namespace {

// What a WAVE header says about the samples that follow it.
struct WaveLayout {
    WaveFormat fmt;
    unsigned bytes = 0;  // per sample
    int nsample = 0;     // frames
};

// Reads the header up to the first sample, checking it as wave_read does.
WaveLayout read_wave_header(std::FILE* file, const char* filename)
{
    std::array<unsigned char, kWorkBytes> area{};
    if (std::fread(area.data(), 1, 12, file) != 12)
        fatal(kFatalStatus, msg::kReadHeader, filename);
    if (std::memcmp(&area[0], "RIFF", 4) != 0)
        fatal(kFatalStatus, msg::kNotRiff, filename);
    if (std::memcmp(&area[8], "WAVE", 4) != 0)
        fatal(kFatalStatus, msg::kNotWave, filename);

    WaveFormat fmt;
    std::int32_t data_size = 0;
    for (;;) {
        if (std::fread(area.data(), 1, 8, file) != 8)
            fatal(kFatalStatus, msg::kChunkHeader);
        const std::uint32_t size = get32(&area[4]);
        if (std::memcmp(&area[0], "data", 4) == 0) {
            data_size = static_cast<std::int32_t>(size);
            break;
        }
        read_chunk_body(file, &area[8], area.size() - 8, &area[0], size);
        if (std::memcmp(&area[0], "fmt ", 4) == 0)
            take_fmt(fmt, &area[8], size);
    }

    if (!fmt.seen)
        fatal(kFatalStatus, msg::kNoFmt);
    if (fmt.code != kFormatPcm && fmt.code != kFormatFloat)
        fatal(kFatalStatus, msg::kUnsupported, static_cast<int>(fmt.code));
    if (fmt.channels > SOUND_MAX_CHANNELS)
        fatal(kFatalStatus, msg::kTooManyChannels, static_cast<int>(fmt.channels));
    if (fmt.channels == 0)
        fatal(kFatalStatus, msg::kNoChannels);
    if (!bits_supported(fmt.code, fmt.bits))
        fatal(kFatalStatus, msg::kUnsupportedBits, static_cast<int>(fmt.bits));
    if (data_size < 0)
        fatal(kFatalStatus, msg::kBadDataSize, static_cast<int>(data_size));

    const unsigned bytes = fmt.bits / 8;
    const unsigned channels = fmt.channels;
    WaveLayout layout;
    const long long frame_bytes = static_cast<long long>(channels) * bytes;
    const int nsample = static_cast<int>(data_size / frame_bytes);

    // A data chunk that claims more than the file holds is refused before the
    // record is allocated from its number.
    const long long remaining = bytes_remaining(file);
    if (remaining >= 0 && static_cast<long long>(nsample) * frame_bytes > remaining)
        fatal(kFatalStatus, msg::kIncomplete, static_cast<int>((remaining / bytes) / channels));
    layout.fmt = fmt;
    layout.bytes = bytes;
    layout.nsample = nsample;
    return layout;
}

}  // namespace

SOUND* wave_read_stream(std::FILE* file, const char* filename)
{
    const WaveLayout layout = read_wave_header(file, filename);
    const WaveFormat& fmt = layout.fmt;
    const unsigned bytes = layout.bytes;
    const unsigned channels = fmt.channels;
    const int nsample = layout.nsample;

    sound_ptr sound(sound_create(static_cast<int>(channels), nsample, static_cast<int>(fmt.rate)));
    std::array<unsigned char, kWorkSamples * 8> block{};
    const long long total = static_cast<long long>(nsample) * channels;
    long long stored = 0;
    while (stored < total) {
        const std::size_t got = std::fread(block.data(), bytes, kWorkSamples, file);
        for (std::size_t k = 0; k < got && stored < total; ++k, ++stored)
            sound->buffs[stored % channels][stored / channels] = decode(&block[k * bytes], fmt.code, bytes);
        if (got < kWorkSamples && stored < total)
            fatal(kFatalStatus, msg::kIncomplete, static_cast<int>(stored / channels));
    }
    return sound.release();
}

SOUND* wave_read(const char* filename)
{
    FilePtr file(std::fopen(filename, "rb"));
    if (!file)
        fatal(kFatalStatus, msg::kOpen, filename);
    return wave_read_stream(file.get(), filename);
}

// ---------------------------------------------------------------- WAVE files block by block

namespace {

// Writes all of count bytes at offset, or returns false.
bool write_all_at(int fd, const void* data, std::size_t count, off_t offset)
{
    const auto* p = static_cast<const unsigned char*>(data);
    while (count > 0) {
        const ssize_t done = pwrite(fd, p, count, offset);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        p += done;
        count -= static_cast<std::size_t>(done);
        offset += done;
    }
    return true;
}

bool read_all_at(int fd, void* data, std::size_t count, off_t offset)
{
    auto* p = static_cast<unsigned char*>(data);
    while (count > 0) {
        const ssize_t done = pread(fd, p, count, offset);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        p += done;
        count -= static_cast<std::size_t>(done);
        offset += done;
    }
    return true;
}

}  // namespace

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
};

WAVE_IN* wave_in_open(const char* filename, int max_frames)
{
    FilePtr file(std::fopen(filename, "rb"));
    if (!file)
        fatal(kFatalStatus, msg::kOpen, filename);
    const WaveLayout layout = read_wave_header(file.get(), filename);
    if (max_frames < 1)
        max_frames = 1;
    const std::size_t frame_bytes = std::size_t{layout.fmt.channels} * layout.bytes;
    std::unique_ptr<WAVE_IN> in(new (std::nothrow) WAVE_IN{});
    if (!in)
        fatal(kFatalStatus, msg::kRecordAlloc);
    in->raw = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(max_frames) * frame_bytes));
    if (in->raw == nullptr)
        fatal(kFatalStatus, msg::kDataAlloc);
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

int wave_in_next(WAVE_IN* in)
{
    const int left = in->layout.nsample - in->next_frame;
    const int count = left < in->max_frames ? left : in->max_frames;
    in->block_first = in->next_frame;
    in->block_frames = count;
    in->next_frame += count;
    if (!in->seekable) {
        const std::size_t frame_bytes = std::size_t{in->layout.fmt.channels} * in->layout.bytes;
        const std::size_t got = std::fread(in->raw, frame_bytes, static_cast<std::size_t>(count), in->file);
        if (got < static_cast<std::size_t>(count))
            fatal(kFatalStatus, msg::kIncomplete, in->block_first + static_cast<int>(got));
    }
    return count;
}

void wave_in_frames(WAVE_IN* in, double* const* channels, int first, int count)
{
    const unsigned code = in->layout.fmt.code;
    const unsigned bytes = in->layout.bytes;
    const int nchannel = static_cast<int>(in->layout.fmt.channels);
    const std::size_t frame_bytes = static_cast<std::size_t>(nchannel) * bytes;
    unsigned char* raw = in->raw + static_cast<std::size_t>(first) * frame_bytes;
    if (in->seekable) {
        const off_t at = in->data_start + static_cast<off_t>(in->block_first + first) * static_cast<off_t>(frame_bytes);
        if (!read_all_at(fileno(in->file), raw, static_cast<std::size_t>(count) * frame_bytes, at))
            fatal(kFatalStatus, msg::kIncomplete, in->block_first + first);
    }
    const unsigned char* p = raw;
    if (code == kFormatFloat && bytes == 4) {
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
            channels[c][i] = decode(p, code, bytes);
}

void wave_in_close(WAVE_IN* in)
{
    if (in == nullptr)
        return;
    std::fclose(in->file);
    std::free(in->raw);
    delete in;
}

struct _wave_out {
    int fd;                // the file being written
    bool renamed_at_end;   // fd is a safe_file beside the destination
    std::FILE* anonymous;  // or an unnamed file, copied to a destination that is not a regular file
    int nchannel;
    int nsample;
    int max_frames;
    long long written;     // frames
    float* block;          // max_frames interleaved frames
    const char* filename;
};

WAVE_OUT* wave_out_open(const char* filename, int nchannel, int nsample, int samplerate, int max_frames)
{
    if (nchannel < 1 || nchannel > SOUND_MAX_CHANNELS)
        fatal(kFatalStatus, msg::kBadChannels, nchannel);
    if (!wave_fits(nchannel, nsample, 3))
        fatal(kFatalStatus, msg::kTooLargeToWrite, filename);
    if (max_frames < 1)
        max_frames = 1;
    std::unique_ptr<WAVE_OUT> out(new (std::nothrow) WAVE_OUT{});
    if (!out)
        fatal(kFatalStatus, msg::kRecordAlloc);
    out->block = static_cast<float*>(
        std::malloc(static_cast<std::size_t>(max_frames) * static_cast<std::size_t>(nchannel) * sizeof(float)));
    if (out->block == nullptr)
        fatal(kFatalStatus, msg::kDataAlloc);
    out->nchannel = nchannel;
    out->nsample = nsample;
    out->max_frames = max_frames;
    out->filename = filename;

    struct stat st {};
    const bool exists = stat(filename, &st) == 0;
    const bool special = exists && !S_ISREG(st.st_mode);
    if (special) {
        // A device or a pipe cannot be rewritten in place nor replaced by a
        // rename: the samples wait in an unnamed file and are copied over
        // at the end.
        out->anonymous = std::tmpfile();
        if (out->anonymous == nullptr)
            fatal(kFatalStatus, msg::kOpen, filename);
        out->fd = fileno(out->anonymous);
    } else {
        out->fd = safe_file_open(filename);
        if (out->fd < 0)
            fatal(kFatalStatus, msg::kOpen, filename);
        out->renamed_at_end = true;
    }
    std::array<unsigned char, kWorkBytes> header{};
    wave_header(header.data(), nchannel, samplerate,
                     std::uint64_t(nsample) * static_cast<unsigned>(nchannel) * 4u, 3);
    if (!write_all_at(out->fd, header.data(), 44, 0))
        fatal(kFatalStatus, msg::kWriteHeader, filename);
    return out.release();
}

void wave_out_frames(WAVE_OUT* out, const double* const* channels, int first, int count)
{
    constexpr double kLargest = std::numeric_limits<float>::max();
    const int nchannel = out->nchannel;
    if (count <= 0)
        return;
    const std::size_t bytes = static_cast<std::size_t>(count) * static_cast<std::size_t>(nchannel) * 4;
    if (first < 0 || first + count > out->max_frames || out->written + first + count > out->nsample)
        fatal(kFatalStatus, msg::kWriteData, static_cast<int>(bytes));
    float* const start = out->block + static_cast<std::ptrdiff_t>(first) * nchannel;
    float* p = start;
    for (int i = first; i < first + count; ++i) {
        for (int c = 0; c < nchannel; ++c) {
            const double v = channels[c][i];
            // No reader should ever meet a NaN or an infinity in our files.
            *p++ = static_cast<float>(std::isnan(v) ? 0.0 : std::clamp(v, -kLargest, kLargest));
        }
    }
    const off_t at = 44 + static_cast<off_t>(out->written + first) * nchannel * 4;
    if (!write_all_at(out->fd, start, bytes, at))
        fatal(kFatalStatus, msg::kWriteData, static_cast<int>(bytes));
}

void wave_out_next(WAVE_OUT* out, int count) { out->written += count; }

void wave_out_rewind(WAVE_OUT* out) { out->written = 0; }

void wave_out_scale(WAVE_OUT* out, double factor, int part, int nparts)
{
    const int nchannel = out->nchannel;
    const long long first = out->written * part / nparts;
    const long long end = out->written * (part + 1) / nparts;
    // Each part works in its own share of the block.
    const long long room = std::max(1, out->max_frames / nparts);
    float* area = out->block + static_cast<std::ptrdiff_t>(room) * part * nchannel;
    for (long long done = first; done < end;) {
        const long long step = std::min(room, end - done);
        const std::size_t bytes = static_cast<std::size_t>(step) * static_cast<std::size_t>(nchannel) * 4;
        const off_t at = 44 + static_cast<off_t>(done) * nchannel * 4;
        if (!read_all_at(out->fd, area, bytes, at))
            fatal(kFatalStatus, msg::kWriteData, static_cast<int>(bytes));
        for (long long i = 0; i < step * nchannel; ++i)
            area[i] = static_cast<float>(std::clamp(area[i] * factor, -1.0, 1.0));
        if (!write_all_at(out->fd, area, bytes, at))
            fatal(kFatalStatus, msg::kWriteData, static_cast<int>(bytes));
        done += step;
    }
}

void wave_out_close(WAVE_OUT* out)
{
    const char* filename = out->filename;
    if (out->written != out->nsample)
        fatal(kFatalStatus, msg::kWriteClose, filename);
    const std::array<unsigned char, kTrailingSamples * 4> trailing{};
    const off_t end = 44 + static_cast<off_t>(out->written) * out->nchannel * 4;
    if (!write_all_at(out->fd, trailing.data(), trailing.size(), end))
        fatal(kFatalStatus, msg::kWriteData, static_cast<int>(trailing.size()));
    if (out->renamed_at_end) {
        if (!safe_file_commit(out->fd))
            fatal(kFatalStatus, msg::kWriteClose, filename);
    } else {
        FilePtr dest(std::fopen(filename, "wb"));
        if (!dest)
            fatal(kFatalStatus, msg::kOpen, filename);
        const off_t size = end + static_cast<off_t>(trailing.size());
        const std::size_t room = static_cast<std::size_t>(out->max_frames) * static_cast<std::size_t>(out->nchannel) * 4;
        for (off_t done = 0; done < size;) {
            const std::size_t step = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(room), size - done));
            if (!read_all_at(out->fd, out->block, step, done) || std::fwrite(out->block, 1, step, dest.get()) != step)
                fatal(kFatalStatus, msg::kWriteData, static_cast<int>(step));
            done += static_cast<off_t>(step);
        }
        if (std::fclose(dest.release()) != 0)
            fatal(kFatalStatus, msg::kWriteClose, filename);
        std::fclose(out->anonymous);
    }
    std::free(out->block);
    delete out;
}

// ---------------------------------------------------------------- raw readers

namespace {

template <typename Sample>
SOUND* raw_read_stream(std::FILE* file, const char* filename, int samplerate, int normalize)
{
    constexpr int kind = sizeof(Sample) == 2 ? 0 : 1;
    if (fseeko(file, 0, SEEK_END) != 0)
        fatal(kRawStatus, msg::kRawRead[kind], filename, 0L);
    const off_t size = ftello(file);
    if (size < 0 || fseeko(file, 0, SEEK_SET) != 0)
        fatal(kRawStatus, msg::kRawRead[kind], filename, 0L);
    const off_t count64 = size / static_cast<off_t>(sizeof(Sample));
    if (count64 > INT32_MAX)
        fatal(kRawStatus, msg::kRawTooLarge[kind], filename);
    const int count = static_cast<int>(count64);

    sound_ptr sound(sound_create(1, count, samplerate));
    std::fprintf(stderr, msg::kRawReading[kind], count);

    std::unique_ptr<Sample[], FreeDeleter> work(
        static_cast<Sample*>(std::malloc(static_cast<std::size_t>(count) * sizeof(Sample) + 1)));
    if (!work)
        fatal(kRawStatus, msg::kRawAlloc);
    const std::size_t got = std::fread(work.get(), sizeof(Sample), static_cast<std::size_t>(count), file);
    if (got < static_cast<std::size_t>(count))
        fatal(kRawStatus, msg::kRawRead[kind], filename, static_cast<long>(got));

    double divisor = kind == 0 ? 32768.0 : 1.0;
    if (normalize != 0) {
        double peak = -1000000.0;
        for (int i = 0; i < count; ++i) {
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
    FilePtr file(std::fopen(filename, "rb"));
    if (!file)
        fatal(kRawStatus, msg::kRawOpen[kind], filename);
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
