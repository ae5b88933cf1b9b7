// SPDX-License-Identifier: GPL-3.0-or-later
// The details chunk: written after the trailing block without moving the
// samples, found again, read by sox and ffprobe as an ordinary WAVE file, and
// never taken from a LIST chunk that another program wrote.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "audio/sound.h"
#include "audio/wave_info.h"
#include "process.h"

namespace {

// Takes a small ramp signal through the WAVE writer into a temporary folder, then checks the
// result as raw bytes, as samples from wave_read and as entries from wave_info_read. The damaged
// and foreign cases are built by hand: a plain file is split in front of its data chunk and other
// chunks are spliced in before or after it. The text rules are tested without a file, by passing
// strings straight to wave_info_text and wave_info_parse.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

void put32(std::vector<std::uint8_t>& b, std::uint32_t v)
{
    // Lowest byte first, the order RIFF uses for its sizes: 0xFFFFFFF0 becomes F0 FF FF FF.
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_text(std::vector<std::uint8_t>& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// A LIST/INFO chunk such as a recorder writes: a title and a comment.
std::vector<std::uint8_t> foreign_list(const std::string& comment)
{
    std::vector<std::uint8_t> body;
    put_text(body, "INFO");
    for (const auto& [id, text] : {std::pair<std::string, std::string>{"INAM", "Room, take 3"}, {"ICMT", comment}}) {
        // Each text is stored with its terminating zero, then padded to an even length. The size
        // field counts the terminator but not the pad: "Room, take 3" has 12 characters, so the
        // size says 13 and 14 bytes follow.
        std::string z = text + '\0';
        if (z.size() % 2 != 0)
            z += '\0';
        put_text(body, id);
        put32(body, static_cast<std::uint32_t>(text.size() + 1));
        put_text(body, z);
    }
    std::vector<std::uint8_t> chunk;
    put_text(chunk, "LIST");
    // The size covers "INFO" and the entries, but not the 8 bytes of "LIST" and the size itself.
    put32(chunk, static_cast<std::uint32_t>(body.size()));
    chunk.insert(chunk.end(), body.begin(), body.end());
    return chunk;
}

// The caller owns the result, so the tests wrap it in a sound_ptr. Every sample of a channel
// differs from its neighbours, so a shifted read shows up: channel 1, frame 299 is 0.001 * 300 * 2
// = 0.6.
SOUND* ramp(int nchannel, int nsample)
{
    SOUND* s = sound_create(nchannel, nsample, 48000);
    for (int c = 0; c < nchannel; ++c)
        for (int i = 0; i < nsample; ++i)
            s->buffs[c][i] = 0.001 * (i + 1) * (c + 1);
    return s;
}

// The line break in the last value is deliberate: entries are kept one to a line, so it has to
// come back as a space.
const wave_info_entries kEntries = {{"program", "irmeter"}, {"drift_ppm", "+12.34"}, {"calibration_file", "mic\n90.txt"}};

TEST(WaveInfo, TravelsAfterTheTrailingBlockWithoutMovingTheSamples)
{
    TempDir dir;
    const sound_ptr s(ramp(2, 300));
    wave_write(s.get(), dir.file("plain.wav").c_str(), 3);
    wave_write_info(s.get(), dir.file("info.wav").c_str(), 3, wave_info_text(kEntries));
    const std::vector<std::uint8_t> plain = read_file_bytes(dir.file("plain.wav"));
    const std::vector<std::uint8_t> info = read_file_bytes(dir.file("info.wav"));
    // 44 bytes of header, 2 channels * 300 frames * 4 bytes of samples, then the trailing block.
    // These are assertions because the comparisons below index into both files.
    ASSERT_EQ(plain.size(), 44u + 2400u + 1024u);
    ASSERT_GT(info.size(), plain.size() + 20);
    // The plain file as it is, samples and trailing zeros included, is the
    // start of the other; only the RIFF size differs.
    EXPECT_EQ(u32_at(plain, 4), 2400u + 36u);
    // Here the RIFF size takes in the trailing block and the details chunk, while the plain file's
    // size stops at the end of its samples.
    EXPECT_EQ(u32_at(info, 4), info.size() - 8);
    EXPECT_TRUE(std::equal(plain.begin() + 8, plain.end(), info.begin() + 8));
    EXPECT_EQ(std::memcmp(&info[plain.size()], "LIST", 4), 0);
    EXPECT_EQ(info.size() % 2, 0u);

    const sound_ptr back(wave_read(dir.file("info.wav").c_str()));
    ASSERT_EQ(back->nsample, 300);
    EXPECT_FLOAT_EQ(static_cast<float>(back->buffs[1][299]), static_cast<float>(s->buffs[1][299]));
    const wave_info_entries got = wave_info_read(dir.file("info.wav").c_str());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(wave_info_value(got, "drift_ppm"), "+12.34");
    EXPECT_EQ(wave_info_value(got, "calibration_file"), "mic 90.txt");  // one line each
    EXPECT_EQ(wave_info_value(got, "missing", "-"), "-");
    EXPECT_TRUE(wave_info_read(dir.file("plain.wav").c_str()).empty());
    // This file was never created: a missing file gives an empty list, not a failure.
    EXPECT_TRUE(wave_info_read(dir.file("none.wav").c_str()).empty());

    // A 16-bit file keeps its 512 trailing zeros before the chunk too.
    wave_write_info(s.get(), dir.file("pcm.wav").c_str(), 1, wave_info_text(kEntries));
    const std::vector<std::uint8_t> pcm = read_file_bytes(dir.file("pcm.wav"));
    // 2 channels * 300 frames * 2 bytes make 1200 bytes of samples.
    const std::size_t end = 44 + 1200;
    for (std::size_t i = end; i < end + 512; ++i)
        ASSERT_EQ(pcm[i], 0) << i;
    EXPECT_EQ(std::memcmp(&pcm[end + 512], "LIST", 4), 0);
    EXPECT_EQ(wave_info_value(wave_info_read(dir.file("pcm.wav").c_str()), "program"), "irmeter");
}

TEST(WaveInfo, OtherReadersTakeTheFileAsItIs)
{
    TempDir dir;
    const sound_ptr s(ramp(2, 4800));
    const std::string path = dir.file("info.wav");
    wave_write_info(s.get(), path.c_str(), 3, wave_info_text(kEntries));
    const RunResult sox = run_program({"/usr/bin/sox", path, "-n", "stat"});
    EXPECT_EQ(sox.status, 0) << sox.err;
    // The stat effect of sox reports on standard error and counts samples over both channels, so
    // 4800 frames give 9600. The 13 skipped below is the length of the label.
    const std::size_t at = sox.err.find("Samples read:");
    ASSERT_NE(at, std::string::npos) << sox.err;
    EXPECT_EQ(std::stol(sox.err.substr(at + 13)), 9600) << sox.err;
    // ffprobe is optional and its checks are skipped where it is not installed; sox is required.
    // Its duration_ts counts frames, hence 4800 and not 9600.
    if (file_exists("/usr/bin/ffprobe")) {
        const RunResult probe = run_program({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                             "stream=channels,sample_rate,duration_ts", "-of", "compact", path});
        EXPECT_EQ(probe.status, 0) << probe.err;
        EXPECT_NE(probe.out.find("sample_rate=48000|channels=2|duration_ts=4800"), std::string::npos) << probe.out;
        EXPECT_EQ(probe.err, "");
    }
}

// Someone else's LIST chunks, before and after the data, and ones cut short
// or claiming more than the file holds: the samples read as ever, and
// there are no details. Our own chunk moved before the data is still found.
TEST(WaveInfo, ForeignAndDamagedChunksGiveNoDetails)
{
    TempDir dir;
    const sound_ptr s(ramp(1, 50));
    wave_write(s.get(), dir.file("plain.wav").c_str(), 3);
    const std::vector<std::uint8_t> plain = read_file_bytes(dir.file("plain.wav"));
    // The RIFF header takes 12 bytes and the format chunk 24, so byte 36 is where the data chunk
    // begins. The second part keeps the trailing block, so a chunk placed after it lies beyond
    // those zeros.
    const std::vector<std::uint8_t> head(plain.begin(), plain.begin() + 36);
    const std::vector<std::uint8_t> data(plain.begin() + 36, plain.end());

    struct Case {
        const char* name;
        std::vector<std::uint8_t> before, after;
        // Whether wave_info_read should find details in this file.
        bool ours;
    };
    // The chunk is 44 bytes long and its size field says 36. With 6 bytes removed, only 30 follow
    // the header, so the claim runs past the end of the file.
    std::vector<std::uint8_t> cut = foreign_list("x");
    cut.resize(cut.size() - 6);
    std::vector<std::uint8_t> huge;
    put_text(huge, "LIST");
    // Only 4 bytes follow this size. It is also close enough to the 32-bit limit that adding it to
    // a file offset in 32 bits would wrap around.
    put32(huge, 0xFFFFFFF0u);
    put_text(huge, "INFO");
    const std::vector<std::uint8_t> ours = wave_info_chunk(wave_info_text(kEntries));
    // A well-formed chunk with no entries, which must look the same to the caller as no details.
    std::vector<std::uint8_t> signature_only = wave_info_chunk(std::string(kWaveInfoSignature) + "\n");
    const std::vector<Case> cases = {
        {"a recorder's comment before the data", foreign_list("Recorded in the living room"), {}, false},
        {"a recorder's comment after the data", {}, foreign_list("program=irmeter"), false},
        {"a comment that looks like ours but is not", foreign_list("roomtools details 2\nprogram=x"), {}, false},
        {"a chunk cut short at the end", {}, cut, false},
        {"a chunk claiming 4 GiB", {}, huge, false},
        {"the signature alone", {}, signature_only, false},
        {"ours, moved before the data", ours, {}, true},
        {"ours after someone else's", foreign_list("hello"), ours, true},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> file;
        for (const std::vector<std::uint8_t>* part : {&head, &c.before, &data, &c.after})
            for (std::uint8_t b : *part)
                file.push_back(b);
        // The spliced chunks change the length, so the size copied from the plain file is replaced
        // before writing.
        const std::uint32_t riff = static_cast<std::uint32_t>(file.size() - 8);
        std::memcpy(&file[4], &riff, 4);
        const std::string path = dir.file("case.wav");
        write_file_bytes(path, file);
        const sound_ptr back(wave_read(path.c_str()));
        EXPECT_EQ(back->nsample, 50) << c.name;
        // The last sample is compared because it is right only if the reader found both the start
        // and the full length of the data.
        EXPECT_FLOAT_EQ(static_cast<float>(back->buffs[0][49]), static_cast<float>(s->buffs[0][49])) << c.name;
        const wave_info_entries got = wave_info_read(path.c_str());
        EXPECT_EQ(!got.empty(), c.ours) << c.name;
        if (c.ours) {
            EXPECT_EQ(wave_info_value(got, "drift_ppm"), "+12.34") << c.name;
        }
    }
}

// The writer has to stay within its limit by dropping whole entries, and the parser has to skip
// lines it can't use without losing the others.
TEST(WaveInfo, TextIsBoundedAndParsedByLines)
{
    wave_info_entries many;
    // Name and value alone come to 47 bytes an entry, 470000 in all.
    for (int i = 0; i < 10000; ++i)
        many.emplace_back("warning", std::string(40, 'w'));
    const std::string text = wave_info_text(many);
    EXPECT_LE(text.size(), kWaveInfoLargest);
    // The text ends on a complete line, so the limit did not cut an entry in half.
    EXPECT_EQ(text.back(), '\n');
    const wave_info_entries back = wave_info_parse(text);
    EXPECT_GT(back.size(), 1000u);
    EXPECT_EQ(back.front().second, std::string(40, 'w'));
    EXPECT_TRUE(wave_info_parse("something else\nprogram=irmeter\n").empty());
    // Only the last line counts: the first has no equals sign and the second has no key. "a=b=c"
    // splits at its first equals sign, and is accepted without a line break at the end.
    const wave_info_entries odd = wave_info_parse(std::string(kWaveInfoSignature) + "\nno equals\n=empty key\na=b=c");
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_EQ(odd[0].first, "a");
    EXPECT_EQ(odd[0].second, "b=c");
}

}  // namespace
