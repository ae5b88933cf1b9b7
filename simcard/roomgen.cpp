// SPDX-License-Identifier: GPL-3.0-or-later
// roomgen: synthetic room responses for the simulated sound card.
//
// Every output channel is one loudspeaker's response at the microphone: the
// direct sound at its own delay and level, a few early reflections after it,
// and an exponentially decaying diffuse tail of the given RT60. The same
// arguments and seed always give the same file.
#include "base/cmdline.h"
#include "base/fail.h"
#include "audio/sound.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

int Fmessage = 0;
// Set through kOptions while the command line is parsed, so it holds its final value before
// make_response reads it.
int Fdirect = 0;

constexpr std::array<std::string_view, 16> kUsage = {
    "Version 2024.06.01.01\n",
    "Syntax: %s [options] <Output> <Sampling> <Length> <RT60> <Seed> <Delay:Level> [<Delay:Level> ...]\n",
    "    This program makes synthetic room responses for the simulated sound card:\n",
    "    direct sound, early reflections and an exponentially decaying diffuse tail.\n",
    "Options:\n",
    "    --e           : direct sound only (no reflections, no tail)\n",
    "    --m           : accepted; prints nothing\n",
    "Commandline parameters:\n",
    "    <Output>      : the WAVE file to write (32-bit float, one channel per <Delay:Level>)\n",
    "    <Sampling>    : sampling frequency [Hz]\n",
    "    <Length>      : length of every response [samples]\n",
    "    <RT60>        : reverberation time of the diffuse tail [sec] (0: no tail)\n",
    "    <Seed>        : seed of reflections and tail; the same seed gives the same file\n",
    "    <Delay:Level> : one channel: delay of the direct sound [samples] and its level\n",
    "                    (full scale 1.0); up to 8 channels\n",
    "\n",
};
const std::array<cmdline_option, 2> kOptions = {{{'e', &Fdirect}, {'m', &Fmessage}}};
// Five fixed arguments plus one to eight channels: 5 + 1 = 6 up to 5 + 8 = 13. The seeding in main
// counts on the limit of eight.
constexpr std::array<int, 8> kCounts = {6, 7, 8, 9, 10, 11, 12, 13};
const cmdline_program kProgram = {kUsage, kOptions, kCounts};

// Shape of the synthetic room, relative to each channel's direct sound.
constexpr int kReflections = 6;
constexpr double kFirstReflection = 0.001;  // s after the direct sound
constexpr double kLastReflection = 0.030;   // s
constexpr double kReflectionMin = 0.15;     // level relative to the direct sound
constexpr double kReflectionMax = 0.5;
constexpr double kTailStart = 0.002;        // s after the direct sound
constexpr double kTailFade = 0.005;         // s of fade-in
constexpr double kTailLevel = 0.05;         // RMS relative to the direct sound at its start
// At t = RT60 the tail's exponential is exp(-ln(1000)) = 1/1000 in amplitude, which is the 60 dB
// drop.
constexpr double kDecay60 = 6.907755278982137; // ln(1000): 60 dB in amplitude

struct Channel {
    long delay = 0;
    double level = 0.0;
};

[[noreturn]] void fail(const char* procname, const std::string& what)
{
    fail_exit(EXIT_USAGE_ERROR, "%s: %s\n", procname, what.c_str());
}

// Accepts the text only if the whole of it is one decimal number within low to high, both
// included. "12x" stops at the x and an empty string consumes nothing, so both end the program.
long whole_number(const char* procname, const char* text, const char* what, long low, long high)
{
    // strtol leaves errno alone on success, so a stale value would reject a good number.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high)
        fail(procname, std::string("invalid ") + what + " \"" + text + "\"");
    return v;
}

double real_number(const char* procname, const char* text, const char* what, double low, double high, char stop = '\0')
{
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // The range test is written as a negated "inside" so that NaN, which fails every comparison,
    // is rejected too.
    if (errno != 0 || end == text || *end != stop || !(v >= low && v <= high))
        fail(procname, std::string("invalid ") + what + " \"" + text + "\"");
    return v;
}

// Adds into h, so h must hold zeros on entry. All randomness comes from one generator in a fixed
// sequence: adding, dropping or moving a draw changes the file a given seed produces.
void make_response(double* h, long length, int rate, double rt60, const Channel& ch, std::uint64_t seed)
{
    std::mt19937_64 gen(seed);
    if (ch.delay < length)
        h[ch.delay] += ch.level;
    if (Fdirect)
        return;
    std::uniform_real_distribution<double> when(kFirstReflection * rate, kLastReflection * rate);
    std::uniform_real_distribution<double> strength(kReflectionMin, kReflectionMax);
    std::bernoulli_distribution negative(0.5);
    for (int r = 0; r < kReflections; ++r) {
        // Position and strength are drawn before the length check, so a reflection past the end
        // still uses its numbers and a longer response begins with the same samples as a shorter
        // one.
        const long at = ch.delay + std::lround(when(gen));
        const double a = ch.level * strength(gen) * (negative(gen) ? -1.0 : 1.0);
        if (at < length)
            h[at] += a;
    }
    // Also keeps a zero RT60 out of the division below.
    if (rt60 <= 0.0)
        return;
    std::normal_distribution<double> diffuse;
    const long start = ch.delay + std::lround(kTailStart * rate);
    const double fade = kTailFade * rate;
    for (long k = std::max(start, 0L); k < length; ++k) {
        const double t = static_cast<double>(k - ch.delay) / rate;
        // The decay counts from the direct sound, the fade-in from the tail's start. At 48000 Hz
        // the tail starts 96 samples after the direct sound with weight 0 and reaches full weight
        // 240 samples later.
        const double envelope = std::exp(-kDecay60 * t / rt60) * std::min(1.0, static_cast<double>(k - start) / fade);
        h[k] += ch.level * kTailLevel * envelope * diffuse(gen);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const char* procname = argv[0];
    const std::vector<char*> p = cmdline_parse(argc, argv, kProgram);
    const char* output = p[0];
    const int rate = static_cast<int>(whole_number(procname, p[1], "sampling frequency", 1000, 768000));
    // The upper limit, 76,800,000 samples, still fits the int that sound_create is given.
    const long length = whole_number(procname, p[2], "length", 1, 100L * 768000);
    const double rt60 = real_number(procname, p[3], "RT60", 0.0, 100.0);
    const std::uint64_t seed = static_cast<std::uint64_t>(whole_number(procname, p[4], "seed", 0, 2147483647L));
    std::vector<Channel> channels;
    for (std::size_t i = 5; i < p.size(); ++i) {
        const std::string delay_level = p[i];
        // Splits at the first colon: "480:0.5" gives delay 480 and level 0.5. A second colon stays
        // in the level text and is refused there.
        const std::size_t colon = delay_level.find(':');
        if (colon == std::string::npos)
            fail(procname, "invalid channel \"" + delay_level + "\" (want <Delay:Level>)");
        Channel ch;
        ch.delay = whole_number(procname, delay_level.substr(0, colon).c_str(), "delay", 0, length - 1);
        // A negative level inverts the channel's polarity, reflections and tail included.
        ch.level = real_number(procname, delay_level.substr(colon + 1).c_str(), "level", -1.0, 1.0);
        channels.push_back(ch);
    }
    SOUND* room = sound_create(static_cast<int>(channels.size()), static_cast<int>(length), rate);
    // Each channel gets a seed of its own: seed 1 covers 8 to 15, seed 2 starts at 16. With at
    // most eight channels, no two pairs of seed and channel coincide.
    for (std::size_t c = 0; c < channels.size(); ++c)
        make_response(room->buffs[c], length, rate, rt60, channels[c], seed * 8 + c);
    wave_write(room, output, 3);
    sound_delete(room);
    return 0;
}
