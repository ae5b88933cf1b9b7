// SPDX-License-Identifier: GPL-3.0-or-later
// The RIFF/WAVE layout as the sound module's reader and writers share it:
// little-endian fields, the fmt chunk, the checks of a header, and sample
// decoding. Not for callers (they use sound.h).
#ifndef ROOMTOOLS_WAVE_FORMAT_H
#define ROOMTOOLS_WAVE_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "audio/sample16.h"

constexpr std::size_t kWaveWorkBytes = 1024;   // header and chunk work area
constexpr std::size_t kWaveWorkSamples = 1024;  // samples per read
constexpr std::size_t kWaveTrailingSamples = 256;  // zeros after the data chunk
// The largest data chunk whose RIFF size (data + 36) still fits 31 bits.
constexpr std::uint64_t kWaveLargestData = std::uint64_t{INT32_MAX} - 36;

enum : unsigned { kWaveFormatPcm = 1, kWaveFormatFloat = 3, kWaveFormatExtensible = 0xFFFE };

inline void wave_put16(unsigned char* p, unsigned v)
{
    p[0] = static_cast<unsigned char>(v & 0xff);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xff);
}

inline void wave_put32(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xff);
}

inline unsigned wave_get16(const unsigned char* p) { return p[0] | (p[1] << 8); }

inline std::uint32_t wave_get32(const unsigned char* p)
{
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

struct WaveFormat {
    bool seen = false;
    unsigned code = 0;  // 1 or 3 once EXTENSIBLE is resolved
    unsigned channels = 0;
    std::uint32_t rate = 0;
    unsigned bits = 0;
};

// What a checked WAVE header says about the samples that follow it.
struct WaveLayout {
    WaveFormat fmt;
    unsigned bytes = 0;  // per sample
    int nsample = 0;     // frames, as the data chunk claims them
    // Whether the claim was held against the file's size (a regular file);
    // from a pipe it is only a claim until the samples have come.
    bool sized = false;
};

// The sampling rates a WAVE file may state: every real recording lies
// within them (768 kHz is the highest rate converters are sold for).
constexpr std::uint32_t kWaveLowestRate = 1;
constexpr std::uint32_t kWaveHighestRate = 768000;

// Reads a header up to the first sample and checks it: chunk structure,
// format code, channels (1 .. 8), bits, sampling rate (kWaveLowestRate ..
// kWaveHighestRate Hz) and a data size the file can hold (for a regular
// file, at most what is left of it). Every refusal is fatal (status 255).
WaveLayout wave_read_layout(std::FILE* file, const char* filename);

// One sample of format code (1 or 3) stored in `bytes` bytes at p: integers
// scaled by 2^-(bits-1), floats as they are. Inline: the readers call it for
// every sample.
inline double wave_decode(const unsigned char* p, unsigned code, unsigned bytes)
{
    if (code == kWaveFormatFloat) {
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
    case 2: return sample16_to_value(static_cast<std::int16_t>(wave_get16(p)));
    case 3: {
        const std::int32_t v = static_cast<std::int32_t>((std::uint32_t{p[0]} << 8) | (std::uint32_t{p[1]} << 16) |
                                                         (std::uint32_t{p[2]} << 24)) >> 8;
        return v / 8388608.0;
    }
    default: return static_cast<std::int32_t>(wave_get32(p)) / 2147483648.0;
    }
}

// wave_out_open for format 1 (16-bit PCM, clipped to full scale) or 3, and
// from 0 channels up: the writer behind wave_write. wave_out_scale leaves a
// 16-bit file as it is.
struct _wave_out;
_wave_out* wave_out_open_format(const char* filename, int nchannel, int nsample, int samplerate, int max_frames,
                                int format);

#endif
