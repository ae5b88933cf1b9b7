// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated card's clocks: card 0's capture and card 1, the microphone,
// each at its own offset, and card 1 started on its own.
#include "simcard_streams.h"

#include "real_time.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace simcard_streams;

// A tone of frequency f0 (Hz, at `rate`) sampled by a converter whose clock
// runs at ratio r shows, in its samples, the frequency f0 / r. The tone's
// complex amplitude at f0 in successive windows turns by the phase that the
// difference accumulates; a line through the unwrapped phases gives it.
// Returns the converter's offset in ppm, and the residual (dB against the
// tone) of the captured samples around that ideally resampled tone.
struct ToneFit {
    double ppm = 0.0;
    double residual_db = 0.0;
};

ToneFit fit_tone(const Samples& captured, unsigned int channels, std::size_t from, double f0, double rate)
{
    constexpr std::size_t window = 4800;
    std::vector<double> x;
    for (std::size_t k = from * channels; k < captured.size(); k += channels)
        x.push_back(captured[k] / 32768.0);
    const std::size_t windows = x.size() / window;
    std::vector<double> phase;
    for (std::size_t w = 0; w < windows; ++w) {
        // A Hann window keeps the tone's mirror image at -f0 out of the sum.
        std::complex<double> sum = 0.0;
        for (std::size_t n = w * window; n < (w + 1) * window; ++n) {
            const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(n - w * window) / window);
            sum += hann * x[n] * std::polar(1.0, -2.0 * M_PI * f0 * static_cast<double>(n) / rate);
        }
        double p = std::arg(sum);
        if (!phase.empty())
            p += 2.0 * M_PI * std::round((phase.back() - p) / (2.0 * M_PI));
        phase.push_back(p);
    }
    double sw = 0, sp = 0, sww = 0, swp = 0;
    for (std::size_t w = 0; w < windows; ++w) {
        sw += static_cast<double>(w);
        sp += phase[w];
        sww += static_cast<double>(w * w);
        swp += static_cast<double>(w) * phase[w];
    }
    const double n = static_cast<double>(windows);
    const double slope = (n * swp - sw * sp) / (n * sww - sw * sw); // radians per window
    const double f = f0 + slope * rate / (2.0 * M_PI * static_cast<double>(window));
    ToneFit fit;
    fit.ppm = (f0 / f - 1.0) * 1e6;
    // The residual around a sine of the fitted frequency, amplitude and phase.
    double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
    for (std::size_t k = 0; k < x.size(); ++k) {
        const double c = std::cos(2.0 * M_PI * f * static_cast<double>(k) / rate);
        const double s = std::sin(2.0 * M_PI * f * static_cast<double>(k) / rate);
        cc += c * c, ss += s * s, cs += c * s, xc += x[k] * c, xs += x[k] * s;
    }
    const double det = cc * ss - cs * cs;
    const double a = (xc * ss - xs * cs) / det, b = (xs * cc - xc * cs) / det;
    double error = 0, energy = 0;
    for (std::size_t k = 0; k < x.size(); ++k) {
        const double model = a * std::cos(2.0 * M_PI * f * static_cast<double>(k) / rate) +
                             b * std::sin(2.0 * M_PI * f * static_cast<double>(k) / rate);
        error += (x[k] - model) * (x[k] - model);
        energy += model * model;
    }
    fit.residual_db = 10.0 * std::log10(error / energy);
    return fit;
}

Samples tone(std::size_t frames, unsigned int channels, double f0, double rate, double amplitude)
{
    Samples s(frames * channels);
    for (std::size_t k = 0; k < frames; ++k)
        for (unsigned int c = 0; c < channels; ++c)
            s[k * channels + c] =
                static_cast<std::int16_t>(std::lrint(amplitude * 32768.0 * std::sin(2.0 * M_PI * f0 * static_cast<double>(k) / rate)));
    return s;
}

// Card 0's capture (capture_ppm) and card 1, the microphone (mic_ppm), both
// hear a tone that card 0 plays; each sees it at the frequency its own clock
// makes of it, resampled without a trace above the 16-bit rounding.
TEST(SimulatedCard, CaptureClocksRunAtTheirOffsets)
{
    struct Case {
        double capture_ppm, mic_ppm;
    };
    const Case cases[] = {{20.0, -300.0}, {-20.0, 300.0}};
    constexpr double f0 = 1000.0, rate = 48000.0;
    // The converters' delay and their filters' start take less than settle.
    constexpr std::size_t frames = 36 * 1024, settle = 12000;
    const Samples played = tone(2 * 48000, 1, f0, rate, 0.5);
    for (const Case& c : cases) {
        CardConfig config("capture_ppm " + std::to_string(c.capture_ppm) + "\nmic_ppm " + std::to_string(c.mic_ppm));
        // Buffers of seconds: a busy machine cannot make either side miss a frame.
        Pcm playback, capture, microphone;
        ASSERT_EQ(open_pcm(capture, "hw:0", SND_PCM_STREAM_CAPTURE, 48000, 1, Buffer::device_default), 0);
        ASSERT_EQ(open_pcm(microphone, "hw:1", SND_PCM_STREAM_CAPTURE, 48000, 1, Buffer::device_default), 0);
        ASSERT_EQ(open_pcm(playback, "hw:0", SND_PCM_STREAM_PLAYBACK, 48000, 1, Buffer::device_default), 0);
        Samples heard(frames), heard_by_mic(frames);
        // The tone plays first, for longer than the captures last, so that
        // they hear nothing else however late they start.
        ASSERT_EQ(snd_pcm_writei(playback.handle, played.data(), played.size()), static_cast<snd_pcm_sframes_t>(played.size()));
        ASSERT_EQ(snd_pcm_start(capture.handle), 0);
        ASSERT_EQ(snd_pcm_start(microphone.handle), 0);
        ASSERT_EQ(snd_pcm_readi(capture.handle, heard.data(), frames), static_cast<snd_pcm_sframes_t>(frames));
        ASSERT_EQ(snd_pcm_readi(microphone.handle, heard_by_mic.data(), frames), static_cast<snd_pcm_sframes_t>(frames));
        for (const auto& [samples, ppm, name] :
             {std::tuple{&heard, c.capture_ppm, "card 0"}, std::tuple{&heard_by_mic, c.mic_ppm, "card 1"}}) {
            const ToneFit fit = fit_tone(*samples, 1, settle, f0, rate);
            EXPECT_NEAR(fit.ppm, ppm, 0.05) << name;
            // The tone played and the tone captured are both rounded to 16
            // bits: at half scale that leaves about -89 dB.
            EXPECT_LT(fit.residual_db, -86.0) << name << " at " << ppm << " ppm";
            std::printf("%s at %+.0f ppm: measured %+.4f ppm, residual %.1f dB\n", name, ppm, fit.ppm, fit.residual_db);
        }
    }
}

// A line through the moments at which a capture stream's frame count
// stepped up (time in s, frames available): the clock's offset in ppm from
// its slope, against the rate, and the offset's standard error from the
// scatter about the line (NaN for fewer than 3 steps).
struct ClockFit {
    double ppm = std::nan("");
    double error_ppm = std::nan("");
};

ClockFit fit_clock(const std::vector<std::pair<double, double>>& steps, double rate)
{
    ClockFit fit;
    const auto n = static_cast<double>(steps.size());
    if (steps.size() < 3)
        return fit;
    double mean_t = 0, mean_f = 0;
    for (const auto& [t, f] : steps)
        mean_t += t / n, mean_f += f / n;
    double sff = 0, sft = 0;
    for (const auto& [t, f] : steps)
        sff += (f - mean_f) * (f - mean_f), sft += (f - mean_f) * (t - mean_t);
    const double seconds_per_frame = sft / sff;
    double scatter = 0;
    for (const auto& [t, f] : steps) {
        const double r = t - mean_t - seconds_per_frame * (f - mean_f);
        scatter += r * r;
    }
    const double slope_error = std::sqrt(scatter / (n - 2) / sff);
    fit.ppm = (1.0 / (seconds_per_frame * rate) - 1.0) * 1e6;
    fit.error_ppm = slope_error / seconds_per_frame * 1e6;
    return fit;
}

// The frames of a capture stream come at the pace of its own clock: card
// 0's capture at capture_ppm, card 1 at mic_ppm, both read against the
// machine's monotonic clock.
TEST(SimulatedCard, CaptureFramesComeAtThePaceOfTheirClock)
{
#ifdef SIMCARD_POLLS_SLOWLY
    GTEST_SKIP() << "a poll of the card takes longer than the 40 us that time a block step in this build";
#endif
    CardConfig config("capture_ppm -300\nmic_ppm 300");
    run_in_real_time([&](RealTimeAttempt& run) {
        Pcm capture, microphone;
        ASSERT_EQ(open_pcm(capture, "hw:0", SND_PCM_STREAM_CAPTURE, 48000, 2, Buffer::device_default), 0);
        ASSERT_EQ(open_pcm(microphone, "hw:1", SND_PCM_STREAM_CAPTURE, 48000, 2, Buffer::device_default), 0);
        ASSERT_EQ(snd_pcm_start(capture.handle), 0);
        ASSERT_EQ(snd_pcm_start(microphone.handle), 0);
        Pcm* const pcms[2] = {&capture, &microphone};
        std::vector<std::pair<double, double>> steps[2];
        snd_pcm_sframes_t last[2] = {-1, -1};
        double last_asked[2] = {0, 0};
        const auto start = std::chrono::steady_clock::now();
        // Nothing is read: the buffers (8 s) hold what comes in 1.2 s.
        while (seconds_since(start) < 1.2) {
            for (int k = 0; k < 2; ++k) {
                const double asked = seconds_since(start);
                const snd_pcm_sframes_t avail = snd_pcm_avail(pcms[k]->handle);
                const double answered = seconds_since(start);
                ASSERT_GE(avail, 0) << snd_strerror(static_cast<int>(avail));
                // The step came after the card looked at the clock for the
                // poll before, and before it looked for this one: a step
                // seen within 40 us is timed to 20 us.
                if (last[k] >= 0 && avail != last[k] && answered - last_asked[k] < 40e-6)
                    steps[k].emplace_back(0.5 * (answered + last_asked[k]), static_cast<double>(avail));
                last[k] = avail;
                last_asked[k] = asked;
            }
        }
        const double expected[2] = {-300.0, 300.0};
        for (int k = 0; k < 2; ++k) {
            const ClockFit fit = fit_clock(steps[k], 48000.0);
            if (!(fit.error_ppm < 2.5)) {
                run.disturbed_by(std::to_string(steps[k].size()) + " block steps of card " + std::to_string(k) +
                                 " timed precisely give the offset to " + std::to_string(fit.error_ppm) + " ppm only");
                return;
            }
            EXPECT_NEAR(fit.ppm, expected[k], 10.0) << "card " << k << ", " << steps[k].size() << " steps";
            std::printf("card %d at %+.0f ppm: frames come at %+.2f +- %.2f ppm (%zu block steps)\n", k, expected[k], fit.ppm,
                        fit.error_ppm, steps[k].size());
        }
    });
}

// Card 1 starts on its own, whenever it is set up, and hears card 0's
// playback through the room: at 0 ppm, frame for frame, however far apart
// the two started.
TEST(SimulatedCard, SecondCardStartsOnItsOwnAndHearsTheFirst)
{
    constexpr unsigned int latency = 200;
    CardConfig config("latency " + std::to_string(latency));
    const Samples signal = random_frames(12000, 2, 51);
    Samples played(48000 * 2, 0);
    std::copy(signal.begin(), signal.end(), played.begin() + 24000 * 2);
    Pcm playback, microphone;
    ASSERT_EQ(open_pcm(playback, "hw:0", SND_PCM_STREAM_PLAYBACK, 48000, 2, Buffer::device_default), 0);
    ASSERT_EQ(snd_pcm_writei(playback.handle, played.data(), 48000), 48000);
    // Card 1 is set up and started some 100 ms later, at a moment that does
    // not line up with card 0's blocks.
    std::this_thread::sleep_for(std::chrono::microseconds(101777));
    ASSERT_EQ(open_pcm(microphone, "hw:1", SND_PCM_STREAM_CAPTURE, 48000, 2, Buffer::device_default), 0);
    snd_pcm_sframes_t queued = 0;
    ASSERT_EQ(snd_pcm_delay(playback.handle, &queued), 0);
    ASSERT_EQ(snd_pcm_start(microphone.handle), 0);
    Samples captured(36000 * 2);
    ASSERT_EQ(snd_pcm_readi(microphone.handle, captured.data(), 36000), 36000);

    const long at = find_signal(captured, signal, 2, 0, 36000 - 12000);
    ASSERT_GE(at, 0) << "card 1 never heard what card 0 played";
    for (std::size_t k = 0; k < signal.size(); ++k)
        ASSERT_EQ(captured[static_cast<std::size_t>(at) * 2 + k], signal[k]) << "frame " << k / 2;
    // When card 1 started, card 0 still held `queued` frames, the signal's
    // first 24000 frames from the end: card 1 hears it that much later, plus
    // the latency and its converter's delay (4 blocks and 2 frames at 0 ppm),
    // to within a block of either clock.
    constexpr long block = 256, converter_delay = 4 * block + 2;
    const long expected = static_cast<long>(queued) - 24000 + static_cast<long>(latency) + converter_delay;
    EXPECT_NEAR(at, expected, 2 * block) << "card 0 held " << queued << " frames when card 1 started";
}

} // namespace
