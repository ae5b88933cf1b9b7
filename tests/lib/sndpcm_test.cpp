// SPDX-License-Identifier: GPL-3.0-or-later
// The streaming module's arithmetic and its refusals, without a sound card.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "device/pcm.h"
#include "device/internal/sndpcm_internals.h"

namespace {

// Checks the streaming arithmetic against worked tables: how long to sleep, how samples convert,
// where a ring lap ends and which device name a direction gets. Table rows hold inputs next to
// expected results and are mostly compared with EXPECT, so one bad row does not hide the ones
// after it. The closing tests make calls with no stream attached, and the fatal ones run in child
// processes so that their exit status and message can be checked.
struct SleepCase {
    const char* what;
    long got;
    long expected;
};

// The room and input helpers time one frame more than is missing: 2048 missing frames give 2049 *
// 1000000 / 48000 = 42687.5, cut to 42687. The wait helper gives 0 below 12288 samples and
// otherwise times what exceeds 4096: (16384 - 4096) / 2 = 6144 frames, 128000 us. The final wait
// adds one block to what is left: 2000 / 2 + 512 = 1512 frames, 31500 us.
TEST(SndpcmSleeps, ComputedTimesTruncateToWholeMicroseconds)
{
    const SleepCase cases[] = {
        // Stereo, 48000 Hz, 12288 samples queued, 4096 frames to queue: 2048 free.
        {"playback short of room", sndpcm_room_sleep_us(4096, 2048, 48000), 42687},
        {"playback with room", sndpcm_room_sleep_us(2048, 2048, 48000), 0},
        // Stereo, 48000 Hz, 2048 samples there, 4096 frames wanted.
        {"capture short of input", sndpcm_input_sleep_us(4096, 1024, 48000), 64020},
        {"capture with input", sndpcm_input_sleep_us(1024, 1024, 48000), 0},
        {"wait just under the threshold", sndpcm_wait_sleep_us(12287, 2, 48000), 0},
        {"wait just over the threshold", sndpcm_wait_sleep_us(12288, 2, 48000), 85333},
        {"wait on a full stereo ring", sndpcm_wait_sleep_us(16384, 2, 48000), 128000},
        {"wait on a full mono ring", sndpcm_wait_sleep_us(16384, 1, 48000), 256000},
        // The frame division is an integer division: 12291 - 4096 = 8195 -> 2731 frames.
        {"wait, three channels", sndpcm_wait_sleep_us(12291, 3, 48000), 56895},
        {"final wait on an empty stereo ring", sndpcm_wait_playback_sleep_us(0, 2, 48000, 0), 10666},
        {"final wait, 2000 samples left", sndpcm_wait_playback_sleep_us(2000, 2, 48000, 0), 31500},
        {"final wait, 5 channels", sndpcm_wait_playback_sleep_us(0, 5, 48000, 0), 4250},
        // A device buffer of 4096 frames still to play adds its 85333 us.
        {"final wait behind a full device buffer", sndpcm_wait_playback_sleep_us(0, 2, 48000, 4096), 96000},
        {"frames", sndpcm_frame_sleep_us(480, 48000), 10000},
        {"frames at 44100 Hz", sndpcm_frame_sleep_us(1, 44100), 22},
        // No stream has a rate yet: never a division by zero, never a long sleep.
        {"no rate", sndpcm_wait_playback_sleep_us(100, 2, 0, 0), 0},
        {"no channels", sndpcm_wait_sleep_us(16384, 0, 48000), 0},
        {"negative frames", sndpcm_frame_sleep_us(-5, 48000), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
}

// The scale is 32767 and the fraction is dropped toward zero: 0.5 gives 16383.5, so 16383. Values
// beyond 1 in magnitude, infinities included, stop at the ends, so the lowest result is -32767.
// NaN compares false with both limits and needs its own answer, 0.
TEST(SndpcmConversion, ValuesBecomeDeviceSamples)
{
    const struct {
        double value;
        std::int16_t sample;
    } cases[] = {
        {1.0, 32767},   {1.5, 32767},   {-1.0, -32767},  {-2.0, -32767}, {0.5, 16383},
        {-0.5, -16383}, {0.0, 0},       {1e-9, 0},       {-1e-9, 0},     {0.999999, 32766},
        {std::numeric_limits<double>::infinity(), 32767}, {-std::numeric_limits<double>::infinity(), -32767},
        {std::nan(""), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sndpcm_to_device(c.value), c.sample) << c.value;
}

TEST(SndpcmConversion, DeviceSamplesBecomeValues)
{
    // This direction divides by 32768, so the lowest sample is exactly -1.0 and the highest stays
    // short of 1.0. The quotients are exact in a double, so plain equality is enough.
    EXPECT_EQ(sndpcm_from_device(-32768), -1.0);
    EXPECT_EQ(sndpcm_from_device(32767), 0.999969482421875);
    EXPECT_EQ(sndpcm_from_device(16384), 0.5);
    EXPECT_EQ(sndpcm_from_device(0), 0.0);
}

// What a loop through capture and playback does to every possible sample.
TEST(SndpcmConversion, CaptureThenPlaybackMovesEverySampleOneStepTowardZero)
{
    for (int s = -32768; s <= 32767; ++s) {
        // The two scales differ: s / 32768 * 32767 falls just short of s, and truncation takes the
        // whole step. 16384 becomes 0.5 and then 16383; -32768 becomes -1.0 and then -32767.
        const int expected = s > 0 ? s - 1 : (s < 0 ? s + 1 : 0);
        ASSERT_EQ(sndpcm_to_device(sndpcm_from_device(static_cast<std::int16_t>(s))), expected) << s;
    }
}

// A lap ends at the first multiple of the channel count at or above 16384, so no frame is split at
// the wrap: 3277 * 5 = 16385. A block is the whole frames that fit in 1024 samples: 1024 / 5 =
// 204.
TEST(SndpcmRing, LapEndsAndBlocksForEveryChannelCount)
{
    const struct {
        int nchannel, lap, block;
    } cases[] = {
        {1, 16384, 1024}, {2, 16384, 512}, {3, 16386, 341}, {4, 16384, 256},
        {5, 16385, 204},  {6, 16386, 170}, {7, 16387, 146}, {8, 16384, 128},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sndpcm_lap_end(c.nchannel), c.lap) << c.nchannel;
        EXPECT_EQ(sndpcm_block_frames(c.nchannel), c.block) << c.nchannel;
        // The last frame of a lap fits the 16 spare samples.
        EXPECT_LE(c.lap - 16384, 15);
    }
}

// Clears the variables on both sides of each test, so a device set in the surrounding shell cannot
// change the expected names and one test's settings do not reach the next.
class SndpcmDeviceName : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : kNames)
            unsetenv(name);
    }
    void TearDown() override { SetUp(); }
    static constexpr const char* kNames[] = {"AUDIO_DEVICE", "AUDIO_PLAYBACK_DEVICE", "AUDIO_CAPTURE_DEVICE"};
};

TEST_F(SndpcmDeviceName, EnvironmentOverridesTheDefaultPerDirection)
{
    const struct {
        const char* both;
        const char* playback;
        const char* capture;
        std::string expected_playback;
        std::string expected_capture;
    } cases[] = {
        {nullptr, nullptr, nullptr, "hw:0", "hw:0"},
        {"hw:1", nullptr, nullptr, "hw:1", "hw:1"},
        {"hw:1", "plughw:2", nullptr, "plughw:2", "hw:1"},
        {"hw:1", nullptr, "hw:3", "hw:1", "hw:3"},
        {nullptr, "out", "in", "out", "in"},
        // An empty value counts as unset.
        {"", "", "", "hw:0", "hw:0"},
        {"hw:1", "", "", "hw:1", "hw:1"},
    };
    for (const auto& c : cases) {
        // A row sets only its non-null variables, so without this the hw:1 of one row would still
        // apply in the next.
        SetUp();
        // Null leaves the variable unset, while an empty string is really set, which keeps the two
        // cases apart.
        if (c.both != nullptr)
            setenv("AUDIO_DEVICE", c.both, 1);
        if (c.playback != nullptr)
            setenv("AUDIO_PLAYBACK_DEVICE", c.playback, 1);
        if (c.capture != nullptr)
            setenv("AUDIO_CAPTURE_DEVICE", c.capture, 1);
        EXPECT_EQ(sndpcm_device_name(SND_PCM_STREAM_PLAYBACK), c.expected_playback);
        EXPECT_EQ(sndpcm_device_name(SND_PCM_STREAM_CAPTURE), c.expected_capture);
    }
}

// Without an attached stream a streaming call must end the process rather
// than wait for a thread that does not exist.
TEST(SndpcmWithoutStream, StreamingCallsAreFatal)
{
    // In this style the child runs the test program afresh up to the checked statement instead of
    // carrying on from a bare fork, which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SOUND* record = sound_create(2, 16, 48000);
    const ::testing::ExitedWithCode status1(1);
    // The call runs in the child, so record stays valid here for the checks that follow. The
    // anchors require the message to be all that stderr holds.
    EXPECT_EXIT(sndpcm_playback(nullptr, record), status1, "^PCM SOUND LIB: no playback stream is open\n$");
    EXPECT_EXIT(sndpcm_playback_w(nullptr, record), status1, "^PCM SOUND LIB: no playback stream is open\n$");
    EXPECT_EXIT(sndpcm_capture(nullptr, record), status1, "^PCM SOUND LIB: no capture stream is open\n$");
    EXPECT_EXIT(sndpcm_capture_d(nullptr, record), status1, "^PCM SOUND LIB: no capture stream is open\n$");
    // Even an empty record is refused: the caller's sequence is wrong.
    record->nsample = 0;
    EXPECT_EXIT(sndpcm_playback(nullptr, record), status1, "no playback stream is open");
    sound_delete(record);
}

TEST(SndpcmWithoutStream, NothingIsCountedAndCloseOfNullIsHarmless)
{
    EXPECT_EQ(sndpcm_playback_dropouts(), 0);
    EXPECT_EQ(sndpcm_capture_dropouts(), 0);
    sndpcm_close(nullptr);
    EXPECT_EQ(sndpcm_playback_snapshot().handle, nullptr);
    EXPECT_EQ(sndpcm_capture_snapshot().handle, nullptr);
}

}  // namespace
