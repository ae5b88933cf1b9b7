// eqcalc: the inverse (equalising) filter of a WAVE signal, scaled to a peak
// of 1.0 and written as 32-bit float WAVE.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "cmdline.h"
#include "finite_samples.h"
#include "inverse.h"
#include "inverse_power.h"
#include "peak_normalise.h"
#include "sound.h"

char* Procname = nullptr;
int Fmessage = 0;
int Fpower = 0;
char* Fsignal = nullptr;
char* Finverse = nullptr;

namespace {

namespace msg {
constexpr const char* kTooShort = "%s: the signal is too short.\n";
constexpr const char* kNotFinite = "%s: the signal holds samples that are not finite numbers.\n";
constexpr const char* kOverflow = "%s: the inverse is out of the range of numbers; nothing was written.\n";
}  // namespace msg

constexpr std::array<std::string_view, 11> kUsage = {
    "Version 2011.01.26.01\n",
    "Syntax: %s [options] <Signal> <Inverse>\n",
    "    This program calculates the inverse of the specified signal.\n",
    "    This program uses FFT and IFFT in default mode (without --i option).\n",
    "Options:\n",
    "    --p        : use power spectrum to inverse signal\n",
    "    --m        : display progresing message\n",
    "Commandline parameters:\n",
    "    <Signal>   : the file name of the wave file to calculate inverse\n",
    "    <Inverse>  : the file name to save the inversed signal\n",
    "\n",
};
const std::array<cmdline_option, 2> kOptions = {{{'m', &Fmessage}, {'p', &Fpower}}};
constexpr std::array<int, 1> kCounts = {2};
const cmdline_program kProgram = {kUsage, kOptions, kCounts};


[[noreturn]] void refuse(const char* format)
{
    std::fprintf(stderr, format, Procname);
    std::exit(EXIT_PROGRAM_ERROR);
}

}  // namespace

int main(int argc, char** argv)
{
    Procname = argv[0];
    const std::vector<char*> parameters = cmdline_parse(argc, argv, kProgram);
    Fsignal = parameters[0];
    Finverse = parameters[1];

    const sound_ptr signal(wave_read(Fsignal));
    // The analysis window needs two samples to span.
    if (signal->nsample < 2)
        refuse(msg::kTooShort);
    if (!samples_finite(signal.get()))
        refuse(msg::kNotFinite);

    const sound_ptr inverse(Fpower != 0 ? inverse_signal_power(signal.get()) : inverse_signal(signal.get()));
    if (!samples_finite(inverse.get()))
        refuse(msg::kOverflow);
    peak_normalise(inverse.get(), Procname);
    wave_write(inverse.get(), Finverse, 3);
    return 0;
}
