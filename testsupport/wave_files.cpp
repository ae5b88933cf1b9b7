// SPDX-License-Identifier: GPL-3.0-or-later
#include "wave_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "process.h"

SoundPtr make_sound(const Channels& channels, int rate)
{
    const int n = channels.empty() ? 0 : static_cast<int>(channels[0].size());
    SoundPtr s(sound_create(static_cast<int>(channels.size()), n, rate));
    for (std::size_t c = 0; c < channels.size(); ++c)
        std::copy(channels[c].begin(), channels[c].begin() + n, s->buffs[c]);
    return s;
}

void write_wave(const std::string& path, const Channels& channels, int rate, int format)
{
    const SoundPtr s = make_sound(channels, rate);
    wave_write(s.get(), path.c_str(), format);
}

SoundPtr read_wave(const std::string& path) { return SoundPtr(wave_read(path.c_str())); }

Channels read_wave_channels(const std::string& path)
{
    const SoundPtr s = read_wave(path);
    Channels channels;
    for (int c = 0; c < s->nchannel; ++c)
        channels.emplace_back(s->buffs[c], s->buffs[c] + s->nsample);
    return channels;
}

double peak_of(const SOUND* s)
{
    double peak = 0.0;
    for (int c = 0; c < s->nchannel; ++c)
        for (int j = 0; j < s->nsample; ++j)
            peak = std::max(peak, std::fabs(s->buffs[c][j]));
    return peak;
}

void patch_float_sample(const std::string& path, std::size_t index, float value)
{
    std::vector<std::uint8_t> bytes = read_file_bytes(path);
    const char tag[] = "data";
    const auto data_at = std::search(bytes.begin(), bytes.end(), tag, tag + 4);
    ASSERT_NE(data_at, bytes.end()) << path << " has no data chunk";
    const std::size_t at = static_cast<std::size_t>(data_at - bytes.begin()) + 8 + 4 * index;
    ASSERT_LE(at + 4, bytes.size()) << path;
    std::memcpy(&bytes[at], &value, 4);
    write_file_bytes(path, bytes);
}

void expect_float_wave(const std::string& path)
{
    const std::vector<std::uint8_t> bytes = read_file_bytes(path);
    ASSERT_GT(bytes.size(), 44u) << path;
    EXPECT_EQ(bytes[20] | (bytes[21] << 8), 3) << "format code";
    EXPECT_EQ(bytes[34] | (bytes[35] << 8), 32) << "bits per sample";
}
