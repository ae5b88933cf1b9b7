// SPDX-License-Identifier: GPL-3.0-or-later
#include "roomfir.h"
#include "roomfir_s16.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace roomfir {

namespace {

// Where frame `frame` of one channel lies, and how far apart its frames are.
unsigned char* sample_at(const snd_pcm_channel_area_t& area, snd_pcm_uframes_t frame)
{
    return static_cast<unsigned char*>(area.addr) + (area.first + frame * area.step) / 8;
}

template <class Sample>
Sample load(const unsigned char* p)
{
    Sample v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class Sample>
void store(unsigned char* p, Sample v)
{
    std::memcpy(p, &v, sizeof v);
}

// Integer formats scale by 2^(bits - 1) both ways and round to nearest, so
// that a unit filter gives back every sample exactly.
template <class Sample>
constexpr double kFullScale = static_cast<double>(INT64_C(1) << (8 * sizeof(Sample) - 1));

template <class Sample>
float integer_to_float(const unsigned char* p)
{
    return static_cast<float>(load<Sample>(p) / kFullScale<Sample>);
}

template <class Sample>
Sample float_to_integer(float x, long long& clipped)
{
    constexpr double top = kFullScale<Sample>;
    const double scaled = static_cast<double>(x) * top;
    if (scaled >= top - 0.5) {
        ++clipped;
        return static_cast<Sample>(top - 1.0);
    }
    if (scaled <= -top - 0.5) {
        ++clipped;
        return static_cast<Sample>(-top);
    }
    if (!(scaled == scaled))
        return Sample{0};
    // Half away from zero; the conversion truncates. copysign, not a
    // comparison: the sign of music is a coin toss no branch predicts.
    return static_cast<Sample>(scaled + std::copysign(0.5, scaled));
}

float float_sample(const unsigned char* p)
{
    // One NaN would stay in the filter's memory for as long as the filter is
    // long, and spread to every later frame.
    const float v = load<float>(p);
    return std::isfinite(v) ? v : 0.0f;
}

float clamp_float(float x, long long& clipped)
{
    if (!(x >= -1.0f && x <= 1.0f)) {
        // No NaN reaches a card that takes floats: it plays as silence.
        if (x != x)
            return 0.0f;
        ++clipped;
        return x > 0.0f ? 1.0f : -1.0f;
    }
    return x;
}

// Where a stream's two channels lie as nearly every player and card keep
// them: 16-bit frames one after the other, left first. Then the samples
// themselves, or null.
std::int16_t* interleaved_stereo(const snd_pcm_channel_area_t* areas, unsigned int channels,
                                 snd_pcm_uframes_t offset)
{
    if (channels != 2 || areas[1].addr != areas[0].addr || areas[0].step != 32 || areas[1].step != 32 ||
        areas[1].first != areas[0].first + 16 || areas[0].first % 16 != 0)
        return nullptr;
    unsigned char* p = sample_at(areas[0], offset);
    if (reinterpret_cast<std::uintptr_t>(p) % alignof(std::int16_t) != 0)
        return nullptr;
    return reinterpret_cast<std::int16_t*>(p);
}

template <class Read>
void read_channels(const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset, unsigned int channels, int frames,
                   float* const* planar, Read read)
{
    for (unsigned int c = 0; c < channels; ++c) {
        const unsigned char* p = sample_at(areas[c], offset);
        const std::ptrdiff_t step = areas[c].step / 8;
        float* out = planar[c];
        for (int i = 0; i < frames; ++i, p += step)
            out[i] = read(p);
    }
}

template <class Write>
void write_channels(const float* const* planar, unsigned int channels, int frames,
                    const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset, Write write)
{
    for (unsigned int c = 0; c < channels; ++c) {
        unsigned char* p = sample_at(areas[c], offset);
        const std::ptrdiff_t step = areas[c].step / 8;
        const float* in = planar[c];
        for (int i = 0; i < frames; ++i, p += step)
            write(p, in[i]);
    }
}

}  // namespace

void to_float(snd_pcm_format_t format, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
              unsigned int channels, int frames, float* const* planar)
{
    switch (format) {
    case SND_PCM_FORMAT_S16_LE:
        if (const std::int16_t* frames_at = interleaved_stereo(areas, channels, offset))
            floats_from_s16_stereo(frames_at, planar[0], planar[1], frames);
        else
            read_channels(areas, offset, channels, frames, planar, integer_to_float<std::int16_t>);
        break;
    case SND_PCM_FORMAT_S32_LE:
        read_channels(areas, offset, channels, frames, planar, integer_to_float<std::int32_t>);
        break;
    default:
        read_channels(areas, offset, channels, frames, planar, float_sample);
    }
}

long long from_float(snd_pcm_format_t format, const float* const* planar, unsigned int channels, int frames,
                     const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset)
{
    long long clipped = 0;
    switch (format) {
    case SND_PCM_FORMAT_S16_LE:
        if (std::int16_t* frames_at = interleaved_stereo(areas, channels, offset))
            clipped = s16_stereo_from_floats(planar[0], planar[1], frames_at, frames);
        else
            write_channels(planar, channels, frames, areas, offset,
                           [&](unsigned char* p, float x) { store(p, s16_of(x, clipped)); });
        break;
    case SND_PCM_FORMAT_S32_LE:
        write_channels(planar, channels, frames, areas, offset,
                       [&](unsigned char* p, float x) { store(p, float_to_integer<std::int32_t>(x, clipped)); });
        break;
    default:
        write_channels(planar, channels, frames, areas, offset,
                       [&](unsigned char* p, float x) { store(p, clamp_float(x, clipped)); });
    }
    return clipped;
}

}  // namespace roomfir
