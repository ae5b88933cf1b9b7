// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/sound.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "base/fail.h"
#include "audio/internal/sound_stream.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A refusal seen through the fatal hook instead of the end of the process.
struct Refusal {
    int status;
};
void throw_refusal(int status) { throw Refusal{status}; }

class HookedSound : public ::testing::Test {
protected:
    void SetUp() override { fail_set_hook(throw_refusal); }
    void TearDown() override { fail_set_hook(nullptr); }

    // Runs f, which must be refused; returns the status and what was printed.
    template <typename F>
    std::pair<int, std::string> refusal(F f)
    {
        ::testing::internal::CaptureStderr();
        int status = -1;
        try {
            f();
        } catch (const Refusal& r) {
            status = r.status;
        }
        return {status, ::testing::internal::GetCapturedStderr()};
    }
    TempDir dir;
};

void le16(Bytes& b, unsigned v)
{
    b.push_back(static_cast<std::uint8_t>(v & 0xff));
    b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
}
void le32(Bytes& b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
}
void tag(Bytes& b, const char* id) { b.insert(b.end(), id, id + 4); }

Bytes chunk(const char* id, const Bytes& body, std::uint32_t stated)
{
    Bytes b;
    tag(b, id);
    le32(b, stated);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
Bytes chunk(const char* id, const Bytes& body)
{
    Bytes b = chunk(id, body, static_cast<std::uint32_t>(body.size()));
    if (body.size() % 2 != 0)
        b.push_back(0);
    return b;
}

Bytes fmt_body(unsigned code, unsigned channels, std::uint32_t rate, unsigned bits)
{
    Bytes b;
    le16(b, code);
    le16(b, channels);
    le32(b, rate);
    le32(b, rate * channels * bits / 8);
    le16(b, channels * bits / 8);
    le16(b, bits);
    return b;
}

Bytes extensible_body(unsigned subformat, unsigned channels, std::uint32_t rate, unsigned bits)
{
    Bytes b = fmt_body(0xFFFE, channels, rate, bits);
    le16(b, 22);
    le16(b, bits);
    le32(b, 0);
    le16(b, subformat);
    const std::uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    b.insert(b.end(), tail, tail + 14);
    return b;
}

Bytes riff(const std::vector<Bytes>& chunks)
{
    Bytes body;
    tag(body, "WAVE");
    for (const auto& c : chunks)
        body.insert(body.end(), c.begin(), c.end());
    Bytes b;
    tag(b, "RIFF");
    le32(b, static_cast<std::uint32_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes pcm16(const std::vector<int>& values)
{
    Bytes b;
    for (int v : values)
        le16(b, static_cast<unsigned>(v) & 0xffff);
    return b;
}

std::uint32_t u32_at(const Bytes& b, std::size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
unsigned u16_at(const Bytes& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }

// ---------------------------------------------------------------- records

TEST(SoundRecord, CreateGivesZeroedAlignedChannelsAndNullsTheRest)
{
    SOUND* s = sound_create(3, 5, 48000);
    EXPECT_STREQ(s->ID, "SOUND");
    EXPECT_EQ(s->nchannel, 3);
    EXPECT_EQ(s->nsample, 5);
    EXPECT_EQ(s->samplerate, 48000);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s->buffs[c]) % 32, 0u);
        EXPECT_GE(reinterpret_cast<char*>(s->buffs[c]), reinterpret_cast<char*>(s->bbuffs[c]));
        EXPECT_LT(reinterpret_cast<char*>(s->buffs[c]) - reinterpret_cast<char*>(s->bbuffs[c]), 32);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(s->buffs[c][i], 0.0);
    }
    for (int c = 3; c < 8; ++c) {
        EXPECT_EQ(s->buffs[c], nullptr);
        EXPECT_EQ(s->bbuffs[c], nullptr);
    }
    sound_delete(s);
}

TEST(SoundRecord, EmptyShapesAreValid)
{
    SOUND* no_samples = sound_create(2, 0, 48000);
    EXPECT_NE(no_samples->buffs[0], nullptr);
    EXPECT_NE(no_samples->buffs[1], nullptr);
    sound_delete(no_samples);

    SOUND* no_channels = sound_create(0, 100, 48000);
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(no_channels->bbuffs[c], nullptr);
    EXPECT_TRUE(std::isnan(sound_power(no_channels)));
    EXPECT_TRUE(std::isnan(sound_power2(no_channels)));
    sound_normalize(no_channels);
    sound_delete(no_channels);
    sound_delete(nullptr);
}

// Bytes the C library's heap holds for the program, mapped blocks included.
std::size_t heap_in_use()
{
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

TEST(SoundRecord, DeleteFreesEveryBlockWhateverNchannelSays)
{
    // Channels of 2 MiB each, so that every block shows in the heap's count.
    constexpr int kSamples = 1 << 18;
    // Once before, so that whatever the first call sets up for good is set up.
    sound_delete(sound_create(3, kSamples, 48000));
    const std::size_t before = heap_in_use();
    SOUND* s = sound_create(3, kSamples, 48000);
    const std::size_t held = heap_in_use();
    s->nchannel = 1;
    sound_delete(s);
    const std::size_t after = heap_in_use();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' allocator keeps its own count, which the C library's
    // does not see; LeakSanitizer catches a block left behind instead.
    (void)held;
    (void)after;
    (void)before;
#else
    EXPECT_GE(held - before, 3u * kSamples * sizeof(double));
    EXPECT_EQ(after, before) << "bytes still held after sound_delete";
#endif
}

TEST(SoundRecord, PowerPower2AndNormalize)
{
    SOUND* s = sound_create(2, 2, 48000);
    s->buffs[0][0] = 1;
    s->buffs[0][1] = -1;
    s->buffs[1][0] = 2;
    s->buffs[1][1] = 0;
    EXPECT_DOUBLE_EQ(sound_power(s), 3.0);
    EXPECT_DOUBLE_EQ(sound_power2(s), 1.0);
    sound_normalize(s);
    EXPECT_DOUBLE_EQ(s->buffs[0][0], 1.0 / std::sqrt(3.0));
    EXPECT_DOUBLE_EQ(s->buffs[1][0], 2.0 / std::sqrt(3.0));
    EXPECT_NEAR(sound_power(s) * 2, 2.0, 1e-12);
    sound_delete(s);
}

TEST(SoundRecord, NormalizeLeavesSilenceAlone)
{
    SOUND* s = sound_create(2, 4, 48000);
    sound_normalize(s);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(s->buffs[c][i], 0.0);
    sound_delete(s);
}

TEST_F(HookedSound, CreateAndDeleteRefusals)
{
    struct Case {
        int channels, samples;
        const char* message;
    };
    const Case cases[] = {
        {9, 10, "SOUND LIB: A record can not have 9 channels\n"},
        {-1, 10, "SOUND LIB: A record can not have -1 channels\n"},
        {2, -5, "SOUND LIB: A record can not have -5 samples\n"},
    };
    for (const auto& c : cases) {
        auto [status, err] = refusal([&] { sound_create(c.channels, c.samples, 48000); });
        EXPECT_EQ(status, 255) << c.message;
        EXPECT_EQ(err, c.message);
    }
    SOUND* s = sound_create(1, 1, 48000);
    s->ID[4] = 'X';
    auto [status, err] = refusal([&] { sound_delete(s); });
    EXPECT_EQ(status, 255);
    EXPECT_EQ(err, "SOUND LIB: Fatal error: ID miss-match for deleting SOUND!!\n");
    s->ID[4] = 'D';
    s->ID[5] = 'Z';  // only the first five letters count
    sound_delete(s);
}

TEST(SoundDeath, FatalErrorsEndTheProcessWith255)
{
    EXPECT_EXIT(sound_create(9, 1, 48000), ::testing::ExitedWithCode(255), "can not have 9 channels");
    SOUND s{};
    std::memcpy(s.ID, "SOUNX", 6);
    EXPECT_EXIT(sound_delete(&s), ::testing::ExitedWithCode(255), "ID miss-match for deleting SOUND!!");
}

// ---------------------------------------------------------------- writing

TEST_F(HookedSound, FloatFileHasExactHeaderDataAndTrailingBlock)
{
    SOUND* s = sound_create(2, 3, 48000);
    const double values[2][3] = {{0.25, -0.5, 1.5}, {-2.0, 0.125, 0.0}};
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 3; ++i)
            s->buffs[c][i] = values[c][i];
    const std::string path = dir.file("f.wav");
    wave_write(s, path.c_str(), 3);
    const Bytes b = read_file_bytes(path);
    ASSERT_EQ(b.size(), 44u + 24u + 1024u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(u32_at(b, 4), 60u);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32_at(b, 16), 16u);
    EXPECT_EQ(u16_at(b, 20), 3u);
    EXPECT_EQ(u16_at(b, 22), 2u);
    EXPECT_EQ(u32_at(b, 24), 48000u);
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
    const int expected[] = {32767, -16383, 32767, -32767, -32767, 0, 0};
    SOUND* s = sound_create(1, 7, 44100);
    for (int i = 0; i < 7; ++i)
        s->buffs[0][i] = in[i];
    const std::string path = dir.file("p.wav");
    wave_write(s, path.c_str(), 1);
    const Bytes b = read_file_bytes(path);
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
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < n; ++i)
                    s->buffs[c][i] = std::sin(0.01 * i * (c + 1)) * 0.9;
            const std::string path = dir.file("rt.wav");
            if (channels == 0) {
                // A record without channels still makes a valid file, but it
                // cannot be read back: a file without channels is refused.
                wave_write(s, path.c_str(), format);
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
    EXPECT_EXIT(wave_write(s, "/dev/full", 3), ::testing::ExitedWithCode(255), "SOUND LIB: Can not");
    sound_delete(s);
}

// ---------------------------------------------------------------- reading

TEST_F(HookedSound, ChunkWalkingSkipsListOddAndLongChunks)
{
    Bytes list_body(1, 'x');
    const Bytes long_body(5000, 0xAB);  // longer than the work area
    const std::vector<int> values = {100, -200, 300, -400};
    const Bytes file = riff({chunk("LIST", list_body), chunk("fmt ", fmt_body(1, 2, 22050, 16)),
                             chunk("junk", long_body), chunk("odd ", Bytes(3, 7)), chunk("data", pcm16(values))});
    const std::string path = dir.file("chunks.wav");
    write_file_bytes(path, file);
    SOUND* r = wave_read(path.c_str());
    ASSERT_EQ(r->nchannel, 2);
    ASSERT_EQ(r->nsample, 2);
    EXPECT_EQ(r->samplerate, 22050);
    EXPECT_EQ(r->buffs[0][0], 100 / 32768.0);
    EXPECT_EQ(r->buffs[1][0], -200 / 32768.0);
    EXPECT_EQ(r->buffs[0][1], 300 / 32768.0);
    EXPECT_EQ(r->buffs[1][1], -400 / 32768.0);
    sound_delete(r);
}

TEST_F(HookedSound, ThreeChannelFramesSpanReadBlocks)
{
    std::vector<int> values(4500);
    for (int k = 0; k < 4500; ++k)
        values[static_cast<std::size_t>(k)] = (k % 3) * 10000 + k / 3;  // channel * 10000 + frame
    const std::string path = dir.file("three.wav");
    write_file_bytes(path, riff({chunk("fmt ", fmt_body(1, 3, 48000, 16)), chunk("data", pcm16(values))}));
    SOUND* r = wave_read(path.c_str());
    ASSERT_EQ(r->nsample, 1500);
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 1500; ++i)
            ASSERT_EQ(r->buffs[c][i], (c * 10000 + i) / 32768.0) << c << " " << i;
    sound_delete(r);
}

TEST_F(HookedSound, RemainderBytesAndLaterFmtChunks)
{
    // A later fmt chunk replaces an earlier one; a partial sample at the end
    // of the data is ignored.
    Bytes data;
    const float f[2] = {0.5f, -0.25f};
    data.resize(10);
    std::memcpy(data.data(), f, 8);
    const std::string path = dir.file("later.wav");
    write_file_bytes(path, riff({chunk("fmt ", fmt_body(1, 2, 8000, 16)), chunk("fmt ", fmt_body(3, 1, 16000, 32)),
                                 chunk("data", data)}));
    SOUND* r = wave_read(path.c_str());
    EXPECT_EQ(r->nchannel, 1);
    EXPECT_EQ(r->samplerate, 16000);
    ASSERT_EQ(r->nsample, 2);
    EXPECT_EQ(r->buffs[0][0], 0.5);
    EXPECT_EQ(r->buffs[0][1], -0.25);
    sound_delete(r);
}

TEST_F(HookedSound, WiderFormatsAndExtensible)
{
    struct Case {
        const char* name;
        Bytes fmt;
        Bytes data;
        std::vector<double> expected;
    };
    const double d[2] = {0.375, -1.5};
    Bytes doubles(16);
    std::memcpy(doubles.data(), d, 16);
    const float fl[2] = {0.75f, -0.125f};
    Bytes floats(8);
    std::memcpy(floats.data(), fl, 8);
    const Case cases[] = {
        {"pcm24", fmt_body(1, 1, 48000, 24), {0x00, 0x00, 0x40, 0x01, 0x00, 0x80}, {0.5, -1.0 + 1.0 / 8388608.0}},
        {"pcm32", fmt_body(1, 1, 48000, 32), {0, 0, 0, 0xC0, 0xFF, 0xFF, 0xFF, 0x3F},
         {-0.5, (1073741824.0 - 1.0) / 2147483648.0}},
        {"float64", fmt_body(3, 1, 48000, 64), doubles, {0.375, -1.5}},
        {"ext-pcm16", extensible_body(1, 1, 48000, 16), pcm16({16384, -32768}), {0.5, -1.0}},
        {"ext-pcm24", extensible_body(1, 1, 48000, 24), {0x00, 0x00, 0xC0, 0xFF, 0xFF, 0x7F},
         {-0.5, 8388607.0 / 8388608.0}},
        {"ext-float", extensible_body(3, 1, 48000, 32), floats, {0.75, -0.125}},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file(std::string(c.name) + ".wav");
        write_file_bytes(path, riff({chunk("fmt ", c.fmt), chunk("data", c.data)}));
        SOUND* r = wave_read(path.c_str());
        ASSERT_EQ(r->nsample, static_cast<int>(c.expected.size())) << c.name;
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(r->buffs[0][i], c.expected[i]) << c.name << " " << i;
        sound_delete(r);
    }
}

TEST_F(HookedSound, MalformedFilesAreRefusedWithTheirMessage)
{
    const Bytes fmt16 = chunk("fmt ", fmt_body(1, 2, 48000, 16));
    Bytes short_fmt = fmt_body(1, 2, 48000, 16);
    short_fmt.resize(14);
    Bytes ext_other = extensible_body(1, 1, 48000, 16);
    ext_other[24] = 0x55;  // a subformat that is neither PCM nor float
    Bytes bad_guid = extensible_body(1, 1, 48000, 16);
    bad_guid[39] = 0x00;
    Bytes not_riff = riff({fmt16, chunk("data", pcm16({1, 2}))});
    not_riff[0] = 'X';
    Bytes not_wave = riff({fmt16, chunk("data", pcm16({1, 2}))});
    not_wave[8] = 'X';
    Bytes huge_data;
    tag(huge_data, "data");
    le32(huge_data, 0x7ffffff0);
    Bytes negative_data;
    tag(negative_data, "data");
    le32(negative_data, 0x80000000u);
    Bytes cut_header = riff({fmt16});
    cut_header.insert(cut_header.end(), {'d', 'a', 't'});

    struct Case {
        const char* name;
        Bytes file;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"empty", {}, "SOUND LIB: Can not read header information ... %s\n"},
        {"short", {'R', 'I', 'F', 'F', 0, 0}, "SOUND LIB: Can not read header information ... %s\n"},
        {"not riff", not_riff, "SOUND LIB: The file is not a WAVE file -1 ... %s\n"},
        {"not wave", not_wave, "SOUND LIB: The file is not a WAVE file -2 ... %s\n"},
        {"no data chunk", riff({fmt16}), "SOUND LIB: Can not read DATA chunk header\n"},
        {"cut chunk header", cut_header, "SOUND LIB: Can not read DATA chunk header\n"},
        {"chunk past end", riff({fmt16, chunk("LIST", Bytes(10, 0), 100000)}),
         "SOUND LIB: Can not read data for LIST CHUNK .... 100000 bytes\n"},
        {"huge chunk past end", riff({fmt16, chunk("junk", Bytes(4, 0), 0xfffffff0u)}),
         "SOUND LIB: Can not read data for junk CHUNK .... -16 bytes\n"},
        {"short fmt", riff({chunk("fmt ", short_fmt), chunk("data", pcm16({1, 2}))}),
         "SOUND LIB: The fmt chunk is too short ... 14 bytes\n"},
        {"data before fmt", riff({chunk("data", pcm16({1, 2})), fmt16}),
         "SOUND LIB: The data chunk comes before any fmt chunk\n"},
        {"format 2", riff({chunk("fmt ", fmt_body(2, 1, 48000, 16)), chunk("data", pcm16({1}))}),
         "SOUND LIB: Unsupported data format ... 2\n"},
        {"extensible other", riff({chunk("fmt ", ext_other), chunk("data", pcm16({1}))}),
         "SOUND LIB: Unsupported data format ... 85\n"},
        {"extensible foreign guid", riff({chunk("fmt ", bad_guid), chunk("data", pcm16({1}))}),
         "SOUND LIB: Unsupported data format ... 65534\n"},
        {"nine channels", riff({chunk("fmt ", fmt_body(3, 9, 48000, 32)), chunk("data", Bytes(36, 0))}),
         "SOUND LIB: Too many channels ... 9\n"},
        {"zero channels", riff({chunk("fmt ", fmt_body(1, 0, 48000, 16)), chunk("data", pcm16({1}))}),
         "SOUND LIB: The file has no channels\n"},
        {"pcm 8 bits", riff({chunk("fmt ", fmt_body(1, 1, 48000, 8)), chunk("data", Bytes(2, 0))}),
         "SOUND LIB: Unsupported data format ... the number of bits per sample = 8\n"},
        {"float 16 bits", riff({chunk("fmt ", fmt_body(3, 1, 48000, 16)), chunk("data", Bytes(2, 0))}),
         "SOUND LIB: Unsupported data format ... the number of bits per sample = 16\n"},
        {"truncated data", riff({fmt16, chunk("data", Bytes(2000, 1), 4000)}),
         "SOUND LIB: Imcomplete reading data ... the number of data read = 500\n"},
        {"huge data size", riff({fmt16, huge_data}),
         "SOUND LIB: Imcomplete reading data ... the number of data read = 0\n"},
        {"negative data size", riff({fmt16, negative_data}),
         "SOUND LIB: Bad size of the data chunk ... -2147483648 bytes\n"},
        // Every time and frequency derives from the rate; the record holds an int.
        {"rate 0", riff({chunk("fmt ", fmt_body(1, 1, 0, 16)), chunk("data", pcm16({1}))}),
         "SOUND LIB: Unsupported sampling rate ... 0 Hz\n"},
        {"rate above INT_MAX", riff({chunk("fmt ", fmt_body(3, 1, 0x80000000u, 32)), chunk("data", Bytes(4, 0))}),
         "SOUND LIB: Unsupported sampling rate ... 2147483648 Hz\n"},
        {"rate 2^32-1", riff({chunk("fmt ", fmt_body(1, 2, 0xffffffffu, 16)), chunk("data", pcm16({1, 2}))}),
         "SOUND LIB: Unsupported sampling rate ... 4294967295 Hz\n"},
        // No audio file has a rate beyond 768 kHz; windows of 1 ms at 1.05 GHz
        // outgrew the buffers they index.
        {"rate 768001", riff({chunk("fmt ", fmt_body(1, 1, 768001, 16)), chunk("data", pcm16({1}))}),
         "SOUND LIB: Unsupported sampling rate ... 768001 Hz\n"},
        {"rate 1048575000", riff({chunk("fmt ", fmt_body(1, 1, 1048575000, 16)), chunk("data", pcm16({1}))}),
         "SOUND LIB: Unsupported sampling rate ... 1048575000 Hz\n"},
        {"rate 2^31-1", riff({chunk("fmt ", fmt_body(3, 1, 0x7fffffffu, 32)), chunk("data", Bytes(4, 0))}),
         "SOUND LIB: Unsupported sampling rate ... 2147483647 Hz\n"},
        // The chunk's ID comes from the file: a terminal's escape is shown, not sent.
        {"escape in a chunk ID", riff({fmt16, chunk("\x1b[2J", Bytes(10, 0), 100000)}),
         "SOUND LIB: Can not read data for \\x1B[2J CHUNK .... 100000 bytes\n"},
        {"bytes beyond ASCII in a chunk ID", riff({fmt16, chunk("\\\xff\x7f ", Bytes(10, 0), 100000)}),
         "SOUND LIB: Can not read data for \\x5C\\xFF\\x7F  CHUNK .... 100000 bytes\n"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("bad.wav");
        write_file_bytes(path, c.file);
        std::string want = c.message;
        if (const auto at = want.find("%s"); at != std::string::npos)
            want.replace(at, 2, path);
        auto [status, err] = refusal([&] { sound_delete(wave_read(path.c_str())); });
        EXPECT_EQ(status, 255) << c.name;
        EXPECT_EQ(err, want) << c.name;
    }
    auto [status, err] = refusal([&] { wave_read(dir.file("missing.wav").c_str()); });
    EXPECT_EQ(status, 255);
    EXPECT_EQ(err, "SOUND LIB: Can not open file ... " + dir.file("missing.wav") + "\n");
}

TEST_F(HookedSound, APipeIsReadAsItsSamplesCome)
{
    // More frames than the first room given to a pipe's samples, in three
    // channels, with a LIST chunk before the data: the same record as from
    // the file itself.
    const int frames = 150001;
    std::vector<int> values(static_cast<std::size_t>(3 * frames));
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<int>((i * 2654435761u) % 65536) - 32768;
    const Bytes file =
        riff({chunk("fmt ", fmt_body(1, 3, 44100, 16)), chunk("LIST", Bytes(7, 'x')), chunk("data", pcm16(values))});
    write_file_bytes(dir.file("three.wav"), file);
    const sound_ptr direct(wave_read(dir.file("three.wav").c_str()));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < file.size()) {
            const ssize_t n = write(fds[1], file.data() + done, file.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        close(fds[1]);
    });
    std::FILE* in = fdopen(fds[0], "rb");
    const sound_ptr piped(wave_read_stream(in, "pipe"));
    std::fclose(in);
    writer.join();
    ASSERT_EQ(piped->nchannel, 3);
    ASSERT_EQ(piped->nsample, frames);
    EXPECT_EQ(piped->samplerate, 44100);
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < frames; ++i)
            ASSERT_EQ(piped->buffs[c][i], direct->buffs[c][i]) << c << " " << i;
    EXPECT_EQ(piped->buffs[2][frames - 1], values.back() / 32768.0);
}

TEST_F(HookedSound, TruncationIsFoundWhileReadingFromAPipe)
{
    // A stream whose size is unknown is read block by block until it runs out.
    const Bytes file = riff({chunk("fmt ", fmt_body(1, 2, 48000, 16)), chunk("data", Bytes(2002, 1), 4000)});
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], file.data(), file.size()), static_cast<ssize_t>(file.size()));
    close(fds[1]);
    std::FILE* in = fdopen(fds[0], "rb");
    auto [status, err] = refusal([&] { wave_read_stream(in, "pipe"); });
    std::fclose(in);
    EXPECT_EQ(status, 255);
    EXPECT_EQ(err, "SOUND LIB: Imcomplete reading data ... the number of data read = 500\n");
}

// ---------------------------------------------------------------- raw files

TEST_F(HookedSound, RawReadersScaleAsDocumented)
{
    struct Case {
        const char* name;
        bool pcm;
        Bytes bytes;
        int normalize;
        std::vector<double> expected;
    };
    auto doubles = [](std::vector<double> v, std::size_t stray) {
        Bytes b(v.size() * 8 + stray, 0x5A);
        std::memcpy(b.data(), v.data(), v.size() * 8);
        return b;
    };
    Bytes pcm_odd = pcm16({16384, -32768});
    pcm_odd.push_back(0x11);
    const Case cases[] = {
        {"pcm plain", true, pcm_odd, 0, {0.5, -1.0}},
        {"pcm normalised", true, pcm_odd, 1, {0.5, -1.0}},
        {"pcm normalised by 400", true, pcm16({100, -400, 200}), 1, {0.25, -1.0, 0.5}},
        {"pcm silence normalised", true, pcm16({0, 0}), 1, {0.0, 0.0}},
        {"double plain", false, doubles({0.5, -2.0, 1.0}, 7), 0, {0.5, -2.0, 1.0}},
        {"double normalised", false, doubles({0.5, -2.0, 1.0}, 0), 1, {0.25, -1.0, 0.5}},
        {"double silence normalised", false, doubles({0.0, 0.0}, 0), 1, {0.0, 0.0}},
        {"pcm empty", true, {}, 1, {}},
        {"double empty", false, {0x01, 0x02}, 0, {}},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("raw.bin");
        write_file_bytes(path, c.bytes);
        ::testing::internal::CaptureStderr();
        SOUND* r = c.pcm ? pcm_read(path.c_str(), 8000, c.normalize) : double_read(path.c_str(), 8000, c.normalize);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, std::string("SOUND LIB: ") + (c.pcm ? "pcm_read()" : "double_read()") + " is reading " +
                           std::to_string(c.expected.size()) + " samples.\n")
            << c.name;
        ASSERT_EQ(r->nchannel, 1);
        EXPECT_EQ(r->samplerate, 8000);
        ASSERT_EQ(r->nsample, static_cast<int>(c.expected.size())) << c.name;
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(r->buffs[0][i], c.expected[i]) << c.name << " " << i;
        sound_delete(r);
    }
}

TEST(SoundDeath, RawReadersFailWithStatus1)
{
    TempDir dir;
    const std::string missing = dir.file("missing.raw");
    EXPECT_EXIT(pcm_read(missing.c_str(), 8000, 0), ::testing::ExitedWithCode(1),
                "^SOUND LIB: Could not open the PCM file \\.\\.\\. .*missing\\.raw$");
    EXPECT_EXIT(double_read(missing.c_str(), 8000, 0), ::testing::ExitedWithCode(1),
                "^SOUND LIB: Could not open the Double-double file \\.\\.\\. .*missing\\.raw$");
}

}  // namespace
