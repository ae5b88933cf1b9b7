// irmeter: impulse-response measurement with a swept sine.
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cmdline.h"
#include "sound.h"
#include "sweep.h"

// Takes a measurement's settings from the command line into globals, checks them, then builds a
// swept sine and its inverse, which --s writes out as WAVE files. The globals are the only link
// between the steps: take_parameters fills them, validate reads them and sets Nsample, and main
// hands the results to the sweep functions. That order matters, because the sweep length is known
// only once the rate has been accepted.
char* Procname = nullptr;
int Fmessage = 0;
int Firmeter = 0;
int Sampling = 48000;
int Interval = 0;
int Repeat = 0;
char* FIrmeterResponse = nullptr;
char* FImpulseResponse = nullptr;
char* FInverseResponse = nullptr;
int Ntaps = 0;
char* FShortImpulse = nullptr;
char* FShortInverse = nullptr;
// This start value goes with 96000 Hz, not with the default Sampling; validate replaces it before
// the sweep is built.
int Nsample = 65536;
const char* CaptureDeviceName = "hw:0";
const char* PlaybackDeviceName = "hw:0";

namespace {

constexpr std::array<std::string_view, 20> kUsage = {
    "Version 2011.03.17.01\n",
    "Syntax: %s [options] <Samping> <Interval> <Repeat> <Response> <Impulse> <Inverse> [<#Taps> <sImpulse> <sInverse>]\n",
    "    This program mesures impulse response using Swept-Sine signal.\n",
    "Options:\n",
    "    --s        : output Swept-Sine signals for debug\n",
    "                 The names for the Irmeter sinals are\n",
    "                     Swept-Sine         : Irmeter.wav\n",
    "                     inverse Swept-Sine : IrmeterInverse.wav\n",
    "    --m        : display progresing message\n",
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
const std::array<cmdline_option, 2> kOptions = {{{'s', &Firmeter}, {'m', &Fmessage}}};
// take_parameters indexes p[0] to p[5] without a check and takes the last three only when there
// are exactly nine, so change these counts and that function together.
constexpr std::array<int, 2> kCounts = {6, 9};
const cmdline_program kProgram = {kUsage, kOptions, kCounts};

// Sweep length for each accepted rate.
struct RateLength {
    int rate;
    int nsample;
};
// Length grows with rate, so the sweep lasts about 0.68 s in each case: 32768 / 48000 = 65536 /
// 96000 = 131072 / 192000.
constexpr std::array<RateLength, 3> kRates = {{{48000, 32768}, {96000, 65536}, {192000, 131072}}};

// The file names are kept as pointers, not copied: the vector may go, but the strings it points to
// must outlive their use.
void take_parameters(const std::vector<char*>& p)
{
    Sampling = cmdline_int(p[0]);
    Interval = cmdline_int(p[1]);
    Repeat = cmdline_int(p[2]);
    FIrmeterResponse = p[3];
    FImpulseResponse = p[4];
    FInverseResponse = p[5];
    if (p.size() == 9) {
        Ntaps = cmdline_int(p[6]);
        FShortImpulse = p[7];
        FShortInverse = p[8];
    }
}

void validate()
{
    // Stays null when no rate matches; otherwise it points into kRates itself, so it is still
    // valid after the loop.
    const RateLength* found = nullptr;
    for (const auto& r : kRates)
        if (r.rate == Sampling)
            found = &r;
    if (found == nullptr) {
        std::fprintf(stderr, "%s: Sampling must be 48000Hz, 96000Hz or 192000Hz.\n", Procname);
        std::exit(EXIT_PROGRAM_ERROR);
    }
    Nsample = found->nsample;
    if (Repeat < 1) {
        std::fprintf(stderr, "%s: Repeat must be 1 or more.\n", Procname);
        std::exit(EXIT_USAGE_ERROR);
    }
    // The product is widened first, as it could overflow an int: at 48000 Hz an Interval of 44739
    // passes and 44740 is refused.
    if (static_cast<long long>(Sampling) * Interval > INT_MAX) {
        std::fprintf(stderr, "%s: Interval is too long.\n", Procname);
        std::exit(EXIT_USAGE_ERROR);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Set first, because the error messages in validate print it.
    Procname = argv[0];
    take_parameters(cmdline_parse(argc, argv, kProgram));
    validate();

    SOUND* sweep = swept_sine(Nsample, Sampling);
    // Format 3 is 32-bit float.
    if (Firmeter != 0)
        wave_write(sweep, "Irmeter.wav", 3);

    // The acquisition and deconvolution are not built yet: only the sweep
    // and its inverse can be exported.
    SOUND* inverse = inverse_sweep(sweep);
    if (Firmeter != 0) {
        wave_write(inverse, "IrmeterInverse.wav", 3);
        std::fprintf(stderr, "%s: the measurement run is not available yet; only the sweep files were written.\n",
                     Procname);
        return 0;
    }
    std::fprintf(stderr, "%s: the measurement run is not available yet.\n", Procname);
    return EXIT_PROGRAM_ERROR;
}
