// SPDX-License-Identifier: GPL-3.0-or-later
// The sound module's readers: the chunks of a WAVE file walked, the formats
// it may hold, the malformed files refused, pipes, and the raw readers.
#include "audio/sound.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "audio/internal/sound_stream.h"
#include "sound_checks.h"

using namespace sound_checks;

namespace {

// ---------------------------------------------------------------- reading

TEST_F(HookedSound, ChunkWalkingSkipsListOddAndLongChunks)
{
    // One byte makes the chunk odd, so a pad byte follows it. A reader that skipped only the
    // stated size would start the next header one byte early.
    Bytes list_body(1, 'x');
    const Bytes long_body(5000, 0xAB);  // longer than the work area
    const std::vector<int> values = {100, -200, 300, -400};
    const Bytes file = riff({chunk("LIST", list_body), chunk("fmt ", fmt_body(1, 2, 22050, 16)),
                             chunk("junk", long_body), chunk("odd ", Bytes(3, 7)), chunk("data", pcm16(values))});
    const std::string path = dir.file("chunks.wav");
    write_file_bytes(path, file);
    SOUND* r = wave_read(path.c_str());
    // The shape is asserted before the samples are indexed, since a wrong channel or frame count
    // would make the accesses below run outside the record.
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
    // 4500 samples are 1500 frames of 6 bytes, 9000 bytes in all. Six does not divide any power of
    // two, so reading in blocks of such a size cuts frames apart, and the channel position has to
    // carry over from block to block.
    std::vector<int> values(4500);
    for (int k = 0; k < 4500; ++k)
        values[static_cast<std::size_t>(k)] = (k % 3) * 10000 + k / 3;  // channel * 10000 + frame
    const std::string path = dir.file("three.wav");
    write_file_bytes(path, riff({chunk("fmt ", fmt_body(1, 3, 48000, 16)), chunk("data", pcm16(values))}));
    SOUND* r = wave_read(path.c_str());
    ASSERT_EQ(r->nsample, 1500);
    // The value names its own place: k = 4 is channel 1, frame 1, stored as 10001. A slip by one
    // sample therefore shows up as a jump of about 10000. The largest value, 21499, still fits 16
    // bits.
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
    // Two floats take 8 of the 10 bytes; the last two stay zero and are too few for a third
    // sample.
    const float f[2] = {0.5f, -0.25f};
    data.resize(10);
    std::memcpy(data.data(), f, 8);
    const std::string path = dir.file("later.wav");
    write_file_bytes(path, riff({chunk("fmt ", fmt_body(1, 2, 8000, 16)), chunk("fmt ", fmt_body(3, 1, 16000, 32)),
                                 chunk("data", data)}));
    SOUND* r = wave_read(path.c_str());
    // The channel count and rate tell which fmt chunk was used. The frame count could not: under
    // the first chunk, 10 bytes at 4 per frame would also give 2.
    EXPECT_EQ(r->nchannel, 1);
    EXPECT_EQ(r->samplerate, 16000);
    ASSERT_EQ(r->nsample, 2);
    EXPECT_EQ(r->buffs[0][0], 0.5);
    EXPECT_EQ(r->buffs[0][1], -0.25);
    sound_delete(r);
}

// Each format is decoded from hand-made bytes with an exactly representable result. In pcm24 the
// bytes 00 00 40 are 0x400000, 4194304 / 8388608 = 0.5, and 01 00 80 are 0x800001, one step above
// -1.0, which checks the sign extension. The float64 row expects -1.5 back, so floating-point
// samples are not clipped to full scale.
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
    // The extensible rows put the format code in the subformat field and must decode just like the
    // plain code: 1 for PCM, 3 for float.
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
        // Asserted because the loop below indexes by the expected length.
        ASSERT_EQ(r->nsample, static_cast<int>(c.expected.size())) << c.name;
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(r->buffs[0][i], c.expected[i]) << c.name << " " << i;
        sound_delete(r);
    }
}

// Each row is a file with one defect, built from valid pieces, and the whole of stderr must match.
// Sizes are printed as signed numbers, so a stated 0xfffffff0 appears as -16 bytes. Incomplete
// data is reported in whole frames: 2000 bytes of 16-bit stereo are 500.
TEST_F(HookedSound, MalformedFilesAreRefusedWithTheirMessage)
{
    const Bytes fmt16 = chunk("fmt ", fmt_body(1, 2, 48000, 16));
    Bytes short_fmt = fmt_body(1, 2, 48000, 16);
    // Two bytes fewer than the 16 of a plain fmt body, so the bits per sample are cut off.
    short_fmt.resize(14);
    Bytes ext_other = extensible_body(1, 1, 48000, 16);
    // Byte 24 is the low byte of the subformat, so the message reports 0x55 as 85.
    ext_other[24] = 0x55;  // a subformat that is neither PCM nor float
    Bytes bad_guid = extensible_body(1, 1, 48000, 16);
    // Byte 39 is the last byte of the tail. With the tail altered the subformat no longer counts,
    // and the outer code 0xFFFE is what gets reported, as 65534.
    bad_guid[39] = 0x00;
    Bytes not_riff = riff({fmt16, chunk("data", pcm16({1, 2}))});
    not_riff[0] = 'X';
    Bytes not_wave = riff({fmt16, chunk("data", pcm16({1, 2}))});
    // Offset 8 is where "WAVE" starts, after "RIFF" and the size; byte 0 above spoils "RIFF"
    // itself. The two cases end in different messages, -1 and -2.
    not_wave[8] = 'X';
    Bytes huge_data;
    tag(huge_data, "data");
    // Only a header, with no data behind it. The refusal has to come from finding nothing to read,
    // with 0 frames counted, and not from a failure to allocate what the size claims.
    le32(huge_data, 0x7ffffff0);
    Bytes negative_data;
    tag(negative_data, "data");
    // As a signed 32-bit number this is -2147483648, the value the message shows.
    le32(negative_data, 0x80000000u);
    Bytes cut_header = riff({fmt16});
    // Three bytes of a chunk ID remain after the last whole chunk, which must give the same
    // refusal as having no further chunk at all.
    cut_header.insert(cut_header.end(), {'d', 'a', 't'});

    struct Case {
        const char* name;
        Bytes file;
        std::string message;
    };
    // A %s stands for the path, which is only known once the temporary directory exists; rows
    // without it are compared as written.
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
        // Replaces the first %s only, and no message holds more than one.
        if (const auto at = want.find("%s"); at != std::string::npos)
            want.replace(at, 2, path);
        // The record is deleted inside the call, so a file that is wrongly accepted frees its
        // record and then fails on the status, which stays -1.
        auto [status, err] = refusal([&] { sound_delete(wave_read(path.c_str())); });
        EXPECT_EQ(status, 255) << c.name;
        EXPECT_EQ(err, want) << c.name;
    }
    // A path that was never written, to check the failure to open apart from the failures of
    // content.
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
    // The multiplier is odd, so any 65536 consecutive samples are all different, and a lost,
    // repeated or shifted block cannot pass the comparison. Subtracting 32768 moves the range to
    // -32768 to 32767.
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<int>((i * 2654435761u) % 65536) - 32768;
    const Bytes file =
        riff({chunk("fmt ", fmt_body(1, 3, 44100, 16)), chunk("LIST", Bytes(7, 'x')), chunk("data", pcm16(values))});
    write_file_bytes(dir.file("three.wav"), file);
    // The same bytes read from a regular file serve as the reference for the pipe.
    const sound_ptr direct(wave_read(dir.file("three.wav").c_str()));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The file is over 900000 bytes, more than a pipe normally holds, so writing it from this
    // thread would block before anyone reads. The lambda uses file and fds by reference, so both
    // must outlive the thread.
    std::thread writer([&] {
        std::size_t done = 0;
        // A write to a pipe may take only part of what is offered, so the loop goes on from the
        // bytes already accepted.
        while (done < file.size()) {
            const ssize_t n = write(fds[1], file.data() + done, file.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        // Closing the write end is what lets the reader see the end of the stream; otherwise a
        // read past the data would wait for ever.
        close(fds[1]);
    });
    // The stream takes over the descriptor, so fclose below closes it and fds[0] is not closed
    // separately.
    std::FILE* in = fdopen(fds[0], "rb");
    const sound_ptr piped(wave_read_stream(in, "pipe"));
    std::fclose(in);
    // Joined only after reading, because the writer may be blocked until the pipe drains, and
    // before the assertions, because a failing ASSERT returns and destroying an unjoined thread
    // ends the process.
    writer.join();
    ASSERT_EQ(piped->nchannel, 3);
    ASSERT_EQ(piped->nsample, frames);
    EXPECT_EQ(piped->samplerate, 44100);
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < frames; ++i)
            ASSERT_EQ(piped->buffs[c][i], direct->buffs[c][i]) << c << " " << i;
    // Checks the last sample against the source values, since the loop above would not notice an
    // error that both ways of reading share.
    EXPECT_EQ(piped->buffs[2][frames - 1], values.back() / 32768.0);
}

// The chunk states 4000 bytes and holds 2002. At 4 bytes per frame that is 500 whole frames with 2
// bytes left over, and the message counts only the whole frames.
TEST_F(HookedSound, TruncationIsFoundWhileReadingFromAPipe)
{
    // A stream whose size is unknown is read block by block until it runs out.
    const Bytes file = riff({chunk("fmt ", fmt_body(1, 2, 48000, 16)), chunk("data", Bytes(2002, 1), 4000)});
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The whole file is 2046 bytes, which an empty pipe takes in one write, so no second thread is
    // needed here.
    ASSERT_EQ(write(fds[1], file.data(), file.size()), static_cast<ssize_t>(file.size()));
    // Must come before the read: with the write end still open the reader would wait for the
    // missing bytes instead of finding the end.
    close(fds[1]);
    std::FILE* in = fdopen(fds[0], "rb");
    auto [status, err] = refusal([&] { wave_read_stream(in, "pipe"); });
    // The test opened the stream and closes it itself, also after a refusal has thrown out of the
    // reader.
    std::fclose(in);
    EXPECT_EQ(status, 255);
    EXPECT_EQ(err, "SOUND LIB: Imcomplete reading data ... the number of data read = 500\n");
}

// ---------------------------------------------------------------- raw files

TEST_F(HookedSound, RawReadersScaleAsDocumented)
{
    // One table drives both readers: pcm selects which one is called, and expected also gives the
    // sample count their message must state.
    struct Case {
        const char* name;
        bool pcm;
        Bytes bytes;
        int normalize;
        std::vector<double> expected;
    };
    // Appends stray filler bytes that do not make up a whole double, so a reader that rounded the
    // count up would return an extra sample.
    auto doubles = [](std::vector<double> v, std::size_t stray) {
        Bytes b(v.size() * 8 + stray, 0x5A);
        std::memcpy(b.data(), v.data(), v.size() * 8);
        return b;
    };
    Bytes pcm_odd = pcm16({16384, -32768});
    // A fifth byte after two 16-bit samples; it must not count as a sample.
    pcm_odd.push_back(0x11);
    // Normalising divides by the largest magnitude: with 100, -400 and 200 the peak is 400, giving
    // 0.25, -1.0 and 0.5. Silence has a peak of 0 and must stay 0.0 rather than turn into NaN.
    // Input shorter than one sample gives a record of one channel and no samples, not a failure.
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
        // Ends the capture before any check can leave the test, so the next capture can start.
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

// Uses no hooked fixture, because these readers are expected to end the process with status 1
// rather than the 255 seen through the hook. Each call runs in a child process.
TEST(SoundDeath, RawReadersFailWithStatus1)
{
    TempDir dir;
    const std::string missing = dir.file("missing.raw");
    // The dots of the message are escaped to match literally, while .* covers the temporary
    // directory. The text must end at the file name, with no newline after it.
    EXPECT_EXIT(pcm_read(missing.c_str(), 8000, 0), ::testing::ExitedWithCode(1),
                "^SOUND LIB: Could not open the PCM file \\.\\.\\. .*missing\\.raw$");
    EXPECT_EXIT(double_read(missing.c_str(), 8000, 0), ::testing::ExitedWithCode(1),
                "^SOUND LIB: Could not open the Double-double file \\.\\.\\. .*missing\\.raw$");
}

}  // namespace
