// SPDX-License-Identifier: GPL-3.0-or-later
// The sample formats the streaming module takes from a device, and the one
// conversion between values and each of them. No ALSA in it: it can be
// tested and measured on its own.
//
// Two steps, so that each thread does only its share:
//   - encode/decode, on the caller's thread (the ring's put and take): a
//     value (full scale +-1.0) and a "ring word", the device's sample as an
//     integer: the 16-bit or 24-bit or 32-bit integer itself, or the bits of
//     the 32-bit float;
//   - pack/unpack, on the stream thread: ring words of the channels in use
//     and the device's frames, which may have more channels (those are
//     silent on playback and dropped on capture) and hold the format's bytes.
//
// Scaling (x a value, s a device sample):
//   S16_LE            x -> trunc(x * 32767), clipped to +-32767; s -> s / 32768
//                     (the 16-bit convention of the whole suite, sample16.h)
//   S24_3LE, S24_LE   x -> round(x * 2^23), clipped to -2^23 .. 2^23 - 1;
//                     s -> s / 2^23
//   S32_LE            x -> round(x * 2^31), clipped to -2^31 .. 2^31 - 1;
//                     s -> s / 2^31
//   FLOAT_LE          x -> x clipped to +-1.0 as the nearest float; s -> s
//                     clipped to +-1.0
// Rounding is to nearest, ties to even. NaN becomes 0 everywhere. For the
// wide formats the two directions are inverses: every device sample
// captured and played back comes out as it went in, and a value that is a
// whole number of steps (k / 2^23 for 24 bits) reaches the device exactly.
// Full scale +1.0 is one step short of 2^23 or 2^31, which a two's
// complement sample cannot hold; -1.0 is exact.
#ifndef ROOMTOOLS_SNDPCM_FORMAT_H
#define ROOMTOOLS_SNDPCM_FORMAT_H

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "audio/sample16.h"

// In the order of preference: the widest first.
enum class pcm_layout { s32_le, s24_3le, s24_le, float_le, s16_le };

inline constexpr pcm_layout kPcmLayouts[] = {pcm_layout::s32_le, pcm_layout::s24_3le, pcm_layout::s24_le,
                                             pcm_layout::float_le, pcm_layout::s16_le};

// The name ALSA gives the format.
inline const char* pcm_layout_name(pcm_layout f)
{
    switch (f) {
    case pcm_layout::s32_le: return "S32_LE";
    case pcm_layout::s24_3le: return "S24_3LE";
    case pcm_layout::s24_le: return "S24_LE";
    case pcm_layout::float_le: return "FLOAT_LE";
    case pcm_layout::s16_le: break;
    }
    return "S16_LE";
}

// Bytes of one sample in the device's frames.
inline int pcm_layout_bytes(pcm_layout f)
{
    switch (f) {
    case pcm_layout::s16_le: return 2;
    case pcm_layout::s24_3le: return 3;
    default: return 4;
    }
}

namespace pcm_format_detail {

inline std::int32_t round_clipped(double x, double steps)
{
    if (std::isnan(x))
        return 0;
    const double s = std::nearbyint(x * steps);
    if (s >= steps)
        return static_cast<std::int32_t>(steps - 1.0);
    if (s < -steps)
        return static_cast<std::int32_t>(-steps);
    return static_cast<std::int32_t>(s);
}

constexpr double kSteps24 = 8388608.0;     // 2^23
constexpr double kSteps32 = 2147483648.0;  // 2^31

}  // namespace pcm_format_detail

inline std::int32_t pcm_encode(double x, pcm_layout f)
{
    using namespace pcm_format_detail;
    switch (f) {
    case pcm_layout::s16_le: return sample16_from_value(x);
    case pcm_layout::s24_3le:
    case pcm_layout::s24_le: return round_clipped(x, kSteps24);
    case pcm_layout::s32_le: return round_clipped(x, kSteps32);
    case pcm_layout::float_le: break;
    }
    const float v = std::isnan(x) ? 0.0f : static_cast<float>(x > 1.0 ? 1.0 : x < -1.0 ? -1.0 : x);
    return std::bit_cast<std::int32_t>(v);
}

inline double pcm_decode(std::int32_t w, pcm_layout f)
{
    using namespace pcm_format_detail;
    switch (f) {
    case pcm_layout::s16_le: return sample16_to_value(static_cast<std::int16_t>(w));
    case pcm_layout::s24_3le:
    case pcm_layout::s24_le: return w / kSteps24;
    case pcm_layout::s32_le: return w / kSteps32;
    case pcm_layout::float_le: break;
    }
    const double v = std::bit_cast<float>(w);
    return std::isnan(v) ? 0.0 : v > 1.0 ? 1.0 : v < -1.0 ? -1.0 : v;
}

namespace pcm_format_detail {

template <int Bytes>
inline void put_le(std::int32_t w, unsigned char* out)
{
    const auto u = static_cast<std::uint32_t>(w);
    out[0] = static_cast<unsigned char>(u);
    out[1] = static_cast<unsigned char>(u >> 8);
    if constexpr (Bytes > 2)
        out[2] = static_cast<unsigned char>(u >> 16);
    if constexpr (Bytes > 3)
        out[3] = static_cast<unsigned char>(u >> 24);
}

// The sample's bytes as an integer, sign-extended from its top significant
// byte; an S24_LE sample's top byte is not looked at.
template <int Bytes, int Significant>
inline std::int32_t get_le(const unsigned char* in)
{
    std::uint32_t u = in[0] | static_cast<std::uint32_t>(in[1]) << 8;
    if constexpr (Significant > 2)
        u |= static_cast<std::uint32_t>(in[2]) << 16;
    if constexpr (Significant > 3)
        u |= static_cast<std::uint32_t>(in[3]) << 24;
    constexpr int shift = 32 - 8 * Significant;
    return static_cast<std::int32_t>(u << shift) >> shift;
}

template <int Bytes>
inline void pack(const std::int32_t* words, int frames, int n, unsigned char* out, int device_channels)
{
    const int pad = (device_channels - n) * Bytes;
    for (int i = 0; i < frames; ++i) {
        for (int j = 0; j < n; ++j, out += Bytes)
            put_le<Bytes>(*words++, out);
        if (pad > 0) {
            std::memset(out, 0, static_cast<std::size_t>(pad));
            out += pad;
        }
    }
}

template <int Bytes, int Significant>
inline void unpack(const unsigned char* in, int frames, int device_channels, std::int32_t* words, int n)
{
    const int skip = (device_channels - n) * Bytes;
    for (int i = 0; i < frames; ++i) {
        for (int j = 0; j < n; ++j, in += Bytes)
            *words++ = get_le<Bytes, Significant>(in);
        in += skip;
    }
}

}  // namespace pcm_format_detail

// frames frames of n ring words into device frames of device_channels (>= n)
// samples; channels n .. device_channels - 1 are silence. out holds
// frames * device_channels * pcm_layout_bytes(f) bytes.
inline void pcm_pack(const std::int32_t* words, int frames, int n, unsigned char* out, int device_channels, pcm_layout f)
{
    using namespace pcm_format_detail;
    switch (f) {
    case pcm_layout::s16_le: pack<2>(words, frames, n, out, device_channels); break;
    case pcm_layout::s24_3le: pack<3>(words, frames, n, out, device_channels); break;
    default: pack<4>(words, frames, n, out, device_channels); break;
    }
}

// The reverse: the first n channels of frames device frames into ring words.
inline void pcm_unpack(const unsigned char* in, int frames, int device_channels, std::int32_t* words, int n, pcm_layout f)
{
    using namespace pcm_format_detail;
    switch (f) {
    case pcm_layout::s16_le: unpack<2, 2>(in, frames, device_channels, words, n); break;
    case pcm_layout::s24_3le: unpack<3, 3>(in, frames, device_channels, words, n); break;
    case pcm_layout::s24_le: unpack<4, 3>(in, frames, device_channels, words, n); break;
    default: unpack<4, 4>(in, frames, device_channels, words, n); break;
    }
}

#endif
