// SPDX-License-Identifier: GPL-3.0-or-later
// eqcalc: the inverse (equalising) filter of a WAVE signal, scaled to a peak
// of 1.0 and written as 32-bit float WAVE; or, with --c, the room correction
// filter of an impulse response toward an optional target curve, scaled so
// that its largest gain is 0 dB; with --ca, each loudspeaker's filter also
// delayed and scaled so that all arrive together and equally loud.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/cmdline.h"
#include "base/fail.h"
#include "audio/finite_samples.h"
#include "equalise/inverse.h"
#include "equalise/inverse_power.h"
#include "audio/peak_normalise.h"
#include "equalise/room_correction.h"
#include "audio/sound.h"
#include "audio/wave_info.h"
#include "parametric.h"

char* Procname = nullptr;
int Fmessage = 0;
int Fpower = 0;
int Fcorrect = 0;
int Falign = 0;
char* Fsignal = nullptr;
char* Finverse = nullptr;
char* Ftarget = nullptr;
int Fparametric = 0;
int Fformat = 0;
int Fdevice = 0;
int Fband = 0;
char* Fcount = nullptr;
char* Fformat_name = nullptr;
char* Fdevice_name = nullptr;
char* Fband_range = nullptr;

namespace {

namespace msg {
constexpr const char* kTooShort = "%s: the signal is too short.\n";
constexpr const char* kNotFinite = "%s: the signal holds samples that are not finite numbers.\n";
constexpr const char* kOverflow = "%s: the inverse is out of the range of numbers; nothing was written.\n";
constexpr const char* kTwoMethods = "%s: --c and --p are two different methods; choose one.\n";
constexpr const char* kAttenuation = "%s: the correction filter is attenuated by %.2f dB, so that its largest gain is 0 dB.\n";
constexpr const char* kRaised = "%s: the correction filter is raised by %.2f dB, so that its largest gain is 0 dB.\n";
constexpr const char* kAligned = "%s: channel %d: delayed by %d samples (%.2f ms), gain %.2f dB.\n";
constexpr const char* kOneChannel = "%s: warning: the response has one channel; there is nothing to align.\n";
constexpr const char* kShortfall =
    "%s: warning: channel %d: the %.0f dB boost limit keeps the correction up to %.1f dB below the target "
    "from %.0f to %.0f Hz (most at %.0f Hz).\n";
}  // namespace msg

constexpr std::array<std::string_view, 32> kUsage = {
    "Version 2011.01.26.01\n",
    "Syntax: %s [options] <Signal> <Inverse> [<Target>]\n",
    "        %s --q <Count> [--f <Format>] [--d <Profile>] [--b <Low>-<High>] [--a] [--m]\n",
    "           <Signal> <Output> [<Target>]\n",
    "    This program calculates the inverse of the specified signal.\n",
    "    This program uses FFT and IFFT in default mode (without --i option).\n",
    "Options:\n",
    "    --p        : use power spectrum to inverse signal\n",
    "    --c        : room correction: minimum phase, boosts at most 6 dB,\n",
    "                 largest gain 0 dB (the attenuation is shown with --m)\n",
    "    --a        : with --c: align the loudspeakers in time and level\n",
    "    --q <Count>: the room correction as 1 to 64 parametric filters per\n",
    "                 channel, fitted jointly (written instead of a FIR)\n",
    "    --f <Format>: with --q: apo (Equalizer APO text, the default),\n",
    "                 camilladsp, minidsp (biquad coefficients) or wave\n",
    "    --d <Profile>: with --q: generic (the default), cut-only,\n",
    "                 minidsp-2x4hd, equalizer-apo, camilladsp or pipewire\n",
    "    --b <Low>-<High>: with --q: the band in Hz, e.g. 20-300; the\n",
    "                 response outside it is left alone\n",
    "                 (--a with --q: the alignment's delays and gains too)\n",
    "    --m        : display progresing message\n",
    "Commandline parameters:\n",
    "    <Signal>   : the file name of the wave file to calculate inverse\n",
    "    <Inverse>  : the file name to save the inversed signal\n",
    "    <Target>   : with --c only: target curve, \"frequency_Hz level_dB\" lines\n",
    "                 (default: flat from 20 Hz to 20 kHz)\n",
    "    <Output>   : with --q: the filters in the format of --f; the\n",
    "                 <Target> of --c applies to --q as well\n",
    "\n",
};
const std::array<cmdline_option, 8> kOptions = {
    {{'m', &Fmessage}, {'p', &Fpower}, {'c', &Fcorrect}, {'a', &Falign}, {'q', &Fparametric, &Fcount},
     {'f', &Fformat, &Fformat_name}, {'d', &Fdevice, &Fdevice_name}, {'b', &Fband, &Fband_range}}};
constexpr std::array<int, 2> kCounts = {2, 3};
const cmdline_program kProgram = {kUsage, kOptions, kCounts};


[[noreturn]] void refuse(const char* format) { fail_refuse(format, Procname); }

std::string fixed(const char* format, double v)
{
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// What the correction did, stored with the filter (audio/wave_info.h):
// program=eqcalc, correction=room or room aligned (--ca, more than one
// channel), attenuation_db
// (the common scale), and per channel channel<c>_attenuation_db (the gain
// taken away from that channel's filter), _delay_samples, _delay_ms and
// _gain_db (the scale applied: minus the attenuation).
std::string correction_details(const room_correction_report& report, int rate)
{
    // A single loudspeaker has nothing to be aligned with: its filter is --c's.
    const bool aligned = Falign != 0 && report.channels.size() > 1;
    wave_info_entries e = {{"program", "eqcalc"},
                           {"correction", aligned ? "room aligned" : "room"},
                           {"attenuation_db", fixed("%.2f", report.attenuation_db)}};
    for (std::size_t c = 0; c < report.channels.size(); ++c) {
        const room_channel_report& r = report.channels[c];
        const std::string key = "channel" + std::to_string(c) + "_";
        e.emplace_back(key + "attenuation_db", fixed("%.2f", -r.gain_db));
        e.emplace_back(key + "delay_samples", std::to_string(r.delay));
        e.emplace_back(key + "delay_ms", fixed("%.2f", 1000.0 * r.delay / rate));
        e.emplace_back(key + "gain_db", fixed("%.2f", r.gain_db));
    }
    return wave_info_text(e);
}

// --c: the room correction filter, written as it is (already scaled).
int correct_room(const SOUND* response)
{
    std::vector<room_target_point> target;
    if (Ftarget != nullptr)
        target = room_target_read(Ftarget, Procname);
    if (Falign != 0 && response->nchannel == 1)
        std::fprintf(stderr, msg::kOneChannel, Procname);
    room_correction_report report;
    const sound_ptr filter(room_correction_run(response, target, Falign != 0, &report, Procname));
    if (!samples_finite(filter.get()))
        refuse(msg::kOverflow);
    for (std::size_t c = 0; c < report.channels.size(); ++c) {
        const room_channel_report& r = report.channels[c];
        if (r.shortfall_db > 0.0)
            std::fprintf(stderr, msg::kShortfall, Procname, static_cast<int>(c), kMaxBoostDb, r.shortfall_db,
                         r.shortfall_from_hz, r.shortfall_to_hz, r.shortfall_at_hz);
    }
    if (Fmessage != 0 && Falign != 0) {
        for (std::size_t c = 0; c < report.channels.size(); ++c) {
            const room_channel_report& r = report.channels[c];
            std::fprintf(stderr, msg::kAligned, Procname, static_cast<int>(c), r.delay,
                         1000.0 * r.delay / response->samplerate, r.gain_db);
        }
    } else if (Fmessage != 0) {
        // A filter that cuts everywhere is raised to 0 dB, not attenuated.
        if (report.attenuation_db < 0.0)
            std::fprintf(stderr, msg::kRaised, Procname, -report.attenuation_db);
        else
            std::fprintf(stderr, msg::kAttenuation, Procname, report.attenuation_db);
    }
    wave_write_info(filter.get(), Finverse, 3, correction_details(report, response->samplerate));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Procname = argv[0];
    const std::vector<char*> parameters = cmdline_parse(argc, argv, kProgram);
    // The format, the profile and the band belong to the parametric filters.
    for (const auto& [letter, count] : {std::pair{'f', Fformat}, std::pair{'d', Fdevice}, std::pair{'b', Fband}})
        if (count != 0 && Fparametric == 0)
            cmdline_option_error(cmdline_option_word(argc, argv, letter), argv[0]);
    if (Fparametric != 0 && (Fcorrect != 0 || Fpower != 0))
        cmdline_option_error(cmdline_option_word(argc, argv, 'q'), argv[0]);
    if (Fparametric != 0) {
        parametric_command command;
        command.count = Fcount;
        command.format = Fformat_name;
        command.profile = Fdevice_name;
        command.band = Fband_range;
        command.align = Falign != 0;
        command.message = Fmessage != 0;
        command.signal = parameters[0];
        command.output = parameters[1];
        command.target = parameters.size() == 3 ? parameters[2] : nullptr;
        return parametric_main(command, Procname);
    }
    // Alignment is a part of the room correction, not a method of its own.
    if (Falign != 0 && Fcorrect == 0)
        cmdline_option_error(cmdline_option_word(argc, argv, 'a'), argv[0]);
    // The target belongs to the room correction only.
    if (parameters.size() == 3 && Fcorrect == 0)
        cmdline_parameter_error(kProgram, argv[0]);
    Fsignal = parameters[0];
    Finverse = parameters[1];
    Ftarget = parameters.size() == 3 ? parameters[2] : nullptr;
    // Two methods at once is an option error, as --a without --c is.
    if (Fcorrect != 0 && Fpower != 0)
        fail_exit(EXIT_USAGE_ERROR, msg::kTwoMethods, Procname);

    const sound_ptr signal(wave_read(Fsignal));
    if (Fcorrect != 0)
        return correct_room(signal.get());
    // The analysis window needs two samples to span.
    if (signal->nsample < 2)
        refuse(msg::kTooShort);
    // The inverse is written in floats: a sample beyond their range is as
    // unusable as an infinity.
    if (!samples_finite_as_float(signal.get()))
        refuse(msg::kNotFinite);

    const sound_ptr inverse(Fpower != 0 ? inverse_signal_power(signal.get()) : inverse_signal(signal.get()));
    if (!samples_finite(inverse.get()))
        refuse(msg::kOverflow);
    peak_normalise(inverse.get(), Procname);
    wave_write(inverse.get(), Finverse, 3);
    return 0;
}
