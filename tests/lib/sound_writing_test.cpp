// SPDX-License-Identifier: GPL-3.0-or-later
// The sound module's WAVE writer: the exact bytes of float and 16-bit PCM
// files, what is clipped and truncated, round trips and the refusals.
#include "audio/sound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "process.h"
#include "sound_checks.h"

using namespace sound_checks;

namespace {

// ---------------------------------------------------------------- writing

TEST_F(HookedSound, FloatFileHasExactHeaderDataAndTrailingBlock)
{
    SOUND* s = sound_create(2, 3, 48000);
    // 1.5 and -2.0 lie outside the range -1 to 1 and exercise the clipping. The others are exact
    // in a float, so the file can be compared without a tolerance.
    const double values[2][3] = {{0.25, -0.5, 1.5}, {-2.0, 0.125, 0.0}};
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 3; ++i)
            s->buffs[c][i] = values[c][i];
    const std::string path = dir.file("f.wav");
    wave_write(s, path.c_str(), 3);
    const Bytes b = read_file_bytes(path);
    // Header, then 2 channels * 3 samples * 4 bytes = 24, then the trailing block.
    ASSERT_EQ(b.size(), 44u + 24u + 1024u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    // The RIFF size counts what follows its own field: 36 remaining header bytes + 24 data bytes =
    // 60. The trailing block is in neither this size nor the data size at offset 40.
    EXPECT_EQ(u32_at(b, 4), 60u);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32_at(b, 16), 16u);
    EXPECT_EQ(u16_at(b, 20), 3u);
    EXPECT_EQ(u16_at(b, 22), 2u);
    EXPECT_EQ(u32_at(b, 24), 48000u);
    // Bytes per second: 48000 frames * 2 channels * 4 bytes. The next field, 8, is the size of one
    // frame.
    EXPECT_EQ(u32_at(b, 28), 384000u);
    EXPECT_EQ(u16_at(b, 32), 8u);
    EXPECT_EQ(u16_at(b, 34), 32u);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(u32_at(b, 40), 24u);
    const float expected[6] = {0.25f, -1.0f, -0.5f, 0.125f, 1.0f, 0.0f};  // frame order, clipped
    for (int k = 0; k < 6; ++k) {
        float f;
        std::memcpy(&f, &b[44 + 4 * k], 4);
        EXPECT_EQ(f, expected[k]) << k;
    }
    // Data ends at 44 + 24 = 68; from there to the end of the file everything is zero.
    for (std::size_t k = 68; k < b.size(); ++k)
        ASSERT_EQ(b[k], 0) << k;
    // The writer clips the caller's record in place.
    EXPECT_EQ(s->buffs[0][2], 1.0);
    EXPECT_EQ(s->buffs[1][0], -1.0);
    sound_delete(s);
}

TEST_F(HookedSound, PcmFileTruncatesTowardZeroAndNeverWritesMinus32768)
{
    const double in[] = {1.5, -0.5, 1.0, -1.0, -7.0, 0.00002, std::numeric_limits<double>::quiet_NaN()};
    // Clipping comes first, then scaling by 32767, then truncation. -0.5 becomes -16383.5 and so
    // -16383, where rounding down would give -16384. -7.0 is clipped to -1 and gives -32767.
    // 0.00002 gives about 0.66 and so 0. NaN is written as 0.
    const int expected[] = {32767, -16383, 32767, -32767, -32767, 0, 0};
    SOUND* s = sound_create(1, 7, 44100);
    for (int i = 0; i < 7; ++i)
        s->buffs[0][i] = in[i];
    const std::string path = dir.file("p.wav");
    wave_write(s, path.c_str(), 1);
    const Bytes b = read_file_bytes(path);
    // 7 samples of 2 bytes make 14. The trailing block is 512 bytes here and 1024 in the float
    // file, which is 256 values of the sample width in both.
    ASSERT_EQ(b.size(), 44u + 14u + 512u);
    EXPECT_EQ(u16_at(b, 20), 1u);
    EXPECT_EQ(u16_at(b, 34), 16u);
    EXPECT_EQ(u32_at(b, 28), 88200u);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(static_cast<std::int16_t>(u16_at(b, 44 + 2 * i)), expected[i]) << i;
    EXPECT_EQ(s->buffs[0][0], 1.0);
    // Read back: 16-bit values come in divided by 32768, so +1.0 is not restored.
    SOUND* r = wave_read(path.c_str());
    EXPECT_EQ(r->buffs[0][0], 32767.0 / 32768.0);
    EXPECT_EQ(r->buffs[0][1], -16383.0 / 32768.0);
    EXPECT_EQ(r->samplerate, 44100);
    sound_delete(r);
    sound_delete(s);
}

TEST_F(HookedSound, NanIsWrittenAsSilenceInFloatFiles)
{
    SOUND* s = sound_create(1, 2, 48000);
    s->buffs[0][0] = std::numeric_limits<double>::quiet_NaN();
    // Infinity is clipped like any other value that is too large; only NaN turns into zero.
    s->buffs[0][1] = std::numeric_limits<double>::infinity();
    const std::string path = dir.file("n.wav");
    wave_write(s, path.c_str(), 3);
    SOUND* r = wave_read(path.c_str());
    EXPECT_EQ(r->buffs[0][0], 0.0);
    EXPECT_EQ(r->buffs[0][1], 1.0);
    sound_delete(r);
    sound_delete(s);
}

TEST_F(HookedSound, RoundTripsInBothFormats)
{
    for (int format : {1, 3}) {
        for (int channels : {0, 1, 3, 8}) {
            const int n = channels == 0 ? 0 : 2500;
            SOUND* s = sound_create(channels, n, 96000);
            // The factor 0.9 keeps every sample inside the range. wave_write clips the record in
            // place, and that record is the reference for the comparison below, so clipped input
            // would hide a difference.
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < n; ++i)
                    s->buffs[c][i] = std::sin(0.01 * i * (c + 1)) * 0.9;
            const std::string path = dir.file("rt.wav");
            if (channels == 0) {
                // A record without channels still makes a valid file, but it
                // cannot be read back: a file without channels is refused.
                wave_write(s, path.c_str(), format);
                // The continue skips the deletes at the end of the loop body, so this branch frees
                // its own record.
                sound_delete(s);
                continue;
            }
            wave_write(s, path.c_str(), format);
            SOUND* r = wave_read(path.c_str());
            ASSERT_EQ(r->nchannel, channels);
            ASSERT_EQ(r->nsample, n);
            EXPECT_EQ(r->samplerate, 96000);
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < n; ++i) {
                    const double x = s->buffs[c][i];
                    // Float files lose only the rounding to single precision. PCM is scaled by
                    // 32767 on writing but divided by 32768 on reading: 0.5 becomes 16383.5, is
                    // stored as 16383 and returns as about 0.49997.
                    const double want = format == 3 ? static_cast<double>(static_cast<float>(x))
                                                    : static_cast<int>(x * 32767.0) / 32768.0;
                    ASSERT_EQ(r->buffs[c][i], want) << format << " " << c << " " << i;
                }
            sound_delete(r);
            sound_delete(s);
        }
    }
}

TEST_F(HookedSound, EmptyRecordReadsBackEmpty)
{
    SOUND* s = sound_create(2, 0, 48000);
    const std::string path = dir.file("e.wav");
    wave_write(s, path.c_str(), 3);
    // No data bytes, yet the trailing block is still written. Reading back zero samples shows that
    // the reader goes by the data size and not by the file's length.
    EXPECT_EQ(read_file_bytes(path).size(), 44u + 1024u);
    SOUND* r = wave_read(path.c_str());
    EXPECT_EQ(r->nchannel, 2);
    EXPECT_EQ(r->nsample, 0);
    sound_delete(r);
    sound_delete(s);
}

TEST_F(HookedSound, WriteRefusals)
{
    SOUND* s = sound_create(1, 1, 48000);
    const std::string path = dir.file("never.wav");
    auto [status, err] = refusal([&] { wave_write(s, path.c_str(), 2); });
    EXPECT_EQ(status, 255);
    EXPECT_EQ(err, "SOUND LIB: Unknown data formt!\n");
    // The format is refused before the file is created, so a bad call leaves nothing behind. The
    // record survives the refusal and serves the next one.
    EXPECT_FALSE(file_exists(path));

    const std::string bad = dir.file("no/such/folder.wav");
    auto [status2, err2] = refusal([&] { wave_write(s, bad.c_str(), 3); });
    EXPECT_EQ(status2, 255);
    EXPECT_EQ(err2, "SOUND LIB: Can not open file ... " + bad + "\n");
    sound_delete(s);
}

TEST(SoundDeath, FullDiskIsAFailureNotASuccess)
{
    if (!file_exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    SOUND* s = sound_create(2, 4000, 48000);
    // /dev/full opens normally but fails every write with "no space left". The statement runs in a
    // child process, so the record still belongs to this process and is deleted below. The pattern
    // is cut short to accept any message that starts this way.
    EXPECT_EXIT(wave_write(s, "/dev/full", 3), ::testing::ExitedWithCode(255), "SOUND LIB: Can not");
    sound_delete(s);
}

}  // namespace
