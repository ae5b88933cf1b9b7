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

// Holds the program-wide settings and fills them from the command line in one pass. Parsing stores
// the option flags and their raw arguments, take_parameters() stores the positional ones, and
// validate() checks them together and derives the sweep length and the list of outputs. The length
// and channel functions at the end only compute from these globals, so they give meaningful
// results only after settings_from_command_line() has returned. A refused value ends the process,
// so later checks can rely on earlier ones.
char* Procname = nullptr;
int Fmessage = 0;
int Firmeter = 0;
int Fexponential = 0;
int Fcalibrate = 0;
char* FCalibration = nullptr;
int Foutputs = 0;
char* FOutputs = nullptr;
int Finput = 0;
char* FInput = nullptr;
int Noutput = 2;
// Only the first Noutput entries count; a shorter list given with --o leaves old values behind
// them.
int Outputs[SOUND_MAX_CHANNELS] = {1, 2};
int Input = 1;
int Sampling = 48000;
int Interval = 0;
int Repeat = 0;
char* FIrmeterResponse = nullptr;
char* FImpulseResponse = nullptr;
char* FInverseResponse = nullptr;
int Ntaps = 0;
char* FShortImpulse = nullptr;
char* FShortInverse = nullptr;
// Replaced by validate() with the length that belongs to Sampling.
int Nsample = 65536;
// "hw:0" unless AUDIO_DEVICE, AUDIO_CAPTURE_DEVICE or AUDIO_PLAYBACK_DEVICE
// name another card.
const char* CaptureDeviceName = "hw:0";
const char* PlaybackDeviceName = "hw:0";

namespace {

constexpr std::array<std::string_view, 27> kUsage = {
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
    "    --o <Outputs> : the outputs to measure, in order, 1 to 8 of them, such as 1,2,3,4,5,6;\n",
    "                 channel j of every file is the j-th of them (default 1,2)\n",
    "    --i <Input> : the input of the microphone (default 1)\n",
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
// Each entry points at the globals it fills; c, o and i also name where their argument is kept.
// That argument stays raw text here, and validate() interprets those of o and i.
const std::array<cmdline_option, 6> kOptions = {{{'s', &Firmeter},
                                                 {'m', &Fmessage},
                                                 {'e', &Fexponential},
                                                 {'c', &Fcalibrate, &FCalibration},
                                                 {'o', &Foutputs, &FOutputs},
                                                 {'i', &Finput, &FInput}}};
// take_parameters() indexes the parameters without checking their number, so it depends on these
// counts: six, or nine with the short files.
constexpr std::array<int, 2> kCounts = {6, 9};
const cmdline_program kProgram = {kUsage, kOptions, kCounts};

// Sweep length for each accepted rate.
struct RateLength {
    int rate;
    int nsample;
};
// The length doubles with the rate, so the sweep lasts about 0.68 s at each of them (32768 /
// 48000). A rate missing from this table is refused by validate().
constexpr std::array<RateLength, 3> kRates = {{{48000, 32768}, {96000, 65536}, {192000, 131072}}};

namespace msg {
constexpr const char* kRate = "%s: Sampling must be 48000Hz, 96000Hz or 192000Hz.\n";
constexpr const char* kRepeat = "%s: Repeat must be 1 or more.\n";
constexpr const char* kRepeatTooLarge = "%s: Repeat must be at most %d.\n";
constexpr const char* kNegativeInterval = "%s: Interval must be 0 or more.\n";
constexpr const char* kInterval = "%s: Interval is too long.\n";
constexpr const char* kTaps = "%s: #Taps must be at most %d, the length of the impulse response.\n";
constexpr const char* kOutputs =
    "%s: Outputs must be output numbers from 1 to 8 separated by commas, such as 1,2,3, not \"%s\".\n";
constexpr const char* kTooManyOutputs = "%s: at most 8 outputs are measured in one run, not %d.\n";
constexpr const char* kOutputTwice = "%s: output %d is given twice in Outputs; each is measured once.\n";
constexpr const char* kInput = "%s: Input must be an input number from 1 to 8, not \"%s\".\n";
}  // namespace msg

// The passes of one output channel, Repeat + 1, are counted in an int.
constexpr int kMostRepeats = INT_MAX - 1;

// The short length T for #Taps: a power of two, at least 128.
long long short_length(int ntaps)
{
    // Counted in long long, because doubling towards a #Taps near INT_MAX reaches 2^31, which an
    // int cannot hold. 200 gives 256; 128 or less, including 0, gives 128.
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

// A channel number of the command line: 1 to SOUND_MAX_CHANNELS in plain
// digits; 0 for anything else.
int channel_number(std::string_view text)
{
    // At most two digits keeps n below 100, so the sum cannot overflow. An empty text, as between
    // two commas, is refused here too.
    if (text.empty() || text.size() > 2)
        return 0;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        n = 10 * n + (c - '0');
    }
    return n <= SOUND_MAX_CHANNELS ? n : 0;
}

void take_outputs(std::string_view list)
{
    std::vector<int> outputs;
    bool well_formed = true;
    for (std::size_t from = 0;;) {
        const std::size_t comma = list.find(',', from);
        const int n = channel_number(list.substr(from, comma == std::string_view::npos ? comma : comma - from));
        // A bad entry is only remembered, and the loop goes on to the end of the list; the refusal
        // then quotes the whole text. "1,,2" and "1,2," both contain an empty entry, which yields
        // 0.
        well_formed = well_formed && n > 0;
        outputs.push_back(n);
        if (comma == std::string_view::npos)
            break;
        from = comma + 1;
    }
    if (!well_formed)
        fail_exit(EXIT_USAGE_ERROR, msg::kOutputs, Procname, FOutputs);
    // Must come before the copy below, since Outputs has room for SOUND_MAX_CHANNELS entries only.
    if (outputs.size() > SOUND_MAX_CHANNELS)
        fail_exit(EXIT_USAGE_ERROR, msg::kTooManyOutputs, Procname, static_cast<int>(outputs.size()));
    // Looks for each output among those before it: in "2,3,2" the third entry matches the first
    // and is refused.
    for (std::size_t j = 0; j < outputs.size(); ++j)
        if (std::find(outputs.begin(), outputs.begin() + static_cast<std::ptrdiff_t>(j), outputs[j]) !=
            outputs.begin() + static_cast<std::ptrdiff_t>(j))
            fail_exit(EXIT_USAGE_ERROR, msg::kOutputTwice, Procname, outputs[j]);
    // The globals change only once the whole list has passed. The order is kept as given, because
    // it decides which output belongs to which file channel.
    Noutput = static_cast<int>(outputs.size());
    std::copy(outputs.begin(), outputs.end(), Outputs);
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
    // Relies on fail_exit() not returning when no rate matched, as found would be null here. The
    // period below needs this length.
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
    // Done before the size check below, which needs the final Noutput. Without --o the defaults 1
    // and 2 stay.
    if (FOutputs != nullptr)
        take_outputs(FOutputs);
    if (FInput != nullptr) {
        Input = channel_number(FInput);
        if (Input == 0)
            fail_exit(EXIT_USAGE_ERROR, msg::kInput, Procname, FInput);
    }
    // The period is counted in an int, and every file of the run holds it
    // (or a part of it) in a channel per output.
    const long long period = std::max<long long>(Nsample, static_cast<long long>(Sampling) * Interval);
    // The product above is formed in long long, so an Interval that is too long is caught here,
    // before period_length() multiplies the same values in int.
    if (period > INT_MAX || !wave_fits(Noutput, period, 3)) {
        fail_exit(EXIT_USAGE_ERROR, msg::kInterval, Procname);
    }
    // The rounded length is compared, not #Taps itself: with a period of 48000, 40000 taps round
    // up to 65536 and are refused. Skipped with six parameters, where no short files are made.
    if (FShortImpulse != nullptr && short_length(Ntaps) > period) {
        fail_exit(EXIT_USAGE_ERROR, msg::kTaps, Procname, static_cast<int>(period));
    }
}

}  // namespace

void settings_from_command_line(int argc, char** argv)
{
    // Set first, because the messages of parsing and checking begin with it.
    Procname = argv[0];
    take_parameters(cmdline_parse(argc, argv, kProgram));
    validate();
    CaptureDeviceName = sndpcm_device_name(SND_PCM_STREAM_CAPTURE);
    PlaybackDeviceName = sndpcm_device_name(SND_PCM_STREAM_PLAYBACK);
}

// The highest number, not the count: outputs 3,1 need three playback channels although only two
// are measured. Noutput is at least 1, so the range is never empty.
int playback_channels() { return *std::max_element(Outputs, Outputs + Noutput); }

// The int product cannot overflow once validate() has bounded the period by INT_MAX. At 48000 Hz
// an Interval of 0 gives the sweep's 32768 samples, and 1 gives 48000.
int period_length() { return std::max(Nsample, Sampling * Interval); }

// The cast loses nothing: with nine parameters validate() has held the length to the period, and
// with six Ntaps is 0 and the result 128.
int short_impulse_length() { return static_cast<int>(short_length(Ntaps)); }
