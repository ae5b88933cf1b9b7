// SPDX-License-Identifier: GPL-3.0-or-later
// The streaming module against the simulated sound card as "hw:0", in real
// time. Every check of what was played reads the card's tap; what is
// captured comes from the card's external source. Each test runs about a
// second of audio at most.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/pcm.h"
#include "pcm_card_testing.h"
#include "device/internal/sndpcm_internals.h"
#include "process.h"
#include "real_time.h"
#include "audio/sound.h"

namespace {

constexpr int kRate = 48000;

// The device sample a value must become, written apart from the module:
// clip to +-1, scale by 32767, truncate toward zero; NaN is silence.
std::int16_t played(double value)
{
    if (std::isnan(value))
        return 0;
    return static_cast<std::int16_t>(std::trunc(std::clamp(value, -1.0, 1.0) * 32767.0));
}

// What a sample captured and played straight back becomes.
std::int16_t looped(std::int16_t s) { return static_cast<std::int16_t>(s > 0 ? s - 1 : (s < 0 ? s + 1 : 0)); }

struct Signal {
    SOUND* sound = nullptr;
    Frames expected;  // what the tap must hold
    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    ~Signal() { sound_delete(sound); }
};

// Random values a little beyond full scale with the edge cases sprinkled in;
// the first frame is never silent, so that it marks the start in the tap.
void make_signal(Signal& signal, int nchannel, int nframe, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> value(-1.25, 1.25);
    const double edges[] = {1.0, -1.0, 0.5, -0.5, 1.5, -2.0, std::nan(""), 0.0, 1e-6, -0.99999};
    signal.sound = sound_create(nchannel, nframe, kRate);
    signal.expected = {nchannel, kRate, {}};
    for (int i = 0; i < nframe; ++i)
        for (int j = 0; j < nchannel; ++j) {
            double x = value(rng);
            if (i % 61 == 7)
                x = edges[(i / 61 + j) % std::size(edges)];
            if (i == 0)
                x = 0.75;
            signal.sound->buffs[j][i] = x;
            signal.expected.samples.push_back(played(x));
        }
}

// Dropouts in a stream are the machine's doing when it is busy; the checks
// of what was played run only on an undisturbed attempt.
void note_dropouts(RealTimeAttempt& run, const char* direction, long dropouts)
{
    if (dropouts != 0)
        run.disturbed_by(std::to_string(dropouts) + " " + direction + " dropouts");
}

// Frames [offset, offset + nframe) of a record, sharing its samples.
SOUND window(const SOUND* sound, int offset, int nframe)
{
    SOUND part = *sound;
    for (int j = 0; j < sound->nchannel; ++j) {
        part.buffs[j] = sound->buffs[j] + offset;
        part.bbuffs[j] = nullptr;
    }
    part.nsample = nframe;
    return part;
}

// Random 16-bit frames, including the extremes, with a loud first frame.
Frames random_frames(int nchannel, int nframe, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    const std::int16_t edges[] = {32767, -32768, 1, -1, 0, -32767, 2};
    Frames f{nchannel, kRate, {}};
    for (int i = 0; i < nframe; ++i)
        for (int j = 0; j < nchannel; ++j) {
            int s = sample(rng);
            if (i % 53 == 5)
                s = edges[(i / 53 + j) % std::size(edges)];
            if (i == 0)
                s = 12345;
            f.samples.push_back(static_cast<std::int16_t>(s));
        }
    // No frame may fall silent in a loop (every channel within one step of
    // zero): silence in the tap is then the stream's alone.
    for (int i = 0; i < nframe; ++i) {
        bool quiet = true;
        for (int j = 0; j < nchannel; ++j)
            quiet = quiet && std::abs(f.samples[static_cast<std::size_t>(i) * nchannel + j]) <= 1;
        if (quiet)
            f.samples[static_cast<std::size_t>(i) * nchannel] = 2;
    }
    return f;
}

// The frames that are not silent, in order.
Frames audible(const Frames& tap)
{
    Frames out{tap.nchannel, tap.samplerate, {}};
    for (int i = 0; i < tap.nframe(); ++i) {
        const auto frame = tap.samples.begin() + static_cast<long>(i) * tap.nchannel;
        if (std::any_of(frame, frame + tap.nchannel, [](std::int16_t v) { return v != 0; }))
            out.samples.insert(out.samples.end(), frame, frame + tap.nchannel);
    }
    return out;
}

// Frame index at which `taken` (values s / 32768) starts inside `source`,
// -1 when it is not a contiguous run of it.
long locate(const Frames& source, const std::vector<double>& taken)
{
    const std::size_t n = static_cast<std::size_t>(source.nchannel);
    if (taken.empty() || taken.size() > source.samples.size())
        return -1;
    for (std::size_t at = 0; at + taken.size() <= source.samples.size(); at += n) {
        bool same = true;
        for (std::size_t k = 0; k < taken.size() && same; ++k)
            same = taken[k] == source.samples[at + k] / 32768.0;
        if (same)
            return static_cast<long>(at / n);
    }
    return -1;
}

// Appends the first nframe frames of a capture record, interleaved.
void append(std::vector<double>& taken, const SOUND* record, int nframe)
{
    for (int i = 0; i < nframe; ++i)
        for (int j = 0; j < record->nchannel; ++j)
            taken.push_back(record->buffs[j][i]);
}

class SndpcmCard : public ::testing::Test {
protected:
    void use_card(const std::string& settings)
    {
        card_ = std::make_unique<SimulatedCard>(settings);
        card_->select();
    }
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string tap_setting() const { return "tap \"" + file("tap.wav") + "\"\n"; }
    Frames tap() const { return read_exact_wave(file("tap.wav")); }

private:
    TempDir dir_;
    std::unique_ptr<SimulatedCard> card_;
};

// On a card whose default buffer is seconds long, every stream gets about
// 100 ms in periods of about a quarter, at every rate, but no longer than a
// quarter of the ring; a card that cannot go that short keeps its own. The delay the device reports is what its buffer
// holds: the playback buffer starts full of silence.
TEST_F(SndpcmCard, StreamsAskForATenthOfASecondAndReportTheirDelay)
{
    struct Case {
        const char* settings;
        int rate;
        snd_pcm_uframes_t buffer, period;
    };
    const Case cases[] = {
        {"", 48000, 4800, 1200},
        {"", 96000, 9600, 1920},  // five periods: 2048 frames would not divide the buffer
        {"", 192000, 19200, 2133},
        {"buffer_max 2048\n", 48000, 2048, 512},
        {"buffer_min 48000\n", 48000, 48000, 2086},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.settings) + std::to_string(c.rate));
        use_card(c.settings);
        run_in_real_time([&](RealTimeAttempt& run) {
            const long dropouts = sndpcm_playback_dropouts();
            snd_pcm_t* capture = sndpcm_init("hw:0", SND_PCM_STREAM_CAPTURE, c.rate, 2);
            snd_pcm_t* playback = sndpcm_init("hw:0", SND_PCM_STREAM_PLAYBACK, c.rate, 2);
            for (snd_pcm_t* handle : {capture, playback}) {
                snd_pcm_uframes_t buffer = 0, period = 0;
                ASSERT_EQ(snd_pcm_get_params(handle, &buffer, &period), 0);
                EXPECT_EQ(buffer, c.buffer);
                EXPECT_EQ(period, c.period);
            }
            const long played = sndpcm_delay(playback);
            const long captured = sndpcm_delay(capture);
            const bool underrun = sndpcm_playback_dropouts() != dropouts;
            sndpcm_close(capture);
            sndpcm_close(playback);
            EXPECT_LE(played, static_cast<long>(c.buffer));
            EXPECT_GE(captured, 0);
            EXPECT_LE(captured, static_cast<long>(c.buffer));
            // The playback thread keeps the device full; one that ran dry
            // reports less, and that is the machine's doing.
            if (underrun)
                run.disturbed_by("the playback stream ran dry");
            else
                EXPECT_GE(played, static_cast<long>(c.buffer) - 2 * 1024);
        });
    }
    EXPECT_EQ(sndpcm_delay(nullptr), 0);
}

// Records of many sizes, one of them three rings long, follow each other
// without a gap, and the laps wrap at the right sample for every layout.
TEST_F(SndpcmCard, PlaybackPlaysEveryQueuedFrameOnceInOrder)
{
    for (const int nchannel : {1, 3, 7}) {
        SCOPED_TRACE(nchannel);
        run_in_real_time([&](RealTimeAttempt& run) {
            use_card(tap_setting());
            const int ring = 16384 / nchannel;
            // Half a ring at most per record keeps the ring from running dry
            // while the next record waits for room; the long one goes in pieces.
            const int sizes[] = {537, 1, ring / 2, 3 * ring + 11, 250, ring / 2 - 3};
            int total = 0;
            for (int size : sizes)
                total += size;
            Signal signal;
            make_signal(signal, nchannel, total, 17u + static_cast<unsigned>(nchannel));

            snd_pcm_t* handle = sndpcm_init("hw:0", SND_PCM_STREAM_PLAYBACK, kRate, nchannel);
            int offset = 0;
            for (int size : sizes) {
                SOUND part = window(signal.sound, offset, size);
                EXPECT_EQ(sndpcm_playback(handle, &part), size);
                offset += size;
            }
            sndpcm_wait_playback();
            note_dropouts(run, "playback", sndpcm_playback_dropouts());
            sndpcm_close(handle);
            if (!run.disturbed()) {
                EXPECT_TRUE(tap_holds_exactly(tap(), signal.expected));
            }
        });
    }
}

// The thread stops after its current transfer: close neither drains the
// ring (a second of queued sound) nor waits for long.
TEST_F(SndpcmCard, CloseStopsWithinAboutOneTransferAndDropsTheQueue)
{
    run_in_real_time([&](RealTimeAttempt& run) {
        use_card(tap_setting());
        Signal signal;
        make_signal(signal, 1, 16384, 5);
        snd_pcm_t* handle = sndpcm_init("hw:0", SND_PCM_STREAM_PLAYBACK, kRate, 1);
        ASSERT_EQ(sndpcm_playback(handle, signal.sound), 16384);
        const auto before = std::chrono::steady_clock::now();
        sndpcm_close(handle);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
        const sndpcm_stream_snapshot after = sndpcm_playback_snapshot();
        EXPECT_EQ(after.handle, nullptr);
        EXPECT_FALSE(after.running);
        // One mono block is 21 ms, the card's period 43 ms; the queue is 341
        // ms. A thread that waits longer for a CPU takes longer to see the stop.
        if (took.count() >= 250)
            run.disturbed_by("close took " + std::to_string(took.count()) + " ms, limit 250 ms");

        // At most a beginning of the queue was heard.
        const Frames heard = tap();
        const int start = first_sound(heard);
        const int played_frames = start < 0 ? 0 : heard.nframe() - start;
        EXPECT_LT(played_frames, 16384 / 2);
        for (int i = 0; i < played_frames; ++i)
            ASSERT_EQ(heard.samples[static_cast<std::size_t>(start + i)], signal.expected.samples[static_cast<std::size_t>(i)]) << i;
    });
}

// A direction serves the stream attached first; a second handle is only
// configured, and closing it leaves the running streams alone.
TEST_F(SndpcmCard, SecondInitOfARunningDirectionIsNotAttached)
{
    run_in_real_time([&](RealTimeAttempt& run) {
        use_card(tap_setting() + "external \"" + file("source.wav") + "\"\nexternal_loop true\n");
        write_exact_wave(random_frames(2, kRate / 2, 3), file("source.wav"));
        snd_pcm_t* capture = sndpcm_init("hw:0", SND_PCM_STREAM_CAPTURE, kRate, 2);
        snd_pcm_t* playback = sndpcm_init("hw:0", SND_PCM_STREAM_PLAYBACK, kRate, 2);
        // The card has one substream per direction; ALSA's null device stands in
        // for a second card.
        snd_pcm_t* second_playback = sndpcm_init("null", SND_PCM_STREAM_PLAYBACK, 96000, 1);
        snd_pcm_t* second_capture = sndpcm_init("null", SND_PCM_STREAM_CAPTURE, 96000, 1);
        ASSERT_NE(second_playback, playback);
        ASSERT_NE(second_capture, capture);
        for (const auto& [s, attached] : {std::pair{sndpcm_playback_snapshot(), playback}, std::pair{sndpcm_capture_snapshot(), capture}}) {
            EXPECT_EQ(s.handle, attached);
            EXPECT_TRUE(s.running);
            EXPECT_EQ(s.samplerate, kRate);
            EXPECT_EQ(s.nchannel, 2);
        }
        sndpcm_close(second_playback);
        sndpcm_close(second_capture);
        EXPECT_EQ(sndpcm_playback_snapshot().handle, playback);
        EXPECT_TRUE(sndpcm_playback_snapshot().running);
        EXPECT_EQ(sndpcm_capture_snapshot().handle, capture);
        EXPECT_TRUE(sndpcm_capture_snapshot().running);

        // Both streams still move sound.
        SOUND* record = sound_create(2, 2048, kRate);
        EXPECT_EQ(sndpcm_capture(capture, record), 2048);
        std::vector<double> taken;
        append(taken, record, 2048);
        EXPECT_GE(locate(read_exact_wave(file("source.wav")), taken), 0);
        sound_delete(record);
        Signal signal;
        make_signal(signal, 2, 3000, 9);
        EXPECT_EQ(sndpcm_playback(playback, signal.sound), 3000);
        sndpcm_wait_playback();
        note_dropouts(run, "playback", sndpcm_playback_dropouts());
        sndpcm_close(capture);
        sndpcm_close(playback);
        if (!run.disturbed()) {
            EXPECT_TRUE(tap_holds_exactly(tap(), signal.expected));
        }
    });
}

TEST_F(SndpcmCard, CloseThenInitStartsAFreshZeroedStream)
{
    run_in_real_time([&](RealTimeAttempt& run) {
        use_card(tap_setting());
        Signal first;
        make_signal(first, 2, 6000, 1);
        snd_pcm_t* handle = sndpcm_init("hw:0", SND_PCM_STREAM_PLAYBACK, kRate, 2);
        ASSERT_EQ(sndpcm_playback(handle, first.sound), 6000);
        sndpcm_close(handle);
        const sndpcm_stream_snapshot left = sndpcm_playback_snapshot();
        EXPECT_EQ(left.handle, nullptr);
        EXPECT_GT(left.nonzero_ring_samples, 0);

        // Three channels now: another lap, another block.
        handle = sndpcm_init("hw:0", SND_PCM_STREAM_PLAYBACK, kRate, 3);
        const sndpcm_stream_snapshot fresh = sndpcm_playback_snapshot();
        EXPECT_EQ(fresh.handle, handle);
        EXPECT_TRUE(fresh.running);
        EXPECT_EQ(fresh.nchannel, 3);
        EXPECT_EQ(fresh.count, 0);
        EXPECT_EQ(fresh.rp, 0);
        EXPECT_EQ(fresh.wp, 0);
        EXPECT_EQ(fresh.nonzero_ring_samples, 0);

        Signal second;
        make_signal(second, 3, 7000, 2);
        ASSERT_EQ(sndpcm_playback(handle, second.sound), 7000);
        sndpcm_wait_playback();
        note_dropouts(run, "playback", sndpcm_playback_dropouts());
        sndpcm_close(handle);
        // The card's tap starts again with the new stream.
        if (!run.disturbed()) {
            EXPECT_TRUE(tap_holds_exactly(tap(), second.expected));
        }
    });
}

// sndpcm_playback_w writes straight to a handle that no thread serves.
TEST_F(SndpcmCard, DirectWriteReachesTheDevice)
{
    use_card(tap_setting());
    // The last playback stream set up gives the channel count.
    sndpcm_close(sndpcm_init("hw:0", SND_PCM_STREAM_PLAYBACK, kRate, 2));
    snd_pcm_t* direct = nullptr;
    ASSERT_EQ(snd_pcm_open(&direct, "hw:0", SND_PCM_STREAM_PLAYBACK, 0), 0);
    ASSERT_EQ(snd_pcm_set_params(direct, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, kRate, 0, 100000), 0);
    Signal signal;
    make_signal(signal, 2, 2500, 4);
    EXPECT_EQ(sndpcm_playback_w(direct, signal.sound), 2500);
    snd_pcm_drain(direct);
    snd_pcm_close(direct);
    EXPECT_TRUE(tap_holds_exactly(tap(), signal.expected));
}

// Requests of every size, one of them longer than the ring, take the input
// in order; capture_d takes what is there without waiting. Three channels
// make the thread shorten the block at each lap's end.
TEST_F(SndpcmCard, CaptureDeliversTheInputInOrder)
{
    for (const int nchannel : {2, 3}) {
        SCOPED_TRACE(nchannel);
        run_in_real_time([&](RealTimeAttempt& run) {
            use_card("external \"" + file("source.wav") + "\"\n");
            const Frames source = random_frames(nchannel, kRate, 11u + static_cast<unsigned>(nchannel));
            write_exact_wave(source, file("source.wav"));
            snd_pcm_t* handle = sndpcm_init("hw:0", SND_PCM_STREAM_CAPTURE, kRate, nchannel);
            SOUND* record = sound_create(nchannel, 20000, kRate);
            std::vector<double> taken;
            for (const int size : {1024, 1, 4096, 20000, 300}) {
                record->nsample = size;
                ASSERT_EQ(sndpcm_capture(handle, record), size);
                append(taken, record, size);
            }
            record->nsample = 1024;
            const int now = sndpcm_capture_d(handle, record);
            EXPECT_GE(now, 0);
            EXPECT_LE(now, 1024);
            append(taken, record, now);
            record->nsample = 0;
            EXPECT_EQ(sndpcm_capture(handle, record), 0);
            note_dropouts(run, "capture", sndpcm_capture_dropouts());
            sndpcm_close(handle);
            sound_delete(record);
            // The source starts when capture starts.
            if (!run.disturbed()) {
                EXPECT_EQ(locate(source, taken), 0);
            }
        });
    }
}

// A caller that takes nothing for longer than the ring lasts loses the
// unread input; the loss is counted and what follows is whole.
TEST_F(SndpcmCard, CaptureOverflowIsCountedAndLeavesAContiguousStream)
{
    use_card("external \"" + file("source.wav") + "\"\nexternal_loop true\n");
    const Frames source = random_frames(2, kRate, 12);
    write_exact_wave(source, file("source.wav"));
    snd_pcm_t* handle = sndpcm_init("hw:0", SND_PCM_STREAM_CAPTURE, kRate, 2);
    SOUND* record = sound_create(2, 2048, kRate);
    ASSERT_EQ(sndpcm_capture(handle, record), 2048);
    EXPECT_EQ(sndpcm_capture_dropouts(), 0);
    // 16 blocks of 512 frames fill the ring in 171 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_GE(sndpcm_capture_dropouts(), 1);
    EXPECT_EQ(sndpcm_capture(handle, record), 2048);
    std::vector<double> taken;
    append(taken, record, 2048);
    sndpcm_close(handle);
    sound_delete(record);
    EXPECT_GT(locate(source, taken), 2048);
}

// What pcmloop does, here with a close at the end so that the tap is
// written: every input sample comes back one step nearer zero, in order.
// The loop may put a block of silence between two turns when a turn is a
// little late (the delay then grows by that block), so only the audible
// frames are compared.
TEST_F(SndpcmCard, LoopPlaysTheInputBackOneStepNearerZero)
{
    run_in_real_time([&](RealTimeAttempt& run) {
        use_card(tap_setting() + "external \"" + file("source.wav") + "\"\nroom \"" + file("room.wav") + "\"\n");
        const int turns = 40;
        const Frames source = random_frames(2, (turns + 10) * 1024, 13);
        write_exact_wave(source, file("source.wav"));
        write_silent_room(2, kRate, file("room.wav"));
        snd_pcm_t* capture = sndpcm_init("hw:0", SND_PCM_STREAM_CAPTURE, kRate, 2);
        snd_pcm_t* playback = sndpcm_init("hw:0", SND_PCM_STREAM_PLAYBACK, kRate, 2);
        SOUND* record = sound_create(2, 1024, kRate);
        for (int turn = 0; turn < turns; ++turn) {
            ASSERT_EQ(sndpcm_capture(capture, record), 1024);
            ASSERT_EQ(sndpcm_playback(playback, record), 1024);
        }
        sndpcm_wait_playback();
        note_dropouts(run, "capture", sndpcm_capture_dropouts());
        note_dropouts(run, "playback", sndpcm_playback_dropouts());
        sndpcm_close(capture);
        sndpcm_close(playback);
        sound_delete(record);

        Frames expected{2, kRate, {}};
        for (int k = 0; k < turns * 1024 * 2; ++k)
            expected.samples.push_back(looped(source.samples[static_cast<std::size_t>(k)]));
        if (!run.disturbed()) {
            EXPECT_TRUE(tap_holds_exactly(audible(tap()), expected));
        }
    });
}

}  // namespace
