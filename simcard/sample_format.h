// SPDX-License-Identifier: GPL-3.0-or-later
// The sample formats the simulated card offers, and its one internal word.
//
// Inside the card every sample is a "word": a signed 32-bit integer with
// full scale at 2^31, the format's significant bits at the top and zeros
// below them. A word w stands for the value w / 2^31, exactly in double and
// in float (at most 24 significant bits), so the tap holds what was played
// exactly at the format's resolution.
//
//   S16_LE   16 bits in 2 bytes; word = s << 16
//   S32_LE   24 significant bits in 4 bytes, as on most USB interfaces: a
//            played sample's low 8 bits are dropped (a 24-bit converter does
//            not hear them), a captured one has them zero
//   S24_3LE  24 bits in 3 bytes, little-endian; word = s << 8
//   U8       8 bits, offset binary: a card of a format programs may refuse
#ifndef ROOMTOOLS_SIMCARD_SAMPLE_FORMAT_H
#define ROOMTOOLS_SIMCARD_SAMPLE_FORMAT_H

#include <alsa/asoundlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace simcard {

struct SampleFormat {
    snd_pcm_format_t id = SND_PCM_FORMAT_S16_LE;
    unsigned int bytes = 2; // per sample in the program's buffer
    int bits = 16;          // significant bits: the converters' resolution
};

// The format named as ALSA names it; false for any other name.
inline bool sample_format_named(const std::string& name, SampleFormat& format)
{
    if (name == "S16_LE")
        format = {SND_PCM_FORMAT_S16_LE, 2, 16};
    else if (name == "S32_LE")
        format = {SND_PCM_FORMAT_S32_LE, 4, 24};
    else if (name == "S24_3LE")
        format = {SND_PCM_FORMAT_S24_3LE, 3, 24};
    else if (name == "U8")
        format = {SND_PCM_FORMAT_U8, 1, 8};
    else
        return false;
    return true;
}

// The word of a sample as the program's buffer holds it.
inline std::int32_t word_from_sample(const void* sample, const SampleFormat& f)
{
    const auto* b = static_cast<const unsigned char*>(sample);
    switch (f.bytes) {
    case 1:
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0] ^ 0x80u) << 24);
    case 2: {
        std::int16_t s = 0;
        std::memcpy(&s, b, 2);
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(s)) << 16);
    }
    case 3:
        return static_cast<std::int32_t>((static_cast<std::uint32_t>(b[0]) << 8) | (static_cast<std::uint32_t>(b[1]) << 16) |
                                         (static_cast<std::uint32_t>(b[2]) << 24));
    default: {
        std::int32_t s = 0;
        std::memcpy(&s, b, 4);
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(s) & 0xFFFFFF00u);
    }
    }
}

// The sample of a word, into the program's buffer.
inline void sample_from_word(std::int32_t word, void* sample, const SampleFormat& f)
{
    auto* b = static_cast<unsigned char*>(sample);
    const auto u = static_cast<std::uint32_t>(word);
    switch (f.bytes) {
    case 1:
        b[0] = static_cast<unsigned char>((u >> 24) ^ 0x80u);
        break;
    case 2: {
        const auto s = static_cast<std::int16_t>(u >> 16);
        std::memcpy(b, &s, 2);
        break;
    }
    case 3:
        b[0] = static_cast<unsigned char>(u >> 8);
        b[1] = static_cast<unsigned char>(u >> 16);
        b[2] = static_cast<unsigned char>(u >> 24);
        break;
    default:
        std::memcpy(b, &word, 4);
        break;
    }
}

// The value of a word, full scale 1.0.
inline double word_value(std::int32_t word) { return word / 2147483648.0; }

// The step of `bits` resolution nearest to a full-scale value, clipped as a
// converter clips, as a word; NaN, which no program may receive, becomes 0.
// At 16 bits this is the 16-bit converter of the acoustic path, shifted.
inline std::int32_t converter_word(double value, int bits)
{
    const double steps = std::ldexp(1.0, bits - 1);
    const double scaled = std::nearbyint(value * steps);
    double clipped = scaled;
    if (!(scaled < steps - 1.0))
        clipped = scaled == scaled ? steps - 1.0 : 0.0;
    else if (scaled < -steps)
        clipped = -steps;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(clipped)) << (32 - bits));
}

}  // namespace simcard

#endif
