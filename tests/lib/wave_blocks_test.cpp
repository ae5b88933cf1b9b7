// SPDX-License-Identifier: GPL-3.0-or-later
// WAVE files block by block: several outputs at once, the in-place rescale,
// and failures on worker threads reported back to the calling thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "audio/sound.h"
#include "base/fail.h"
#include "process.h"

namespace {

struct Refusal {
    int status;
};
void throw_refusal(int status) { throw Refusal{status}; }

class WaveBlocks : public ::testing::Test {
protected:
    void SetUp() override { fail_set_hook(throw_refusal); }
    void TearDown() override { fail_set_hook(nullptr); }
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
    // Only the finished files, no temporary left beside them.
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            found.push_back(e.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }
    TempDir dir;
};

// Writes frames 0 .. n-1 of a ramp, value (i + 1) * step in channel c times (c + 1).
void write_ramp(WAVE_OUT* out, int nchannel, int n, int block, double step)
{
    std::vector<std::vector<double>> data(static_cast<std::size_t>(nchannel), std::vector<double>(block));
    std::array<const double*, SOUND_MAX_CHANNELS> at{};
    for (int c = 0; c < nchannel; ++c)
        at[c] = data[c].data();
    for (int first = 0; first < n; first += block) {
        const int count = std::min(block, n - first);
        for (int c = 0; c < nchannel; ++c)
            for (int i = 0; i < count; ++i)
                data[c][i] = (first + i + 1) * step * (c + 1);
        wave_out_frames(out, at.data(), 0, count);
        wave_out_next(out, count);
    }
}

TEST_F(WaveBlocks, SeveralFilesAreWrittenAtOnceUpToTheLimit)
{
    std::vector<WAVE_OUT*> open;
    std::vector<std::string> paths;
    for (int k = 0; k < WAVE_OUT_MAX_OPEN; ++k) {
        paths.push_back(dir.file(std::to_string(k) + "out.wav"));
        open.push_back(wave_out_open(paths.back().c_str(), 1, 5, 48000, 2));
    }
    // One more is refused with a message that says why, and leaves nothing.
    const std::string extra = dir.file("extra.wav");
    auto [status, err] = refusal([&] { wave_out_open(extra.c_str(), 1, 5, 48000, 2); });
    EXPECT_EQ(status, 255);
    EXPECT_EQ(err, "SOUND LIB: Too many files are being written at once ... " + extra + "\n");
    EXPECT_EQ(names().size(), static_cast<std::size_t>(WAVE_OUT_MAX_OPEN));  // the temporaries only

    for (std::size_t k = 0; k < open.size(); ++k) {
        write_ramp(open[k], 1, 5, 2, 0.01 * static_cast<double>(k + 1));
        wave_out_close(open[k]);
    }
    for (std::size_t k = 0; k < paths.size(); ++k) {
        sound_ptr s(wave_read(paths[k].c_str()));
        ASSERT_EQ(s->nsample, 5);
        EXPECT_FLOAT_EQ(static_cast<float>(s->buffs[0][4]), static_cast<float>(5 * 0.01 * static_cast<double>(k + 1)));
    }
    // A closed file frees its place: wave_write can write again.
    sound_ptr one(sound_create(1, 3, 48000));
    wave_write(one.get(), extra.c_str(), 3);
    EXPECT_TRUE(file_exists(extra));
    EXPECT_EQ(names().size(), paths.size() + 1);
}

TEST_F(WaveBlocks, AbandonedFileLeavesNothing)
{
    const std::string path = dir.file("never.wav");
    WAVE_OUT* out = wave_out_open(path.c_str(), 2, 10, 48000, 4);
    write_ramp(out, 2, 4, 4, 0.1);
    wave_out_abandon(out);
    EXPECT_TRUE(names().empty());
}

TEST_F(WaveBlocks, ScaleWithMorePartsThanFramesScalesEveryFrameOnce)
{
    // Blocks of 3 frames, rescaled in up to 8 parts: without the clamp, the
    // parts beyond the third would work past the end of the block.
    for (const int nparts : {1, 2, 3, 4, 8}) {
        const std::string path = dir.file(std::to_string(nparts) + "parts.wav");
        WAVE_OUT* out = wave_out_open(path.c_str(), 2, 11, 48000, 3);
        write_ramp(out, 2, 11, 3, 0.02);
        for (int p = 0; p < nparts; ++p)
            wave_out_scale(out, 2.0, p, nparts);
        wave_out_close(out);
        sound_ptr s(wave_read(path.c_str()));
        ASSERT_EQ(s->nsample, 11);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 11; ++i)
                EXPECT_FLOAT_EQ(static_cast<float>(s->buffs[c][i]),
                                std::min(1.0f, static_cast<float>(static_cast<float>((i + 1) * 0.02 * (c + 1)) * 2.0)))
                    << nparts << " parts, channel " << c << ", frame " << i;
    }
}

TEST_F(WaveBlocks, FailedWriteIsReportedByTheNextCallOfTheCallingThread)
{
    const std::string path = dir.file("w.wav");
    WAVE_OUT* out = wave_out_open(path.c_str(), 1, 8, 48000, 4);
    const std::array<double, 8> x{};
    const std::array<const double*, 1> at = {x.data()};
    // Beyond the block: as a worker thread would, the call returns.
    wave_out_frames(out, at.data(), 2, 4);
    auto [status, err] = refusal([&] { wave_out_next(out, 4); });
    EXPECT_EQ(status, 255);
    EXPECT_EQ(err, "SOUND LIB: Can not write data ... 16 [Bytes]\n");
    wave_out_abandon(out);
    EXPECT_TRUE(names().empty());
}

TEST_F(WaveBlocks, FailedReadIsReportedByTheNextCallOfTheCallingThread)
{
    const std::string path = dir.file("r.wav");
    sound_ptr s(sound_create(1, 100, 48000));
    wave_write(s.get(), path.c_str(), 3);
    WAVE_IN* in = wave_in_open(path.c_str(), 64);
    EXPECT_TRUE(wave_in_seekable(in));
    ASSERT_EQ(wave_in_next(in), 64);
    // The file loses its samples after the header was checked.
    ASSERT_EQ(truncate(path.c_str(), WAVE_HEADER_BYTES + 40), 0);
    std::vector<double> y(64);
    std::array<double*, 1> at = {y.data()};
    wave_in_frames(in, at.data(), 0, 32);
    auto [status, err] = refusal([&] { wave_in_next(in); });
    EXPECT_EQ(status, 255);
    EXPECT_EQ(err, "SOUND LIB: Imcomplete reading data ... the number of data read = 0\n");
    auto [status2, err2] = refusal([&] { wave_in_close(in); });
    EXPECT_EQ(status2, 255);
}

}  // namespace
