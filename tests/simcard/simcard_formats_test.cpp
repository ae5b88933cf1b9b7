// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated card as today's interfaces are on "hw:": one sample format,
// fixed channel counts, up to ten outputs and a microphone on any input.
// Driven through the real libasound; the loops run in real time.
#include "pcm_card_testing.h"
#include "process.h"
#include "real_time.h"
#include "audio/sound.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Plays known samples into the simulated card through libasound and checks word by word what its
// capture devices and its tap give back. Samples are handled as 32-bit words: put_word packs them
// into the card's format, loop_words plays and captures, and word_of unpacks the result. The two
// streams never start at an exactly known distance, so each loop test finds the first word that is
// not zero and aligns the expected signal there. A run that the machine disturbed is reported to
// its RealTimeAttempt and left before its samples are compared. Each test selects its card before
// it opens a device.
struct Pcm {
    // Null until an open succeeds, which is how the destructor knows whether there is anything to
    // close.
    snd_pcm_t* handle = nullptr;
    Pcm() = default;
    // The struct owns its handle: a copy would close the same PCM twice.
    Pcm(const Pcm&) = delete;
    Pcm& operator=(const Pcm&) = delete;
    ~Pcm()
    {
        if (handle)
            snd_pcm_close(handle);
    }
};

// The physical width counts padding as well: 3 bytes for S24_3LE, 4 for S32_LE, 1 for U8.
unsigned int sample_bytes(snd_pcm_format_t f) { return static_cast<unsigned int>(snd_pcm_format_physical_width(f)) / 8; }

// Opens a PCM on the card with the format and channel count given, a
// buffer near 100 ms.
int open_pcm(Pcm& pcm, const char* name, snd_pcm_stream_t stream, snd_pcm_format_t format, unsigned int channels)
{
    // The handle goes straight into the caller's Pcm, so a failure in any later step still leaves
    // it to be closed there.
    int err = snd_pcm_open(&pcm.handle, name, stream, 0);
    if (err < 0)
        return err;
    snd_pcm_hw_params_t* params = nullptr;
    // Stack memory that lasts until this function returns; it must not be freed.
    snd_pcm_hw_params_alloca(&params);
    // At 48000 Hz this is 100 ms of buffer and 25 ms of period. The "near" calls write the size
    // actually chosen back into these variables.
    snd_pcm_uframes_t frames = 4800, period = 1200;
    // The first call fills params with all that the device can do, and each setter narrows it, so
    // the order matters. The chain stops at the first failure with its code in err. Format, rate
    // and channels must match exactly; only the buffer and period sizes may give way.
    if ((err = snd_pcm_hw_params_any(pcm.handle, params)) < 0 ||
        (err = snd_pcm_hw_params_set_access(pcm.handle, params, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (err = snd_pcm_hw_params_set_format(pcm.handle, params, format)) < 0 ||
        (err = snd_pcm_hw_params_set_rate(pcm.handle, params, 48000, 0)) < 0 ||
        (err = snd_pcm_hw_params_set_channels(pcm.handle, params, channels)) < 0 ||
        (err = snd_pcm_hw_params_set_buffer_size_near(pcm.handle, params, &frames)) < 0 ||
        (err = snd_pcm_hw_params_set_period_size_near(pcm.handle, params, &period, nullptr)) < 0 ||
        (err = snd_pcm_hw_params(pcm.handle, params)) < 0)
        return err;
    // Leaves the stream prepared, not running. No software parameters are set, so libasound's
    // default start threshold of one frame holds: the first write starts a playback, while a
    // capture waits for snd_pcm_start or its first read.
    return snd_pcm_prepare(pcm.handle);
}

// A word: the sample as a 32-bit integer, full scale 2^31 (the card's own
// representation), and the format's bytes of it.
std::int32_t word_of(const unsigned char* b, snd_pcm_format_t f)
{
    // The sample's bytes go to the top of the word and the bits below stay zero, so all formats
    // share one scale. S16_LE bytes 00 40 give 0x40000000, half of full scale. Building it
    // unsigned lets the top byte reach the sign bit; the cast at the end makes it negative where
    // due.
    std::uint32_t u = 0;
    switch (f) {
    // U8 is offset binary, with silence at 0x80. Flipping the top bit makes it signed: 0x80
    // becomes 0, and 0xC0 becomes 0x40000000.
    case SND_PCM_FORMAT_U8: u = static_cast<std::uint32_t>(b[0] ^ 0x80u) << 24; break;
    case SND_PCM_FORMAT_S16_LE: u = (static_cast<std::uint32_t>(b[0]) << 16) | (static_cast<std::uint32_t>(b[1]) << 24); break;
    case SND_PCM_FORMAT_S24_3LE:
        u = (static_cast<std::uint32_t>(b[0]) << 8) | (static_cast<std::uint32_t>(b[1]) << 16) | (static_cast<std::uint32_t>(b[2]) << 24);
        break;
    // Every other format is taken as four bytes in the host's own order, which equals the _LE
    // layout on a little-endian machine.
    default: std::memcpy(&u, b, 4); break;
    }
    return static_cast<std::int32_t>(u);
}

// The inverse of word_of, except that the bits the format cannot hold are cut off, not rounded.
// 0x12345678 as S24_3LE is stored as 56 34 12 and comes back as 0x12345600. The buffer at b must
// have room for sample_bytes(f) bytes.
void put_word(std::int32_t w, unsigned char* b, snd_pcm_format_t f)
{
    const auto u = static_cast<std::uint32_t>(w);
    switch (f) {
    case SND_PCM_FORMAT_U8: b[0] = static_cast<unsigned char>((u >> 24) ^ 0x80u); break;
    case SND_PCM_FORMAT_S16_LE: b[0] = static_cast<unsigned char>(u >> 16); b[1] = static_cast<unsigned char>(u >> 24); break;
    case SND_PCM_FORMAT_S24_3LE:
        b[0] = static_cast<unsigned char>(u >> 8); b[1] = static_cast<unsigned char>(u >> 16); b[2] = static_cast<unsigned char>(u >> 24);
        break;
    default: std::memcpy(b, &u, 4); break;
    }
}

// What a converter of this format keeps of a word: 8 bits, 16, or 24.
std::int32_t resolution_of(std::int32_t w, snd_pcm_format_t f)
{
    // S32_LE shares the 24-bit mask: put_word sends all 32 bits, but the low 8 are expected back
    // as zero. Masking rounds downwards, so -1 becomes -256 at 24 bits.
    const std::uint32_t mask = f == SND_PCM_FORMAT_U8       ? 0xFF000000u
                               : f == SND_PCM_FORMAT_S16_LE ? 0xFFFF0000u
                                                            : 0xFFFFFF00u;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(w) & mask);
}

// Silence played before the signal, to let the capture start first.
constexpr std::size_t kPriming = 2048;
// The silence a test plays after its signal beyond kPriming: the most by
// which the two streams' starts may lie apart for the capture to hold it.
constexpr std::size_t kStartsApart = 4096;

// Plays `played` (frames of pch words) behind kPriming frames of silence and
// captures as many frames of cch words, capture started first, in blocks of
// 1024 frames. Empty when the machine made either side miss its buffer, or
// started the streams further apart than kStartsApart frames (measured
// from before the capture's start to the end of the first write, plus the
// card block to which each start is rounded): the captured signal would
// then run past the end.
std::vector<std::int32_t> loop_words(Pcm& playback, Pcm& capture, const std::vector<std::int32_t>& played, unsigned int pch,
                                     unsigned int cch, snd_pcm_format_t format, RealTimeAttempt& run)
{
    constexpr std::size_t block = 1024;
    const unsigned int bytes = sample_bytes(format);
    // played must hold whole frames. The capture is given the same number of frames, though its
    // channel count may differ.
    const std::size_t frames = played.size() / pch;
    std::vector<unsigned char> out(frames * pch * bytes), in(frames * cch * bytes);
    for (std::size_t k = 0; k < played.size(); ++k)
        put_word(played[k], &out[k * bytes], format);
    // Silence goes through put_word because it is not a zero byte in every format: in U8 it is
    // 0x80.
    std::vector<unsigned char> priming(kPriming * pch * bytes);
    for (std::size_t k = 0; k < kPriming * pch; ++k)
        put_word(0, &priming[k * bytes], format);
    const auto before = std::chrono::steady_clock::now();
    // Started by hand, so that the capture already runs when the first write starts the playback
    // and cannot miss the signal's beginning.
    EXPECT_EQ(snd_pcm_start(capture.handle), 0);
    EXPECT_EQ(snd_pcm_writei(playback.handle, priming.data(), kPriming), static_cast<snd_pcm_sframes_t>(kPriming));
    // Elapsed time as frames at 48000 Hz, plus the allowance for rounding. A start that took 10 ms
    // counts as 480 + 257 = 737 frames; the limit of 4096 is passed just short of 80 ms.
    const double apart = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count() * 48000.0 + 257;
    if (apart > kStartsApart) {
        // The empty result is no capture at all: callers must ask run.disturbed() before they look
        // at the words.
        run.disturbed_by("the streams started up to " + std::to_string(apart) + " frames apart");
        return {};
    }
    // Each pass writes a block before it reads one, and the blocking read paces the loop. The 2048
    // priming frames stay queued ahead, so the playback has about 43 ms in hand while the loop
    // waits for the capture.
    for (std::size_t done = 0; done < frames; done += block) {
        const std::size_t n = std::min(block, frames - done);
        const snd_pcm_sframes_t w = snd_pcm_writei(playback.handle, &out[done * pch * bytes], n);
        const snd_pcm_sframes_t r = snd_pcm_readi(capture.handle, &in[done * cch * bytes], n);
        // After an xrun on either side frames are missing, and a comparison by position would mean
        // nothing.
        if (w == -EPIPE || r == -EPIPE) {
            run.disturbed_by("an xrun at frame " + std::to_string(done));
            return {};
        }
        EXPECT_EQ(w, static_cast<snd_pcm_sframes_t>(n)) << snd_strerror(static_cast<int>(w));
        EXPECT_EQ(r, static_cast<snd_pcm_sframes_t>(n)) << snd_strerror(static_cast<int>(r));
    }
    std::vector<std::int32_t> captured(frames * cch);
    for (std::size_t k = 0; k < captured.size(); ++k)
        captured[k] = word_of(&in[k * bytes], format);
    return captured;
}

// A format added here also needs its case in word_of, put_word and resolution_of, whose fallbacks
// assume four bytes and 24 kept bits.
const snd_pcm_format_t kCardFormats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_U8};

// The card offers one format and, when its settings give one, one channel
// count per direction; nothing else is accepted on "hw:".
TEST(SimulatedCardFormats, OffersOnlyItsFormatAndItsChannelCounts)
{
    // Both directions of hw:0 share one format but have their own channel counts; the microphone
    // on hw:1 has a format and count of its own.
    struct Case {
        snd_pcm_format_t format;
        unsigned int playback, capture;
        snd_pcm_format_t mic_format;
        unsigned int mic;
    };
    const Case cases[] = {
        {SND_PCM_FORMAT_S16_LE, 2, 2, SND_PCM_FORMAT_S16_LE, 2},
        {SND_PCM_FORMAT_S32_LE, 2, 1, SND_PCM_FORMAT_S24_3LE, 1},
        {SND_PCM_FORMAT_S24_3LE, 8, 4, SND_PCM_FORMAT_S32_LE, 1},
        {SND_PCM_FORMAT_S32_LE, 10, 10, SND_PCM_FORMAT_S16_LE, 4},
        {SND_PCM_FORMAT_U8, 1, 2, SND_PCM_FORMAT_U8, 1},
    };
    // S24_LE and FLOAT_LE are in no case above, so every device must refuse them. The other four
    // are each accepted somewhere and refused elsewhere.
    const snd_pcm_format_t asked[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S24_3LE,
                                      SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_U8};
    for (const Case& c : cases) {
        // One setting to a line, with format names in quotes and numbers bare.
        const std::string settings = std::string("format \"") + snd_pcm_format_name(c.format) +
                                     "\"\nplayback_channels " + std::to_string(c.playback) + "\ncapture_channels " +
                                     std::to_string(c.capture) + "\nmic_format \"" + snd_pcm_format_name(c.mic_format) +
                                     "\"\nmic_channels " + std::to_string(c.mic);
        SimulatedCard card(settings);
        card.select();
        struct Device {
            const char* name;
            snd_pcm_stream_t stream;
            snd_pcm_format_t format;
            unsigned int channels;
        };
        for (const Device& d : {Device{"hw:0", SND_PCM_STREAM_PLAYBACK, c.format, c.playback},
                                Device{"hw:0", SND_PCM_STREAM_CAPTURE, c.format, c.capture},
                                Device{"hw:1", SND_PCM_STREAM_CAPTURE, c.mic_format, c.mic}}) {
            Pcm pcm;
            ASSERT_EQ(snd_pcm_open(&pcm.handle, d.name, d.stream, 0), 0) << settings;
            snd_pcm_hw_params_t* params = nullptr;
            snd_pcm_hw_params_alloca(&params);
            // The test calls below only ask and do not narrow params, so each question is put to
            // the device's whole offer.
            ASSERT_GE(snd_pcm_hw_params_any(pcm.handle, params), 0);
            for (snd_pcm_format_t f : asked)
                EXPECT_EQ(snd_pcm_hw_params_test_format(pcm.handle, params, f) == 0, f == d.format)
                    << d.name << (d.stream == SND_PCM_STREAM_PLAYBACK ? " playback " : " capture ")
                    << snd_pcm_format_name(f) << " with " << settings;
            // Runs one past 10, the largest count in the cases. Comparing two truth values checks
            // the refusals as well as the one count accepted.
            for (unsigned int ch = 1; ch <= 11; ++ch)
                EXPECT_EQ(snd_pcm_hw_params_test_channels(pcm.handle, params, ch) == 0, ch == d.channels)
                    << d.name << (d.stream == SND_PCM_STREAM_PLAYBACK ? " playback, " : " capture, ") << ch
                    << " channels with " << settings;
        }
    }
}

// Each setting is wrong in its kind or its range, and stands alone on a fresh card. Those for the
// capture or the microphone must also fail the open, although only the playback of hw:0 is asked
// for.
TEST(SimulatedCardFormats, SettingsOutsideWhatCardsOfferFailTheOpen)
{
    for (const char* settings : {"format \"FLOAT_LE\"", "format \"S24_LE\"", "format 16", "mic_format \"S8\"",
                                 "playback_channels 0", "playback_channels 11", "capture_channels -1",
                                 "mic_channels 12", "mic_input 0", "mic_input 11", "capture_channels two"}) {
        SimulatedCard card(settings);
        card.select();
        Pcm pcm;
        EXPECT_LT(snd_pcm_open(&pcm.handle, "hw:0", SND_PCM_STREAM_PLAYBACK, 0), 0) << settings;
    }
}

// Through the identity loop, every format returns every sample at its
// resolution, and the tap holds what was played exactly at it: a 32-bit
// sample's low 8 bits are not heard.
TEST(SimulatedCardFormats, EveryFormatLoopsAndTapsExactlyAtItsResolution)
{
    constexpr unsigned int latency = 100;
    constexpr std::size_t lead = 1024, length = 8192, tail = kPriming + kStartsApart;
    // The fixed seed gives the same signal in every run and for every format.
    std::mt19937 gen(5);
    // Without bounds the distribution draws from 0 to 2^31 - 1.
    std::uniform_int_distribution<std::int32_t> any;
    std::vector<std::int32_t> signal(length * 2);
    for (auto& w : signal)
        w = any(gen);
    std::vector<std::int32_t> played((lead + length + tail) * 2, 0);
    std::copy(signal.begin(), signal.end(), played.begin() + lead * 2);
    for (snd_pcm_format_t format : kCardFormats) {
        SCOPED_TRACE(snd_pcm_format_name(format));
        // Made only for its file(): the tap's path must be known before the settings of the card
        // under test can be written.
        const SimulatedCard scratch;
        const std::string tap_file = scratch.file("tap.wav");
        SimulatedCard card(std::string("format \"") + snd_pcm_format_name(format) + "\"\nlatency " +
                           std::to_string(latency) + "\ntap \"" + tap_file + "\"");
        card.select();
        std::vector<std::int32_t> expected(signal.size());
        for (std::size_t k = 0; k < signal.size(); ++k)
            expected[k] = resolution_of(signal[k], format);
        run_in_real_time([&](RealTimeAttempt& run) {
            std::vector<std::int32_t> captured;
            {
                // This scope closes both devices before the tap file is read back below.
                Pcm capture, playback;
                ASSERT_EQ(open_pcm(capture, "hw:0", SND_PCM_STREAM_CAPTURE, format, 2), 0);
                ASSERT_EQ(open_pcm(playback, "hw:0", SND_PCM_STREAM_PLAYBACK, format, 2), 0);
                captured = loop_words(playback, capture, played, 2, 2, format, run);
            }
            // The capture may be empty here, and a failed comparison would blame the card for the
            // machine's delay.
            if (run.disturbed())
                return;
            auto at = std::find_if(captured.begin(), captured.end(), [](std::int32_t w) { return w != 0; });
            ASSERT_NE(at, captured.end()) << "the played signal never arrived";
            // Rounds down to the start of a frame, in case the first frame is zero in channel 0
            // only: a find at word 2049 gives offset 2048.
            const auto offset = static_cast<std::size_t>(at - captured.begin()) / 2 * 2;
            ASSERT_GE(captured.size(), offset + expected.size());
            for (std::size_t k = 0; k < expected.size(); ++k)
                ASSERT_EQ(captured[offset + k], expected[k]) << "frame " << k / 2 << " channel " << k % 2;
            SOUND* tap = wave_read(tap_file.c_str());
            ASSERT_EQ(tap->nchannel, 2);
            std::vector<std::int32_t> tapped_words;
            for (int i = 0; i < tap->nsample; ++i)
                for (int j = 0; j < 2; ++j) {
                    // Brings the tap's samples back to the scale of words, 0.5 becoming 2^30. A
                    // fraction left over would mean that the tap holds something no word can
                    // express.
                    const double w = tap->buffs[j][i] * 2147483648.0;
                    tapped_words.push_back(static_cast<std::int32_t>(w));
                    ASSERT_EQ(w, std::nearbyint(w)) << "frame " << i << " of the tap lies between words";
                }
            sound_delete(tap);
            auto first = std::find_if(tapped_words.begin(), tapped_words.end(), [](std::int32_t w) { return w != 0; });
            ASSERT_NE(first, tapped_words.end());
            // Aligned on its own: the tap's first sound need not lie at the same offset as the
            // capture's.
            const auto from = static_cast<std::size_t>(first - tapped_words.begin()) / 2 * 2;
            ASSERT_GE(tapped_words.size(), from + expected.size());
            for (std::size_t k = 0; k < expected.size(); ++k)
                ASSERT_EQ(tapped_words[from + k], expected[k]) << "tap frame " << k / 2 << " channel " << k % 2;
        });
    }
}

// A room of eight loudspeakers on a card of ten outputs: each output is heard
// through its own response, the two beyond the room's channels not at all.
TEST(SimulatedCardFormats, EachOfEightLoudspeakersIsHeardThroughItsOwnResponse)
{
    SimulatedCard scratch;
    const std::string room = scratch.file("room8.wav");
    std::vector<std::string> argv{SIMCARD_ROOMGEN, "--e", room, "48000", "200", "0", "1"};
    // The delays all differ and the levels change in size and sign, so an output heard through
    // another's response shows up in place, level or polarity. Each pair becomes one argument, the
    // first "12:0.900000".
    const long delays[] = {12, 30, 47, 61, 80, 95, 120, 150};
    const double levels[] = {0.9, -0.8, 0.7, -0.6, 0.5, -0.4, 0.3, -0.25};
    for (int j = 0; j < 8; ++j)
        argv.push_back(std::to_string(delays[j]) + ":" + std::to_string(levels[j]));
    // The room file must exist before the card is opened, since a room that cannot be read fails
    // the open.
    const RunResult made = run_program(argv);
    ASSERT_EQ(made.status, 0) << made.err;
    SimulatedCard card("format \"S32_LE\"\nplayback_channels 10\ncapture_channels 1\nroom \"" + room + "\"");
    card.select();
    constexpr unsigned int outputs = 10;
    // The spacing exceeds the longest delay, 150 frames, so each click is answered before the next
    // output's begins.
    constexpr std::size_t lead = 2048, spacing = 1000;
    constexpr std::int32_t click = 1 << 30; // 0.5
    std::vector<std::int32_t> played((lead + spacing * outputs + kPriming + kStartsApart) * outputs, 0);
    // One click per output, each in its own stretch: output 4 (j = 3) clicks at frame 2048 + 3000,
    // which is word 50483.
    for (unsigned int j = 0; j < outputs; ++j)
        played[(lead + spacing * j) * outputs + j] = click;
    run_in_real_time([&](RealTimeAttempt& run) {
        std::vector<std::int32_t> captured;
        {
            Pcm capture, playback;
            ASSERT_EQ(open_pcm(capture, "hw:0", SND_PCM_STREAM_CAPTURE, SND_PCM_FORMAT_S32_LE, 1), 0);
            ASSERT_EQ(open_pcm(playback, "hw:0", SND_PCM_STREAM_PLAYBACK, SND_PCM_FORMAT_S32_LE, outputs), 0);
            captured = loop_words(playback, capture, played, outputs, 1, SND_PCM_FORMAT_S32_LE, run);
        }
        if (run.disturbed())
            return;
        const auto first = std::find_if(captured.begin(), captured.end(), [](std::int32_t w) { return w != 0; });
        // start is where output 1's click would lie without its delay. If the first sound is at
        // frame 5000, start is 4988, and output 2 must be heard at 4988 + 1000 + 30 = 6018.
        ASSERT_NE(first, captured.end()) << "nothing was heard";
        // Output 1's click arrives after its own delay: that places the rest.
        const std::size_t start = static_cast<std::size_t>(first - captured.begin()) - static_cast<std::size_t>(delays[0]);
        ASSERT_GE(captured.size(), start + spacing * outputs);
        for (unsigned int j = 0; j < outputs; ++j) {
            // Every frame of the stretch is checked, not only the peak, so stray sound fails as
            // well. For outputs 9 and 10 the whole stretch must be silent.
            for (std::size_t k = 0; k < spacing; ++k) {
                const std::size_t at = start + spacing * j + k;
                const bool direct = j < 8 && k == static_cast<std::size_t>(delays[j]);
                const double expected = direct ? 0.5 * levels[j] : 0.0;
                // The tolerance is 0.6 of a 24-bit step (2^-23), enough for rounding to the
                // nearest step but not for an error of a whole one.
                ASSERT_NEAR(captured[at] / 2147483648.0, expected, 0.6 / 8388608.0)
                    << "output " << j + 1 << ", " << k << " frames after its click";
            }
        }
    });
}

// A microphone on input 2 of a four-input card: that input alone hears the
// loudspeakers (without a room, each as it is played); the others hear
// nothing but the noise, here none.
TEST(SimulatedCardFormats, OnlyTheMicrophonesInputHearsTheLoudspeakers)
{
    SimulatedCard card("format \"S24_3LE\"\nplayback_channels 2\ncapture_channels 4\nmic_input 2");
    card.select();
    constexpr std::size_t lead = 2048, length = 4096, tail = kPriming + kStartsApart;
    std::mt19937 gen(8);
    std::uniform_int_distribution<std::int32_t> half(-(1 << 29), 1 << 29);
    std::vector<std::int32_t> played((lead + length + tail) * 2, 0);
    // The first 2048 signal frames go to output 1 and the rest to output 2. Only one output sounds
    // at a time, so the input must match whichever is playing.
    for (std::size_t k = lead; k < lead + length; ++k)
        played[k * 2 + (k < lead + length / 2 ? 0 : 1)] = resolution_of(half(gen), SND_PCM_FORMAT_S24_3LE);
    run_in_real_time([&](RealTimeAttempt& run) {
        std::vector<std::int32_t> captured;
        {
            Pcm capture, playback;
            ASSERT_EQ(open_pcm(capture, "hw:0", SND_PCM_STREAM_CAPTURE, SND_PCM_FORMAT_S24_3LE, 4), 0);
            ASSERT_EQ(open_pcm(playback, "hw:0", SND_PCM_STREAM_PLAYBACK, SND_PCM_FORMAT_S24_3LE, 2), 0);
            captured = loop_words(playback, capture, played, 2, 4, SND_PCM_FORMAT_S24_3LE, run);
        }
        if (run.disturbed())
            return;
        // The size in words serves as "not found yet". A frame number is at most a quarter of it,
        // so the two cannot be confused.
        std::size_t start = captured.size();
        for (std::size_t k = 0; k < captured.size(); ++k) {
            // Words are interleaved by four, and remainder 1 is input 2. The other three must be
            // zero throughout, before and after the signal too.
            if (k % 4 != 1) {
                ASSERT_EQ(captured[k], 0) << "input " << k % 4 + 1 << " at frame " << k / 4;
            } else if (captured[k] != 0 && start == captured.size()) {
                start = k / 4;
            }
        }
        ASSERT_LT(start, captured.size()) << "input 2 heard nothing";
        ASSERT_GE(captured.size() / 4, start + length);
        // One of the two terms is always zero, so the sum is simply the sample of the output that
        // was playing and cannot overflow.
        for (std::size_t k = 0; k < length; ++k)
            ASSERT_EQ(captured[(start + k) * 4 + 1], played[(lead + k) * 2] + played[(lead + k) * 2 + 1]) << "frame " << k;
    });
}

// Card 1, the microphone, on a clock of its own (at 0 ppm its converter
// passes every frame, later): a 24-bit microphone of one channel hears a
// 24-bit interface's first output exactly.
TEST(SimulatedCardFormats, TheMicrophoneCardHearsAtItsOwnFormatAndChannels)
{
    SimulatedCard card("format \"S32_LE\"\nplayback_channels 2\nmic_format \"S24_3LE\"\nmic_channels 1\nmic_ppm 0");
    card.select();
    constexpr std::size_t lead = 12000, length = 12000;
    std::mt19937 gen(4);
    std::uniform_int_distribution<std::int32_t> any;
    std::vector<std::int32_t> signal(length);
    // 0x100 is the lowest bit that 24 bits keep. With it set no sample turns to zero, so the first
    // nonzero word captured is exactly signal[0].
    for (auto& w : signal)
        w = resolution_of(any(gen) | 0x100, SND_PCM_FORMAT_S32_LE);  // never silent
    std::vector<unsigned char> played((lead + length + 12000) * 2 * 4, 0);
    for (std::size_t k = 0; k < length; ++k) {
        put_word(signal[k], &played[((lead + k) * 2) * 4], SND_PCM_FORMAT_S32_LE);
        // Loud noise on output 2 makes any leak into the microphone break the exact comparison
        // below.
        put_word(any(gen), &played[((lead + k) * 2 + 1) * 4], SND_PCM_FORMAT_S32_LE);  // not heard: output 2
    }
    // loop_words takes one format for both sides; here the playback is S32_LE and the microphone
    // S24_3LE, so the loop is written out with 8 bytes per frame played and 3 per frame heard.
    run_in_real_time([&](RealTimeAttempt& run) {
        Pcm playback, microphone;
        ASSERT_EQ(open_pcm(playback, "hw:0", SND_PCM_STREAM_PLAYBACK, SND_PCM_FORMAT_S32_LE, 2), 0);
        ASSERT_EQ(open_pcm(microphone, "hw:1", SND_PCM_STREAM_CAPTURE, SND_PCM_FORMAT_S24_3LE, 1), 0);
        ASSERT_EQ(snd_pcm_start(microphone.handle), 0);
        const std::vector<unsigned char> priming(kPriming * 2 * 4, 0);  // keeps the playback ahead of the reads
        ASSERT_EQ(snd_pcm_writei(playback.handle, priming.data(), kPriming), static_cast<snd_pcm_sframes_t>(kPriming));
        constexpr std::size_t frames = lead + length + 12000;
        std::vector<unsigned char> heard(frames * 3);
        for (std::size_t done = 0; done < frames; done += 1024) {
            const std::size_t n = std::min<std::size_t>(1024, frames - done);
            const snd_pcm_sframes_t w = snd_pcm_writei(playback.handle, &played[done * 2 * 4], n);
            const snd_pcm_sframes_t r = snd_pcm_readi(microphone.handle, &heard[done * 3], n);
            if (w == -EPIPE || r == -EPIPE) {
                run.disturbed_by("an xrun at frame " + std::to_string(done));
                return;
            }
            ASSERT_EQ(w, static_cast<snd_pcm_sframes_t>(n)) << snd_strerror(static_cast<int>(w));
            ASSERT_EQ(r, static_cast<snd_pcm_sframes_t>(n)) << snd_strerror(static_cast<int>(r));
        }
        // Counts frames, which are single words on this one-channel device.
        std::size_t at = 0;
        while (at < frames && word_of(&heard[at * 3], SND_PCM_FORMAT_S24_3LE) == 0)
            ++at;
        // Also fails when nothing was heard, since at then equals frames, and keeps the comparison
        // below inside the buffer.
        ASSERT_LE(at + length, frames) << "the microphone did not hear the whole signal";
        for (std::size_t k = 0; k < length; ++k)
            ASSERT_EQ(word_of(&heard[(at + k) * 3], SND_PCM_FORMAT_S24_3LE), signal[k]) << "frame " << k;
    });
}

} // namespace
