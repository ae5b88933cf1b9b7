// SPDX-License-Identifier: GPL-3.0-or-later
#include "wave_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "process.h"

// Converts between plain channel vectors and the sound module's records and files, and reads or
// edits the bytes of WAVE files directly. write_wave and read_wave_channels go through a record,
// whereas write_double_wave builds the header and samples itself. The last two functions work on a
// file that already exists and report problems as test failures.
SoundPtr make_sound(const Channels& channels, int rate)
{
    const int n = channels.empty() ? 0 : static_cast<int>(channels[0].size());
    SoundPtr s(sound_create(static_cast<int>(channels.size()), n, rate));
    // The length n comes from the first channel, so every other channel must hold at least that
    // many samples.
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
    // The samples are copied out because the record is released when s goes out of scope.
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

void write_double_wave(const std::string& path, const Channels& channels, int rate)
{
    const std::size_t nchannel = channels.size();
    const std::size_t n = channels.empty() ? 0 : channels[0].size();
    // The size field has 32 bits, so the samples must stay below 4 GiB; one second of stereo at
    // 48000 Hz takes 768000 bytes.
    const auto data_size = static_cast<std::uint32_t>(nchannel * n * 8);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(44 + data_size);
    // Writes the low byte first, as RIFF requires: put(16, 4) appends 16, 0, 0, 0.
    auto put = [&](std::uint64_t v, int count) {
        for (int i = 0; i < count; ++i)
            bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto tag = [&](const char* id) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<std::uint8_t>(id[i]));
    };
    tag("RIFF");
    // The RIFF size leaves out its own tag and size field, 8 of the 44 header bytes.
    put(36 + data_size, 4);
    tag("WAVE");
    tag("fmt ");
    put(16, 4);
    put(3, 2);
    put(nchannel, 2);
    put(static_cast<std::uint32_t>(rate), 4);
    put(static_cast<std::uint32_t>(rate) * nchannel * 8, 4);
    put(nchannel * 8, 2);
    put(64, 2);
    tag("data");
    put(data_size, 4);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t c = 0; c < nchannel; ++c) {
            std::uint64_t v = 0;
            // Copying the bit pattern avoids any conversion, so NaN and infinities reach the file
            // unchanged.
            std::memcpy(&v, &channels[c][i], 8);
            put(v, 8);
        }
    write_file_bytes(path, bytes);
}

void patch_float_sample(const std::string& path, std::size_t index, float value)
{
    std::vector<std::uint8_t> bytes = read_file_bytes(path);
    const char tag[] = "data";
    // The range ends at tag + 4 to leave out the string's terminating zero.
    const auto data_at = std::search(bytes.begin(), bytes.end(), tag, tag + 4);
    ASSERT_NE(data_at, bytes.end()) << path << " has no data chunk";
    // The 8 skips the chunk's tag and size. With the tag at byte 36, index 3 lands on byte 56.
    const std::size_t at = static_cast<std::size_t>(data_at - bytes.begin()) + 8 + 4 * index;
    // A failed assertion returns here, before the file is rewritten.
    ASSERT_LE(at + 4, bytes.size()) << path;
    std::memcpy(&bytes[at], &value, 4);
    write_file_bytes(path, bytes);
}

void expect_float_wave(const std::string& path)
{
    const std::vector<std::uint8_t> bytes = read_file_bytes(path);
    ASSERT_GT(bytes.size(), 44u) << path;
    // The fixed offsets hold when the "fmt " chunk directly follows the 12-byte RIFF header.
    EXPECT_EQ(bytes[20] | (bytes[21] << 8), 3) << "format code";
    EXPECT_EQ(bytes[34] | (bytes[35] << 8), 32) << "bits per sample";
}
