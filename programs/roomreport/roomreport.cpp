// SPDX-License-Identifier: GPL-3.0-or-later
// roomreport: writes the report of a measured impulse response as one HTML
// file that any browser opens. At the top: the measurement's details as
// the files carry them, every channel's magnitude response on one plot
// and, with a correction filter (such as eqcalc --c writes), every
// corrected one and the filters' own; with --e, the harmonic distortion
// that irmeter --e printed. Then for every channel its summary, the impulse
// around the onset and its energy-time curve, the magnitude response
// smoothed over 1/24 and 1/3 octave, phase and group delay, the step
// response, the spectral decay, the Schroeder decay by octave band, the
// room-acoustic parameters of decaycurve --r and the reverberation times by
// band.
//
// Everything is checked and computed before the report is written; the file
// appears under its name only when it is complete.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <complex>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acoustics/direct_sound.h"
#include "acoustics/room_parameters.h"
#include "audio/finite_samples.h"
#include "audio/sound.h"
#include "audio/wave_info.h"
#include "base/cmdline.h"
#include "base/fail.h"
#include "base/file_io.h"
#include "base/regular_file.h"
#include "base/safe_file.h"
#include "channel_names.h"
#include "decay_view.h"
#include "distortion_view.h"
#include "impulse_view.h"
#include "magnitude_view.h"
#include "measurement_view.h"
#include "report_page.h"
#include "response_views.h"
#include "spectral_decay.h"
#include "spectrum.h"

char* Procname = nullptr;
int Fmessage = 0;
char* Fimpulse = nullptr;
char* Freport = nullptr;
char* Ffilter = nullptr;
int Fdistortion = 0;
char* FDistortion = nullptr;

namespace {

constexpr std::array<std::string_view, 15> kUsage = {
    "Version 2026.12.18.01\n",
    "Syntax: %s [options] <Impulse> <Report> [<Filter>]\n",
    "    This program writes the report of a measured impulse response as one HTML file: the measurement's\n",
    "    details, every channel's magnitude, phase, group delay, step response, spectral decay, decay by\n",
    "    octave band and room-acoustic parameters.\n",
    "Options:\n",
    "    --m        : display progressing message\n",
    "    --e <Distortion> : add the harmonic distortion table that irmeter --e printed\n",
    "Commandline parameters:\n",
    "    <Impulse>  : impulse-response WAVE file (1 to 8 channels, one per loudspeaker)\n",
    "    <Report>   : the HTML file to write\n",
    "    <Filter>   : optional correction filter WAVE file (one channel, or one per impulse channel)\n",
    "                 The report then adds the response predicted after correction, on the\n",
    "                 measured level from 200 Hz to 2 kHz, and the filter's own magnitude.\n",
    "\n",
};
const std::array<cmdline_option, 2> kOptions = {{{'m', &Fmessage}, {'e', &Fdistortion, &FDistortion}}};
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
constexpr const char* kDistortionRead = "%s: can not read the distortion table %s (%s)\n";
constexpr const char* kDistortionBad = "%s: the distortion table %s is not irmeter --e's: %s\n";
constexpr const char* kDistortionChannel =
    "%s: the distortion table %s has channel %d; the response has %d channels\n";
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

// The table of irmeter --e, checked: at most 1 MiB of text, irmeter's rows,
// channels the response has.
std::vector<distortion_channel> read_distortion(int nchannel)
{
    constexpr std::size_t kLargest = 1 << 20;
    std::FILE* f = std::fopen(FDistortion, "rb");
    if (f == nullptr)
        fail_refuse(msg::kDistortionRead, Procname, FDistortion, std::strerror(errno));
    std::string text(kLargest + 1, '\0');
    const std::size_t got = std::fread(text.data(), 1, text.size(), f);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed)
        fail_refuse(msg::kDistortionRead, Procname, FDistortion, "a read failed");
    if (got > kLargest)
        fail_refuse(msg::kDistortionBad, Procname, FDistortion, "it is larger than 1 MiB");
    text.resize(got);
    std::vector<distortion_channel> table;
    std::string reason;
    if (!distortion_parse(text, &table, &reason))
        fail_refuse(msg::kDistortionBad, Procname, FDistortion, reason.c_str());
    for (const distortion_channel& d : table)
        if (d.channel >= nchannel)
            fail_refuse(msg::kDistortionChannel, Procname, FDistortion, d.channel, nchannel);
    return table;
}

std::string fixed(const char* format, double v)
{
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    std::string s = text;
    return s[0] == '-' ? "\u2212" + s.substr(1) : s;
}

// One filter channel: its spectrum, its power, and how far the curves it
// corrects are raised.
struct filter_channel {
    std::vector<std::complex<double>> spectrum;
    std::vector<double> power;
    double raise_db = 0.0;
    bool stated = false;
};

std::vector<double> power_of(const std::vector<std::complex<double>>& X)
{
    std::vector<double> p(X.size());
    for (std::size_t k = 0; k < X.size(); ++k)
        p[k] = std::norm(X[k]);
    return p;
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
    const int nchannel = impulse->nchannel;
    if (n < room_parameters_shortest(rate))
        fail_refuse(msg::kTooShort, Procname, Fimpulse);
    sound_ptr filter;
    if (Ffilter != nullptr) {
        filter.reset(read_input(Ffilter));
        check_filter(filter.get(), impulse.get());
    }
    const std::vector<distortion_channel> distortion =
        FDistortion != nullptr ? read_distortion(nchannel) : std::vector<distortion_channel>{};
    const int taps = filter ? filter->nsample : 0;
    const int size = spectrum_size(n, taps, rate);
    if (size == 0)
        fail_refuse(msg::kTooLong, Procname);
    const wave_info_entries measured_details = wave_info_read(Fimpulse);
    const wave_info_entries filter_details = filter ? wave_info_read(Ffilter) : wave_info_entries{};

    report_sources sources;
    sources.impulse = Fimpulse;
    sources.nchannel = nchannel;
    sources.nsample = n;
    sources.rate = rate;
    complex_transform whole(size);
    std::vector<filter_channel> filters;
    if (filter) {
        sources.filter = Ffilter;
        sources.filter_channels = filter->nchannel;
        sources.filter_taps = taps;
        for (int c = 0; c < filter->nchannel; ++c) {
            filter_channel f;
            f.spectrum = whole.forward(filter->buffs[c], taps);
            f.power = power_of(f.spectrum);
            const std::optional<double> stated = stated_attenuation_db(filter_details, c);
            f.stated = stated.has_value();
            // A filter silent in the reference band raises nothing.
            const double level = reference_band_level_db(f.power, size, rate);
            f.raise_db = stated ? *stated : level > -290.0 ? -level : 0.0;
            filters.push_back(std::move(f));
        }
    }
    std::vector<std::string> channel_names;
    for (int c = 0; c < nchannel; ++c)
        channel_names.push_back(channel_name(c, nchannel));

    complex_transform gated(gated_transform_size(rate));
    complex_transform slices(spectral_decay_size(rate));
    decay_viewer decay(n, rate);
    std::vector<channel_section> channels;
    std::vector<plot_curve> all_measured, all_corrected, all_filters;
    for (int c = 0; c < nchannel; ++c) {
        const double* x = impulse->buffs[c];
        const std::string id = std::string("c").append(std::to_string(c));
        const std::string& name = channel_names[static_cast<std::size_t>(c)];
        decay_view d = decay.of(x, id);
        channel_section s;
        s.channel = c;
        s.name = name;
        s.onset = d.onset;
        s.peak = impulse_peak(x, n);
        s.rows = std::move(d.rows);
        const std::vector<std::complex<double>> X = whole.forward(x, n);
        const std::vector<double> power = power_of(X);
        all_measured.push_back(magnitude_curve(power, size, rate, 6.0, 0.0, c, name));
        const phase_delay measured = gated_phase_delay(x, n, rate, d.onset, &gated);
        phase_delay corrected;
        double raise_db = 0.0;
        const filter_channel* f = filters.empty() ? nullptr : &filters[filters.size() == 1 ? 0 : static_cast<std::size_t>(c)];
        if (f != nullptr) {
            // The response convolved with its filter.
            std::vector<std::complex<double>> Y(X.size());
            for (std::size_t k = 0; k < Y.size(); ++k)
                Y[k] = X[k] * f->spectrum[k];
            // The corrected curve is drawn on the measured one's level: the
            // median of its 1/3-octave levels from 200 Hz to 2 kHz made equal
            // to the measured median. A filter's stated attenuation lines
            // them up only as far as its design's own reference level agrees
            // with this one (a few tenths of a dB), so the page matches the
            // levels themselves and shows the stated figure beside them.
            const std::vector<double> corrected_power = power_of(Y);
            const double measured_level = reference_band_level_db(power, size, rate);
            const double corrected_level = reference_band_level_db(corrected_power, size, rate);
            raise_db = measured_level > -290.0 && corrected_level > -290.0 ? measured_level - corrected_level
                                                                           : f->raise_db;
            all_corrected.push_back(magnitude_curve(corrected_power, size, rate, 6.0, raise_db, c, name));
            const std::vector<double> y = whole.inverse(Y);
            const int length = n + taps - 1;
            corrected = gated_phase_delay(y.data(), length, rate, direct_sound_of(y.data(), length, length, false).onset,
                                          &gated);
            s.raise = "raised by " + fixed("%.2f", raise_db) +
                      " dB, to the measured level from 200 Hz to 2 kHz (the median of the 1/3-octave levels)" +
                      (f->stated ? "; the filter's stated attenuation is " + fixed("%.2f", f->raise_db) + " dB"
                                 : std::string("; the filter states no attenuation"));
        }
        s.figures.push_back({"Impulse response", {impulse_plot(x, n, rate, d.onset, id)}});
        s.figures.push_back({"Energy-time curve", {energy_time_plot(x, n, rate, d.onset, id)}});
        s.figures.push_back(
            {"Magnitude", {magnitude_plot(power, f != nullptr ? &f->power : nullptr, size, rate, raise_db, id)}});
        s.figures.push_back({"Phase and group delay",
                             {phase_plot(measured, f != nullptr ? &corrected : nullptr, rate, id),
                              group_delay_plot(measured, f != nullptr ? &corrected : nullptr, rate, id)}});
        s.figures.push_back({"Step response", {step_plot(x, n, rate, d.onset, id)}});
        s.figures.push_back(
            {"Spectral decay", {spectral_decay_plot(spectral_decay_of(x, n, rate, d.onset, &slices), id)}});
        s.figures.push_back({"Schroeder decay curves", {std::move(d.curves)}});
        s.figures.push_back({"Reverberation times", {std::move(d.times)}});
        channels.push_back(std::move(s));
        if (Fmessage != 0)
            std::fprintf(stderr, msg::kChannelDone, Procname, c, nchannel);
    }

    std::vector<page_section> top;
    top.push_back({"measurement", "Measurement",
                   measurement_html(measured_details, filter_details, channel_names, filter != nullptr,
                                    filter ? filter->nchannel : 0),
                   {}});
    page_section magnitude{"magnitude", "Magnitude", "", {}};
    magnitude.figures.push_back(
        {"Every channel, measured",
         {magnitude_overview(std::move(all_measured), rate, "all-measured", "Measured magnitude responses, 1/6 octave")}});
    if (filter)
        magnitude.figures.push_back({"Every channel, corrected (predicted)",
                                     {magnitude_overview(std::move(all_corrected), rate, "all-corrected",
                                                         "Corrected magnitude responses (predicted), each on its "
                                                         "measured level from 200 Hz to 2 kHz, 1/6 octave")}});
    top.push_back(std::move(magnitude));
    if (filter) {
        for (std::size_t c = 0; c < filters.size(); ++c) {
            const int k = static_cast<int>(c);
            all_filters.push_back(magnitude_curve(filters[c].power, size, rate, 24.0, 0.0, k,
                                                  filters.size() == 1 ? std::string("all channels") : channel_names[c]));
        }
        page_section correction{"correction-filter", "Correction filter",
                                "<p>The filter's own gain, as the file holds it (1/24 octave).</p>\n", {}};
        correction.figures.push_back(
            {"Correction filter", {magnitude_overview(std::move(all_filters), rate, "filter", "Correction filter magnitude")}});
        top.push_back(std::move(correction));
    }
    if (!distortion.empty()) {
        page_section harmonics{"distortion", "Distortion",
                               "<p>From <code>" + html_escape(FDistortion) +
                                   "</code>, the table of <code>irmeter --e</code>: the second (solid) and third "
                                   "(dashed) harmonics against the fundamental.</p>\n",
                               {}};
        harmonics.figures.push_back({"Distortion", {distortion_plot(distortion, channel_names)}});
        top.push_back(std::move(harmonics));
    }

    const std::string page = report_page(sources, top, channels);
    write_report(page);
    if (Fmessage != 0)
        std::fprintf(stderr, msg::kWritten, Procname, Freport, page.size());
    return 0;
}
