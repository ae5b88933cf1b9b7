// SPDX-License-Identifier: GPL-3.0-or-later
// roomreport: writes the report of a measured impulse response as one HTML
// file that any browser opens: for every channel its summary, the impulse
// around the onset and its energy-time curve, the magnitude response
// smoothed over 1/24 and 1/3 octave, the Schroeder decay by octave band, the
// room-acoustic parameters of decaycurve --r and the reverberation times by
// band. With a correction filter (such as eqcalc --c writes) the magnitude
// plots add the response predicted after correction.
//
// Everything is checked and computed before the report is written; the file
// appears under its name only when it is complete.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "acoustics/room_parameters.h"
#include "audio/finite_samples.h"
#include "audio/sound.h"
#include "base/cmdline.h"
#include "base/fail.h"
#include "base/file_io.h"
#include "base/regular_file.h"
#include "base/safe_file.h"
#include "decay_view.h"
#include "impulse_view.h"
#include "magnitude_view.h"
#include "report_page.h"
#include "spectrum.h"

char* Procname = nullptr;
int Fmessage = 0;
char* Fimpulse = nullptr;
char* Freport = nullptr;
char* Ffilter = nullptr;

namespace {

constexpr std::array<std::string_view, 12> kUsage = {
    "Version 2026.12.15.01\n",
    "Syntax: %s [options] <Impulse> <Report> [<Filter>]\n",
    "    This program writes the report of a measured impulse response as one HTML file: for every channel\n",
    "    the impulse, its magnitude response, its decay by octave band and its room-acoustic parameters.\n",
    "Options:\n",
    "    --m        : display progressing message\n",
    "Commandline parameters:\n",
    "    <Impulse>  : impulse-response WAVE file (1 to 8 channels, one per loudspeaker)\n",
    "    <Report>   : the HTML file to write\n",
    "    <Filter>   : optional correction filter WAVE file (one channel, or one per impulse channel)\n",
    "                 The report then adds the response predicted after correction.\n",
    "\n",
};
const std::array<cmdline_option, 1> kOptions = {{{'m', &Fmessage}}};
constexpr std::array<int, 2> kCounts = {2, 3};
const cmdline_program kProgram = {kUsage, kOptions, kCounts};

// Every text this program prints on standard error.
namespace msg {
constexpr const char* kTooManyChannels = "%s: %s has %d channels; the report takes 1 to 8\n";
constexpr const char* kBadRate = "%s: the sampling rate must be a positive number of Hz ... %d\n";
constexpr const char* kEmpty = "%s: %s holds no samples\n";
constexpr const char* kNotFinite = "%s: %s holds samples that are not finite numbers\n";
constexpr const char* kTooShort =
    "%s: the response is shorter than 50 ms; the room-acoustic parameters need a longer one ... %s\n";
constexpr const char* kFilterRate = "%s: the filter's rate (%d Hz) differs from the response's (%d Hz)\n";
constexpr const char* kFilterChannels =
    "%s: the filter must have one channel or as many as the response (filter %d, response %d)\n";
constexpr const char* kTooLong = "%s: the response and the filter are too long to analyse together\n";
constexpr const char* kWriteFailed = "%s: can not write the report %s (%s)\n";
constexpr const char* kOverWave = "%s: %s is a WAVE file; the report is not written over it\n";
constexpr const char* kChannelDone = "%s: channel %d of %d analysed\n";
constexpr const char* kWritten = "%s: wrote %s (%zu bytes)\n";
}  // namespace msg

// The record holds at most 8 channels: a file of more is refused here, in
// this program's words, before the sound library would read it.
SOUND* read_input(const char* name)
{
    const int channels = wave_channels(name);
    if (channels > SOUND_MAX_CHANNELS)
        fail_refuse(msg::kTooManyChannels, Procname, name, channels);
    return wave_read(name);
}

// A response the report can show: samples, a rate, finite numbers.
void check_input(const SOUND* s, const char* name)
{
    if (s->samplerate <= 0)
        fail_refuse(msg::kBadRate, Procname, s->samplerate);
    if (s->nsample == 0)
        fail_refuse(msg::kEmpty, Procname, name);
    if (!samples_finite(s))
        fail_refuse(msg::kNotFinite, Procname, name);
}

void check_filter(const SOUND* filter, const SOUND* impulse)
{
    check_input(filter, Ffilter);
    if (filter->samplerate != impulse->samplerate)
        fail_refuse(msg::kFilterRate, Procname, filter->samplerate, impulse->samplerate);
    if (filter->nchannel != 1 && filter->nchannel != impulse->nchannel)
        fail_refuse(msg::kFilterChannels, Procname, filter->nchannel, impulse->nchannel);
}

// A report named like a WAVE file that exists is a slip of the command line
// (the filter given where the report belongs, or the response itself): a
// measurement must not be replaced by a page.
// Only a regular file is looked into: a pipe or a terminal (the report on
// standard output) is written, never read, since reading one would wait for
// input that never comes.
void refuse_over_wave()
{
    const file_ptr f(regular_file_open(Freport));
    if (!f)
        return;
    char tag[4] = {};
    const bool riff = std::fread(tag, 1, sizeof tag, f.get()) == sizeof tag && std::memcmp(tag, "RIFF", 4) == 0;
    if (riff)
        fail_refuse(msg::kOverWave, Procname, Freport);
}

[[noreturn]] void refuse_write(int error) { fail_refuse(msg::kWriteFailed, Procname, Freport, std::strerror(error)); }

bool write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A destination that is a device or a pipe is written directly; any other
// is replaced only by the complete report.
void write_report(const std::string& text)
{
    struct stat st {};
    if (stat(Freport, &st) == 0 && !S_ISREG(st.st_mode)) {
        std::FILE* f = std::fopen(Freport, "wb");
        if (f == nullptr)
            refuse_write(errno);
        const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        const int error = errno;
        if (std::fclose(f) != 0 || !written)
            refuse_write(written ? errno : error);
        return;
    }
    const int fd = safe_file_open(Freport);
    if (fd < 0)
        refuse_write(errno);
    if (!write_all(fd, text)) {
        const int error = errno;
        safe_file_discard(fd);
        refuse_write(error);
    }
    if (!safe_file_commit(fd))
        refuse_write(errno);
}

}  // namespace

int main(int argc, char** argv)
{
    Procname = argv[0];
    const std::vector<char*> names = cmdline_parse(argc, argv, kProgram);
    Fimpulse = names[0];
    Freport = names[1];
    Ffilter = names.size() == 3 ? names[2] : nullptr;

    // Everything is checked before the first analysis.
    refuse_over_wave();
    const sound_ptr impulse(read_input(Fimpulse));
    check_input(impulse.get(), Fimpulse);
    const int n = impulse->nsample;
    const int rate = impulse->samplerate;
    if (n < room_parameters_shortest(rate))
        fail_refuse(msg::kTooShort, Procname, Fimpulse);
    sound_ptr filter;
    if (Ffilter != nullptr) {
        filter.reset(read_input(Ffilter));
        check_filter(filter.get(), impulse.get());
    }
    const int size = spectrum_size(n, filter ? filter->nsample : 0, rate);
    if (size == 0)
        fail_refuse(msg::kTooLong, Procname);

    report_sources sources;
    sources.impulse = Fimpulse;
    sources.nchannel = impulse->nchannel;
    sources.nsample = n;
    sources.rate = rate;
    power_spectrum spectrum(size);
    std::vector<std::vector<double>> filter_power;
    if (filter) {
        sources.filter = Ffilter;
        sources.filter_channels = filter->nchannel;
        sources.filter_taps = filter->nsample;
        for (int c = 0; c < filter->nchannel; ++c)
            filter_power.push_back(spectrum.of(filter->buffs[c], filter->nsample));
    }

    decay_viewer decay(n, rate);
    std::vector<channel_section> channels;
    for (int c = 0; c < impulse->nchannel; ++c) {
        const double* x = impulse->buffs[c];
        const std::string id = std::string("c").append(std::to_string(c));
        decay_view d = decay.of(x, id);
        channel_section s;
        s.channel = c;
        s.onset = d.onset;
        s.peak = impulse_peak(x, n);
        s.rows = std::move(d.rows);
        const std::vector<double>* f =
            filter_power.empty() ? nullptr : &filter_power[filter_power.size() == 1 ? 0 : static_cast<std::size_t>(c)];
        s.plots.push_back(impulse_plot(x, n, rate, d.onset, id));
        s.plots.push_back(energy_time_plot(x, n, rate, d.onset, id));
        s.plots.push_back(magnitude_plot(spectrum.of(x, n), f, size, rate, id));
        s.plots.push_back(std::move(d.curves));
        s.plots.push_back(std::move(d.times));
        channels.push_back(std::move(s));
        if (Fmessage != 0)
            std::fprintf(stderr, msg::kChannelDone, Procname, c, impulse->nchannel);
    }

    const std::string page = report_page(sources, channels);
    write_report(page);
    if (Fmessage != 0)
        std::fprintf(stderr, msg::kWritten, Procname, Freport, page.size());
    return 0;
}
