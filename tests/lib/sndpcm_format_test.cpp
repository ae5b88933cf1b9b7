// SPDX-License-Identifier: GPL-3.0-or-later
// The streaming module's conversion between values and every device format,
// against figures worked out by hand, and the device frames it lays out.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "device/sndpcm_format.h"
#include "device/sndpcm_ring.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SndpcmFormat, ValuesBecomeDeviceSamplesAtEachFormatsResolution)
{
    struct Case {
        pcm_layout format;
        double value;
        std::int32_t sample;
    };
    const Case cases[] = {
        // 16 bits: the suite's convention, truncation toward zero.
        {pcm_layout::s16_le, 1.0, 32767},
        {pcm_layout::s16_le, -1.0, -32767},
        {pcm_layout::s16_le, 0.5, 16383},
        {pcm_layout::s16_le, -0.5, -16383},
        {pcm_layout::s16_le, kNaN, 0},
        // 24 bits: nearest step of 2^-23, clipped to the two's complement range.
        {pcm_layout::s24_3le, 1.0, 8388607},
        {pcm_layout::s24_3le, 1.5, 8388607},
        {pcm_layout::s24_3le, -1.0, -8388608},
        {pcm_layout::s24_3le, -3.0, -8388608},
        {pcm_layout::s24_3le, 0.5, 4194304},
        {pcm_layout::s24_le, -0.5, -4194304},
        {pcm_layout::s24_le, 3.4 / 8388608.0, 3},
        {pcm_layout::s24_le, -3.6 / 8388608.0, -4},
        {pcm_layout::s24_le, 2.5 / 8388608.0, 2},  // ties to even
        {pcm_layout::s24_le, kNaN, 0},
        // 32 bits.
        {pcm_layout::s32_le, 1.0, 2147483647},
        {pcm_layout::s32_le, 7.0, 2147483647},
        {pcm_layout::s32_le, -1.0, -2147483647 - 1},
        {pcm_layout::s32_le, -1.0001, -2147483647 - 1},
        {pcm_layout::s32_le, 0.25, 536870912},
        {pcm_layout::s32_le, 100.0 / 2147483648.0, 100},
        {pcm_layout::s32_le, kNaN, 0},
        // Float: the value, clipped.
        {pcm_layout::float_le, 0.25, std::bit_cast<std::int32_t>(0.25f)},
        {pcm_layout::float_le, 2.0, std::bit_cast<std::int32_t>(1.0f)},
        {pcm_layout::float_le, -2.0, std::bit_cast<std::int32_t>(-1.0f)},
        {pcm_layout::float_le, kNaN, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pcm_encode(c.value, c.format), c.sample) << pcm_layout_name(c.format) << " " << c.value;
}

TEST(SndpcmFormat, WideSamplesComeBackExactlyAndSixteenBitsStayAsTheyWere)
{
    // Capture: s / 32768 at 16 bits; s / 2^23 and s / 2^31 wide.
    EXPECT_EQ(pcm_decode(-32768, pcm_layout::s16_le), -1.0);
    EXPECT_EQ(pcm_decode(16384, pcm_layout::s16_le), 0.5);
    EXPECT_EQ(pcm_decode(8388607, pcm_layout::s24_3le), 8388607.0 / 8388608.0);
    EXPECT_EQ(pcm_decode(-2147483647 - 1, pcm_layout::s32_le), -1.0);
    EXPECT_EQ(pcm_decode(std::bit_cast<std::int32_t>(std::numeric_limits<float>::quiet_NaN()), pcm_layout::float_le), 0.0);
    EXPECT_EQ(pcm_decode(std::bit_cast<std::int32_t>(3.0f), pcm_layout::float_le), 1.0);
    // A wide sample captured and played back is the same sample; a 16-bit
    // one comes back one step nearer zero, as it always has.
    for (std::int32_t s : {-8388608, -4194305, -1, 0, 1, 77777, 8388607})
        for (pcm_layout f : {pcm_layout::s24_3le, pcm_layout::s24_le})
            EXPECT_EQ(pcm_encode(pcm_decode(s, f), f), s) << pcm_layout_name(f) << " " << s;
    for (std::int32_t s : {-2147483647 - 1, -65536, -1, 0, 1, 123456789, 2147483647})
        EXPECT_EQ(pcm_encode(pcm_decode(s, pcm_layout::s32_le), pcm_layout::s32_le), s) << s;
    for (float v : {-1.0f, -0.3f, 0.0f, 1e-30f, 0.7f, 1.0f}) {
        const auto s = std::bit_cast<std::int32_t>(v);
        EXPECT_EQ(pcm_encode(pcm_decode(s, pcm_layout::float_le), pcm_layout::float_le), s) << v;
    }
    EXPECT_EQ(pcm_encode(pcm_decode(1000, pcm_layout::s16_le), pcm_layout::s16_le), 999);
}

// The device's frames: little-endian bytes of each format, the channels in
// use first, silence after them; capture drops the unused channels and
// does not look at an S24_LE sample's top byte.
TEST(SndpcmFormat, DeviceFramesHoldTheChannelsInUseAndSilenceAfterThem)
{
    const std::int32_t words[] = {-2, 0x123456, 3, -0x123456};  // two frames of two channels
    struct Case {
        pcm_layout format;
        std::vector<unsigned char> bytes;  // the two frames, three device channels each
    };
    const Case cases[] = {
        {pcm_layout::s16_le, {0xFE, 0xFF, 0x56, 0x34, 0, 0, 0x03, 0x00, 0xAA, 0xCB, 0, 0}},
        {pcm_layout::s24_3le, {0xFE, 0xFF, 0xFF, 0x56, 0x34, 0x12, 0, 0, 0, 0x03, 0, 0, 0xAA, 0xCB, 0xED, 0, 0, 0}},
        {pcm_layout::s24_le, {0xFE, 0xFF, 0xFF, 0xFF, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0,
                              0x03, 0, 0, 0, 0xAA, 0xCB, 0xED, 0xFF, 0, 0, 0, 0}},
        {pcm_layout::s32_le, {0xFE, 0xFF, 0xFF, 0xFF, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0,
                              0x03, 0, 0, 0, 0xAA, 0xCB, 0xED, 0xFF, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> out(c.bytes.size(), 0x5A);
        pcm_pack(words, 2, 2, out.data(), 3, c.format);
        EXPECT_EQ(out, c.bytes) << pcm_layout_name(c.format);
        // 16 bits keep only the low half of a word: a 16-bit ring holds 16-bit values.
        if (c.format == pcm_layout::s16_le)
            continue;
        std::vector<unsigned char> in = c.bytes;
        if (c.format == pcm_layout::s24_le)
            in[3] = 0x00;  // an S24_LE sample's top byte is not part of it
        std::int32_t back[4] = {};
        pcm_unpack(in.data(), 2, 3, back, 2, c.format);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(back[k], words[k]) << pcm_layout_name(c.format) << " sample " << k;
    }
    const std::int32_t shorts[] = {-2, 0x3456, 3, -0x3456};
    std::vector<unsigned char> out(12);
    pcm_pack(shorts, 2, 2, out.data(), 3, pcm_layout::s16_le);
    std::int32_t back[4] = {};
    pcm_unpack(out.data(), 2, 3, back, 2, pcm_layout::s16_le);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(back[k], shorts[k]) << "S16_LE sample " << k;
}

// The ring converts once, with the rule of its format, and keeps the
// device's samples in its words.
TEST(SndpcmFormat, RingQueuesTheDevicesSamplesOfItsFormat)
{
    for (pcm_layout f : kPcmLayouts) {
        pcm_ring ring;
        ring.reset(2, f);
        sound_ptr s(sound_create(2, 3, 48000));
        const double values[3][2] = {{0.5, -1.0}, {kNaN, 3.0}, {1e-3, -0.25}};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 2; ++j)
                s->buffs[j][i] = values[i][j];
        ring.put_frames(s.get(), 0, 3);
        const pcm_ring::span b = ring.next_block(512);
        ASSERT_EQ(b.frames, 3);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 2; ++j)
                EXPECT_EQ(b.at[i * 2 + j], pcm_encode(values[i][j], f)) << pcm_layout_name(f);
        ring.release(3);
        const pcm_ring::span room = ring.reserve(512);
        for (int k = 0; k < room.frames * 2; ++k)
            room.at[k] = b.at[k % 6];
        ring.commit(3);
        sound_ptr got(sound_create(2, 3, 48000));
        int available = 0;
        ASSERT_TRUE(ring.take_frames(got.get(), 0, 3, &available));
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 2; ++j)
                EXPECT_EQ(got->buffs[j][i], pcm_decode(pcm_encode(values[i][j], f), f)) << pcm_layout_name(f);
    }
}

}  // namespace
