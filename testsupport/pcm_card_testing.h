// SPDX-License-Identifier: GPL-3.0-or-later
// Test-only helpers for runs through the simulated sound card: its settings,
// WAVE files of exact 16-bit samples, and the playback tap. A test target
// that includes this defines SIMCARD_CONF (the generated card configuration)
// and links testsupport, sound and ALSA.
#ifndef ROOMTOOLS_PCM_CARD_TESTING_H
#define ROOMTOOLS_PCM_CARD_TESTING_H

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"
#include "audio/sound.h"

// Interleaved 16-bit frames with their layout.
struct Frames {
    int nchannel = 0;
    int samplerate = 0;
    std::vector<std::int16_t> samples;
    int nframe() const { return nchannel > 0 ? static_cast<int>(samples.size()) / nchannel : 0; }
};

// The card with the settings given ("key value" lines of the node simcard),
// in a scratch folder of its own.
class SimulatedCard {
public:
    explicit SimulatedCard(const std::string& settings = {})
    {
        const std::string overlay = dir_.file("card.conf");
        std::ofstream(overlay) << "simcard {\n" << settings << "\n}\n";
        config_path_ = std::string("/usr/share/alsa/alsa.conf:") + SIMCARD_CONF + ":" + overlay;
    }
    ~SimulatedCard()
    {
        if (selected_) {
            unsetenv("ALSA_CONFIG_PATH");
            snd_config_update_free_global();
        }
    }
    SimulatedCard(const SimulatedCard&) = delete;
    SimulatedCard& operator=(const SimulatedCard&) = delete;

    // For a program run: run_program(argv, {card.environment()}).
    std::string environment() const { return "ALSA_CONFIG_PATH=" + config_path_; }
    // For this process: before the first snd_pcm_open that should see it.
    void select()
    {
        snd_config_update_free_global();
        setenv("ALSA_CONFIG_PATH", config_path_.c_str(), 1);
        selected_ = true;
    }
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    TempDir dir_;
    std::string config_path_;
    bool selected_ = false;
};

// Writes frames as 32-bit float s / 32768, which the card reads back exactly.
inline void write_exact_wave(const Frames& frames, const std::string& path)
{
    SOUND* s = sound_create(frames.nchannel, frames.nframe(), frames.samplerate);
    for (int i = 0; i < frames.nframe(); ++i)
        for (int j = 0; j < frames.nchannel; ++j)
            s->buffs[j][i] = frames.samples[static_cast<std::size_t>(i) * frames.nchannel + j] / 32768.0;
    wave_write(s, path.c_str(), 3);
    sound_delete(s);
}

// The tap (or any WAVE of exact 16-bit values) as frames.
inline Frames read_exact_wave(const std::string& path)
{
    SOUND* s = wave_read(path.c_str());
    Frames f;
    f.nchannel = s->nchannel;
    f.samplerate = s->samplerate;
    for (int i = 0; i < s->nsample; ++i)
        for (int j = 0; j < s->nchannel; ++j)
            f.samples.push_back(static_cast<std::int16_t>(std::lround(s->buffs[j][i] * 32768.0)));
    sound_delete(s);
    return f;
}

// A room in which the loudspeakers do not reach the microphones, so that a
// loop test hears only the external source.
inline void write_silent_room(int nplayback, int samplerate, const std::string& path)
{
    SOUND* s = sound_create(nplayback, 1, samplerate);
    wave_write(s, path.c_str(), 3);
    sound_delete(s);
}

// Index of the first frame of tap that is not silent, -1 if there is none.
inline int first_sound(const Frames& tap)
{
    for (int i = 0; i < tap.nframe(); ++i)
        for (int j = 0; j < tap.nchannel; ++j)
            if (tap.samples[static_cast<std::size_t>(i) * tap.nchannel + j] != 0)
                return i;
    return -1;
}

// The tap holds silence, then exactly the expected frames (whose first frame
// is not silent), then silence: nothing lost, repeated or reordered.
inline ::testing::AssertionResult tap_holds_exactly(const Frames& tap, const Frames& expected)
{
    if (tap.nchannel != expected.nchannel)
        return ::testing::AssertionFailure() << "tap has " << tap.nchannel << " channels, expected " << expected.nchannel;
    const int start = first_sound(tap);
    if (start < 0)
        return ::testing::AssertionFailure() << "tap is silent (" << tap.nframe() << " frames)";
    const std::size_t at = static_cast<std::size_t>(start) * tap.nchannel;
    if (tap.samples.size() < at + expected.samples.size())
        return ::testing::AssertionFailure() << "tap ends " << (at + expected.samples.size() - tap.samples.size())
                                             << " samples before the signal does";
    for (std::size_t k = 0; k < expected.samples.size(); ++k)
        if (tap.samples[at + k] != expected.samples[k])
            return ::testing::AssertionFailure()
                   << "frame " << k / tap.nchannel << " channel " << k % tap.nchannel << ": tap "
                   << tap.samples[at + k] << ", expected " << expected.samples[k];
    for (std::size_t k = at + expected.samples.size(); k < tap.samples.size(); ++k)
        if (tap.samples[k] != 0)
            return ::testing::AssertionFailure() << "sound after the signal, " << (k - at) / tap.nchannel
                                                 << " frames from its start";
    return ::testing::AssertionSuccess();
}

// The card's samples at every format's resolution: 32-bit words of full
// scale 2^31, the format's bits at the top (a 16-bit sample s is s * 65536).
struct Words {
    int nchannel = 0;
    int samplerate = 0;
    std::vector<std::int32_t> samples;
    int nframe() const { return nchannel > 0 ? static_cast<int>(samples.size()) / nchannel : 0; }
};

// The tap as words; a sample that lies between words fails the test.
inline Words read_tap_words(const std::string& path)
{
    SOUND* s = wave_read(path.c_str());
    Words w{s->nchannel, s->samplerate, {}};
    int between = 0;
    for (int i = 0; i < s->nsample; ++i)
        for (int j = 0; j < s->nchannel; ++j) {
            const double v = s->buffs[j][i] * 2147483648.0;
            between += v != std::nearbyint(v);
            w.samples.push_back(static_cast<std::int32_t>(v));
        }
    sound_delete(s);
    EXPECT_EQ(between, 0) << "samples of the tap " << path << " between words";
    return w;
}

// The word a value played by the suite's streaming module must become on a
// card of the named format, worked out apart from the module: 16 bits
// truncate x * 32767; S24_3LE rounds x * 2^23; S32_LE rounds x * 2^31, of
// which the card's 24-bit converter keeps the top 24 bits. Clipped to the
// format's range; NaN is silence.
inline std::int32_t card_word(double x, const std::string& format)
{
    if (std::isnan(x))
        return 0;
    if (format == "S16_LE")
        return static_cast<std::int32_t>(std::trunc(std::clamp(x, -1.0, 1.0) * 32767.0)) * 65536;
    if (format == "S24_3LE")
        return static_cast<std::int32_t>(std::clamp(std::nearbyint(x * 8388608.0), -8388608.0, 8388607.0)) * 256;
    const double s = std::clamp(std::nearbyint(x * 2147483648.0), -2147483648.0, 2147483647.0);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(s)) & 0xFFFFFF00u);
}

// The tap holds silence, then frames whose first `expected.nchannel`
// channels are exactly the expected ones (the first frame not silent) with
// every further channel silent, then silence.
inline ::testing::AssertionResult tap_words_hold_exactly(const Words& tap, const Words& expected)
{
    const std::size_t d = static_cast<std::size_t>(tap.nchannel), n = static_cast<std::size_t>(expected.nchannel);
    if (d < n)
        return ::testing::AssertionFailure() << "tap has " << d << " channels, expected at least " << n;
    std::size_t start = 0;
    while (start < static_cast<std::size_t>(tap.nframe()) &&
           std::all_of(&tap.samples[start * d], &tap.samples[start * d] + d, [](std::int32_t w) { return w == 0; }))
        ++start;
    if (start == static_cast<std::size_t>(tap.nframe()))
        return ::testing::AssertionFailure() << "tap is silent (" << tap.nframe() << " frames)";
    const auto frames = static_cast<std::size_t>(expected.nframe());
    if (static_cast<std::size_t>(tap.nframe()) < start + frames)
        return ::testing::AssertionFailure() << "tap ends " << start + frames - static_cast<std::size_t>(tap.nframe())
                                             << " frames before the signal does";
    for (std::size_t i = 0; i < static_cast<std::size_t>(tap.nframe()); ++i)
        for (std::size_t j = 0; j < d; ++j) {
            const bool signal = j < n && i >= start && i < start + frames;
            const std::int32_t want = signal ? expected.samples[(i - start) * n + j] : 0;
            if (tap.samples[i * d + j] != want)
                return ::testing::AssertionFailure()
                       << "output " << j + 1 << ", frame " << static_cast<long>(i) - static_cast<long>(start)
                       << " of the signal: tap " << tap.samples[i * d + j] << ", expected " << want;
        }
    return ::testing::AssertionSuccess();
}

// Whether the frames of the tap that are not silent are exactly the expected
// ones, in order: what a tap holds when the player's queue ran dry (the
// streaming module then plays silence) but nothing was lost or changed.
inline bool tap_words_sound_in_order(const Words& tap, const Words& expected)
{
    const std::size_t d = static_cast<std::size_t>(tap.nchannel), n = static_cast<std::size_t>(expected.nchannel);
    const auto frames = static_cast<std::size_t>(expected.nframe());
    const auto silent = [](const std::int32_t* frame, std::size_t count) {
        return std::all_of(frame, frame + count, [](std::int32_t w) { return w == 0; });
    };
    std::size_t next = 0;
    const auto skip_silence = [&] {
        while (next < frames && silent(&expected.samples[next * n], n))
            ++next;
    };
    for (std::size_t i = 0; i < static_cast<std::size_t>(tap.nframe()); ++i) {
        const std::int32_t* frame = &tap.samples[i * d];
        if (silent(frame, d))
            continue;
        skip_silence();
        if (next == frames)
            return false;
        for (std::size_t j = 0; j < d; ++j)
            if (frame[j] != (j < n ? expected.samples[next * n + j] : 0))
                return false;
        ++next;
    }
    skip_silence();
    return next == frames;
}

#endif
