// SPDX-License-Identifier: GPL-3.0-or-later
// decaycurve: prints the Schroeder integral (backward-integrated energy decay
// curve) of a response as a table: the time in seconds, then one linear value
// per channel, 1 at the start and falling to the share of the last sample.
// With --r it prints the room-acoustic parameters of every channel instead,
// by octave band and broadband.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cmdline.h"
#include "base/fail.h"
#include "audio/finite_samples.h"
#include "acoustics/room_parameters.h"
#include "acoustics/room_parameters_text.h"
#include "audio/sound.h"

char* Procname = nullptr;
char* infile = nullptr;
int samplerate = 44100;
int fpcmfile = 0;
int fdoublefile = 0;
int fnormalize = 0;
int fdebug = 0;
int fmessage = 0;
int freport = 0;

namespace {

constexpr std::array<std::string_view, 17> kUsage = {
    "Version 2010.12.24.01\n",
    "Syntax: %s [options] <file> [rate]\n",
    "    This program calculates the Schroeder integral of the specified signal\n",
    "Options:\n",
    "    --f    : assume the input file has double-float format\n",
    "             The program assumes the specified file is a RAW file, saved in single channel 64bit double-float format\n",
    "    --p    : assume the input file has PCM format\n",
    "             The program assumes the specified file is a RAW file, saved in single channel 16bit PCM format\n",
    "    --n    : normalize the signal amplitude\n",
    "    --d    : output debugging information\n",
    "    --r    : print the room-acoustic parameters (EDT, T20, T30, C50, C80, D50) by octave band\n",
    "    --m    : display progressing message\n",
    "Commandline parameters:\n",
    "    <file> : audio signal file (single channel 16 bit PCM or WAVE format)\n",
    "    [rate] : sampling rate for PCM (--p option) and double-float (--f option) format data\n",
    "             This parameter is ignored when WAVE data is specified.\n",
    "\n",
};
const std::array<cmdline_option, 6> kOptions = {{{'f', &fdoublefile},
                                                 {'p', &fpcmfile},
                                                 {'n', &fnormalize},
                                                 {'d', &fdebug},
                                                 {'m', &fmessage},
                                                 {'r', &freport}}};
constexpr std::array<int, 2> kCounts = {1, 2};
const cmdline_program kProgram = {kUsage, kOptions, kCounts};

// Every text this program prints on standard error.
namespace msg {
constexpr const char* kBadRate = "%s: the sampling rate must be a positive number of Hz ... %d\n";
constexpr const char* kNotFinite = "%s: the input holds samples that are not finite numbers ... %s\n";
constexpr const char* kWriteFailed = "%s: can not write the table to the standard output\n";
constexpr const char* kEmpty = "%s: the input holds no samples ... %s\n";
constexpr const char* kTooShort =
    "%s: the response is shorter than 50 ms; the room-acoustic parameters need a longer one ... %s\n";
}  // namespace msg

[[noreturn]] void refuse(const char* format, const char* detail = nullptr) { fail_refuse(format, Procname, detail); }

[[noreturn]] void refuse_rate(int rate) { fail_refuse(msg::kBadRate, Procname, rate); }

bool raw_input() { return fpcmfile != 0 || fdoublefile != 0; }

void take_parameters(const std::vector<char*>& p)
{
    infile = p[0];
    if (p.size() == 2)
        samplerate = cmdline_whole_number(Procname, "rate", p[1]);
}

SOUND* read_input()
{
    if (fpcmfile != 0)
        return pcm_read(infile, samplerate, fnormalize);
    if (fdoublefile != 0)
        return double_read(infile, samplerate, fnormalize);
    return wave_read(infile);
}

// "DEBUG_" goes in front of the file's own name, so that the debug file lands
// in the input's folder whatever folder the input is in.
std::string debug_file_name(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    const std::size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
    std::string name(path.substr(0, name_at));
    name.append("DEBUG_").append(path.substr(name_at)).append(".wav");
    return name;
}

// Scales a channel by a power of two when its squares could overflow or
// vanish below the smallest double. A power of two changes neither the
// rounding of the squares nor that of their sums, so the normalised curve is
// the same as without the scaling.
void bring_into_range(double* x, int n)
{
    double peak = 0.0;
    for (int i = 0; i < n; ++i)
        peak = std::fmax(peak, std::fabs(x[i]));
    constexpr double kLargest = 0x1p480;   // squares of 2^31 samples stay finite
    constexpr double kSmallest = 0x1p-400;  // squares stay normal numbers
    if (peak == 0.0 || (peak <= kLargest && peak >= kSmallest))
        return;
    const int exponent = std::ilogb(peak);
    for (int i = 0; i < n; ++i)
        x[i] = std::ldexp(x[i], -exponent);
}

// In place: x[i] becomes the energy from sample i to the end, divided by the
// channel's total energy. A silent channel stays all zero.
void schroeder_integral(double* x, int n)
{
    bring_into_range(x, n);
    double e = 0.0;
    for (int i = n - 1; i >= 0; --i) {
        e = e + x[i] * x[i];
        x[i] = e;
    }
    if (e == 0.0)
        return;
    for (int i = 0; i < n; ++i)
        x[i] = x[i] / e;
}

// Formats with std::to_chars, which gives the very characters of printf's
// "%f" and "%g" at precision 6 without its per-call overhead; the table of a
// long response is assembled in large blocks.
class TableWriter {
public:
    void column(double value, std::chars_format style)
    {
        reserve_line_room();
        std::memcpy(block_.data() + used_, "    ", 4);
        used_ += 4;
        const auto r = std::to_chars(block_.data() + used_, block_.data() + block_.size(), value, style, 6);
        used_ = static_cast<std::size_t>(r.ptr - block_.data());
    }
    void end_line()
    {
        reserve_line_room();
        block_[used_++] = '\n';
    }
    void finish()
    {
        flush();
        if (std::fflush(stdout) != 0)
            refuse(msg::kWriteFailed);
    }

private:
    // "%f" of a finite double is at most 309 digits + sign + point + 6.
    static constexpr std::size_t kLongestColumn = 4 + 330;
    void reserve_line_room()
    {
        if (block_.size() - used_ < kLongestColumn)
            flush();
    }
    void flush()
    {
        if (used_ > 0 && std::fwrite(block_.data(), 1, used_, stdout) != used_)
            refuse(msg::kWriteFailed);
        used_ = 0;
    }
    std::vector<char> block_ = std::vector<char>(std::size_t{1} << 16);
    std::size_t used_ = 0;
};

void print_table(const SOUND* sound)
{
    const double period = 1.0 / sound->samplerate;
    TableWriter table;
    for (int i = 0; i < sound->nsample; ++i) {
        table.column(i * period, std::chars_format::fixed);
        for (int c = 0; c < sound->nchannel; ++c)
            table.column(sound->buffs[c][i], std::chars_format::general);
        table.end_line();
    }
    table.finish();
}

void print_report(const SOUND* sound)
{
    // One worker. A second one halves the analysis but needs a second work
    // space (about 200 MB per minute at 48 kHz), and on the machines
    // measured (room_parameters_bench) clearing its pages cost as much as
    // the second thread saved.
    constexpr int kMostWorkers = 1;
    const int workers = std::min({sound->nchannel, kMostWorkers, std::max(1, static_cast<int>(std::thread::hardware_concurrency()))});
    std::vector<room_parameters_row> rows(static_cast<std::size_t>(sound->nchannel) * ROOM_PARAMETERS_ROWS);
    const int count = room_parameters_channels(sound->buffs, sound->nchannel, sound->nsample, sound->samplerate,
                                               workers, rows.data());
    std::string text;
    for (int c = 0; c < sound->nchannel; ++c) {
        text += "# channel " + std::to_string(c) + "\n#";
        for (const char* heading : room_parameters_headings())
            text.append(" ").append(heading);
        text += '\n';
        for (int r = 0; r < count; ++r) {
            const auto cells = room_parameters_cells(rows[static_cast<std::size_t>(c) * ROOM_PARAMETERS_ROWS + r]);
            for (std::size_t k = 0; k < cells.size(); ++k)
                text.append(k == 0 ? "" : " ").append(cells[k]);
            text += '\n';
        }
    }
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        refuse(msg::kWriteFailed);
}

void refuse_non_finite(const SOUND* sound)
{
    if (!samples_finite(sound))
        refuse(msg::kNotFinite, infile);
}

}  // namespace

int main(int argc, char** argv)
{
    Procname = argv[0];
    take_parameters(cmdline_parse(argc, argv, kProgram));
    // The rate given for a raw file is a parameter; a WAVE file's own is
    // the file's fault.
    if (raw_input() && samplerate <= 0)
        fail_exit(EXIT_USAGE_ERROR, msg::kBadRate, Procname, samplerate);

    const sound_ptr sound(read_input());
    if (sound->samplerate <= 0)
        refuse_rate(sound->samplerate);
    refuse_non_finite(sound.get());
    if (raw_input() && fdebug != 0)
        wave_write(sound.get(), debug_file_name(infile).c_str(), 3);

    if (freport != 0) {
        if (sound->nsample < room_parameters_shortest(sound->samplerate))
            refuse(msg::kTooShort, infile);
        print_report(sound.get());
        return 0;
    }
    if (sound->nsample == 0)
        refuse(msg::kEmpty, infile);
    for (int c = 0; c < sound->nchannel; ++c)
        schroeder_integral(sound->buffs[c], sound->nsample);
    print_table(sound.get());
    return 0;
}
