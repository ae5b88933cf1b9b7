// SPDX-License-Identifier: GPL-3.0-or-later
// irmeter's command line: usage text, option letters, parameters and their
// checks.
#include "settings.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/cmdline.h"
#include "audio/sound.h"
#include "base/fail.h"
#include "device/pcm.h"

char* Procname = nullptr;
int Fmessage = 0;
int Firmeter = 0;
int Fexponential = 0;
int Fcalibrate = 0;
char* FCalibration = nullptr;
int Sampling = 48000;
int Interval = 0;
int Repeat = 0;
char* FIrmeterResponse = nullptr;
char* FImpulseResponse = nullptr;
char* FInverseResponse = nullptr;
int Ntaps = 0;
char* FShortImpulse = nullptr;
char* FShortInverse = nullptr;
int Nsample = 65536;
// "hw:0" unless AUDIO_DEVICE, AUDIO_CAPTURE_DEVICE or AUDIO_PLAYBACK_DEVICE
// name another card.
const char* CaptureDeviceName = "hw:0";
const char* PlaybackDeviceName = "hw:0";

namespace {

constexpr std::array<std::string_view, 23> kUsage = {
    "Version 2011.03.17.01\n",
    "Syntax: %s [options] <Samping> <Interval> <Repeat> <Response> <Impulse> <Inverse> [<#Taps> <sImpulse> <sInverse>]\n",
    "    This program mesures impulse response using Swept-Sine signal.\n",
    "Options:\n",
    "    --s        : output Swept-Sine signals for debug\n",
    "                 The names for the Irmeter sinals are\n",
    "                     Swept-Sine         : Irmeter.wav\n",
    "                     inverse Swept-Sine : IrmeterInverse.wav\n",
    "    --m        : display progresing message\n",
    "    --e        : measure with an exponential sweep and print the harmonic distortion\n",
    "    --c <Calibration> : take the measurement microphone's deviation out of the results;\n",
    "                 lines \"frequency_Hz deviation_dB [phase_deg]\" (the phase is not used)\n",
    "Commandline parameters:\n",
    "    <Sampling> : sampling frequency to mesure at once [sec]\n",
    "    <Interval> : interval time to mesure at once [sec]\n",
    "    <Repeat>   : repeat times of mesurement\n",
    "    <Response> : the file name to save Swept-Sine response\n",
    "    <Impulse>  : the file name to save inpulse response\n",
    "    <Inverse>  : the file name to save the inverse of the inpulse response\n",
    "    <#Taps>    : the number of taps to compute an impulse response an inversed response\n",
    "    <sImpulse> : the file name to save short inpulse response fixed the length to <#Taps>\n",
    "    <sInverse> : the file name to save the inverse of the short impulse response\n",
    "\n",
};
const std::array<cmdline_option, 4> kOptions = {
    {{'s', &Firmeter}, {'m', &Fmessage}, {'e', &Fexponential}, {'c', &Fcalibrate, &FCalibration}}};
constexpr std::array<int, 2> kCounts = {6, 9};
const cmdline_program kProgram = {kUsage, kOptions, kCounts};

// Sweep length for each accepted rate.
struct RateLength {
    int rate;
    int nsample;
};
constexpr std::array<RateLength, 3> kRates = {{{48000, 32768}, {96000, 65536}, {192000, 131072}}};

namespace msg {
constexpr const char* kRate = "%s: Sampling must be 48000Hz, 96000Hz or 192000Hz.\n";
constexpr const char* kRepeat = "%s: Repeat must be 1 or more.\n";
constexpr const char* kRepeatTooLarge = "%s: Repeat must be at most %d.\n";
constexpr const char* kNegativeInterval = "%s: Interval must be 0 or more.\n";
constexpr const char* kInterval = "%s: Interval is too long.\n";
constexpr const char* kTaps = "%s: #Taps must be at most %d, the length of the impulse response.\n";
}  // namespace msg

// The passes of one output channel, Repeat + 1, are counted in an int.
constexpr int kMostRepeats = INT_MAX - 1;

// The short length T for #Taps: a power of two, at least 128.
long long short_length(int ntaps)
{
    long long taps = 128;
    while (taps < ntaps)
        taps *= 2;
    return taps;
}

void take_parameters(const std::vector<char*>& p)
{
    Sampling = cmdline_whole_number(Procname, "Sampling", p[0]);
    Interval = cmdline_whole_number(Procname, "Interval", p[1]);
    Repeat = cmdline_whole_number(Procname, "Repeat", p[2]);
    FIrmeterResponse = p[3];
    FImpulseResponse = p[4];
    FInverseResponse = p[5];
    if (p.size() == 9) {
        Ntaps = cmdline_whole_number(Procname, "#Taps", p[6]);
        FShortImpulse = p[7];
        FShortInverse = p[8];
    }
}

void validate()
{
    const RateLength* found = nullptr;
    for (const auto& r : kRates)
        if (r.rate == Sampling)
            found = &r;
    if (found == nullptr) {
        fail_exit(EXIT_USAGE_ERROR, msg::kRate, Procname);
    }
    Nsample = found->nsample;
    if (Repeat < 1) {
        fail_exit(EXIT_USAGE_ERROR, msg::kRepeat, Procname);
    }
    if (Repeat > kMostRepeats) {
        fail_exit(EXIT_USAGE_ERROR, msg::kRepeatTooLarge, Procname, kMostRepeats);
    }
    if (Interval < 0) {
        fail_exit(EXIT_USAGE_ERROR, msg::kNegativeInterval, Procname);
    }
    // The period is counted in an int, and every file of the run holds it
    // (or a part of it) in two channels.
    const long long period = std::max<long long>(Nsample, static_cast<long long>(Sampling) * Interval);
    if (period > INT_MAX || !wave_fits(2, period, 3)) {
        fail_exit(EXIT_USAGE_ERROR, msg::kInterval, Procname);
    }
    if (FShortImpulse != nullptr && short_length(Ntaps) > period) {
        fail_exit(EXIT_USAGE_ERROR, msg::kTaps, Procname, static_cast<int>(period));
    }
}

}  // namespace

void settings_from_command_line(int argc, char** argv)
{
    Procname = argv[0];
    take_parameters(cmdline_parse(argc, argv, kProgram));
    validate();
    CaptureDeviceName = sndpcm_device_name(SND_PCM_STREAM_CAPTURE);
    PlaybackDeviceName = sndpcm_device_name(SND_PCM_STREAM_PLAYBACK);
}

int period_length() { return std::max(Nsample, Sampling * Interval); }

int short_impulse_length() { return static_cast<int>(short_length(Ntaps)); }
