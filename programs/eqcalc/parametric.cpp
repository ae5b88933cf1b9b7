// SPDX-License-Identifier: GPL-3.0-or-later
#include "parametric.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "audio/finite_samples.h"
#include "base/cmdline.h"
#include "base/decimal.h"
#include "base/fail.h"
#include "base/file_io.h"
#include "base/safe_file.h"
#include "equalise/apo_text.h"
#include "equalise/parametric_eq.h"
#include "equalise/room_correction.h"

namespace {

namespace msg {
constexpr const char* kCount = "%s: <Count> must be from 1 to %d filters per channel, not %s.\n";
constexpr const char* kFormat = "%s: --f takes apo, camilladsp, minidsp or wave, not \"%s\".\n";
constexpr const char* kProfile =
    "%s: --d takes generic, cut-only, minidsp-2x4hd, equalizer-apo, camilladsp or pipewire, not \"%s\".\n";
constexpr const char* kBandForm = "%s: --b takes the band as <Low>-<High> in Hz, such as 20-300, not \"%s\".\n";
constexpr const char* kBandLow = "%s: the band must start at 10 Hz or above, not at %g Hz.\n";
// The %d is filled with the integer rate divided by 2, so an odd rate prints truncated: 11025
// shows 5512, while the comparison itself uses 5512.5.
constexpr const char* kBandHigh = "%s: the band reaches %g Hz, above half the response's rate (%d Hz).\n";
constexpr const char* kProfileCount = "%s: the %s holds at most %d filters per channel; %d were asked for.\n";
constexpr const char* kProfileBand = "%s: the %s places filters from %g to %g Hz only; the band is %g to %g Hz.\n";
constexpr const char* kProfileRate = "%s: the band reaches %g Hz, above half the %s's rate (%g Hz).\n";
constexpr const char* kOneChannel = "%s: warning: the response has one channel; there is nothing to align.\n";
constexpr const char* kWrite = "%s: cannot write %s: %s\n";
constexpr const char* kNotFinite = "%s: the filters' rendering is not finite; nothing was written.\n";
constexpr const char* kFilter = "%s: channel %d: filter %d: %s %.0f Hz, %.1f dB, Q %.2f\n";
constexpr const char* kAligned = "%s: channel %d: delayed by %.2f ms, gain %.1f dB\n";
constexpr const char* kPreamp = "%s: preamp %.1f dB\n";
constexpr const char* kFit = "%s: channel %d: the fit's own measure of the filters' deviation: %.4f dB\n";
constexpr const char* kFigures =
    "%s: channel %d: deviation from the target over 1/3 octave, %g to %g Hz: %s rms %.2f dB, largest %.2f dB\n";
}  // namespace msg

// One row per value of --d. The count and the frequency range are checked on the command line; the
// gain, boost and Q ranges go unchecked into the request as limits for the fit.
struct Profile {
    const char* name;
    const char* what;  // in messages
    int count;
    double gain_min, gain_max, boost;
    double q_min, q_max;
    double f_min, f_max;
    double rate;  // 0: the response's rate
};

// Gains: the devices' ranges; the boost above the reference level is the
// room correction's 6 dB everywhere, 0 for cut-only.
constexpr std::array<Profile, 6> kProfiles = {{
    {"generic", "generic profile", 64, -30.0, 6.0, kMaxBoostDb, 0.2, 10.0, 10.0, 20000.0, 0.0},
    {"cut-only", "cut-only profile", 64, -30.0, 0.0, 0.0, 0.2, 10.0, 10.0, 20000.0, 0.0},
    {"minidsp-2x4hd", "miniDSP 2x4 HD", 10, -16.0, 6.0, kMaxBoostDb, 0.2, 10.0, 20.0, 20000.0, 96000.0},
    {"equalizer-apo", "Equalizer APO profile", 64, -30.0, 6.0, kMaxBoostDb, 0.2, 10.0, 10.0, 20000.0, 0.0},
    {"camilladsp", "CamillaDSP profile", 64, -30.0, 6.0, kMaxBoostDb, 0.2, 10.0, 10.0, 20000.0, 0.0},
    {"pipewire", "PipeWire profile", 64, -30.0, 6.0, kMaxBoostDb, 0.2, 10.0, 10.0, 20000.0, 0.0},
}};
// Tested before the profile is consulted, so it must not be smaller than the largest count in
// kProfiles; otherwise a number the profile permits would be refused.
constexpr int kMostFilters = 64;
constexpr double kLowestBand = 10.0;
// Used only without --b, and then narrowed to the profile's own range: the generic profile's 10 to
// 20000 Hz gives 20 to 20000 Hz.
constexpr double kDefaultLow = 20.0, kDefaultHigh = 20000.0;
// The miniDSP text without a device rate: the rate miniDSP's units run at.
constexpr double kMinidspRate = 96000.0;

enum class Format { apo, camilladsp, minidsp, wave };

// Being noreturn, it lets format_of and profile_of end in a refusal without returning a value.
[[noreturn]] void usage_refusal(const char* format, const char* procname, const char* value)
{
    fail_exit(EXIT_USAGE_ERROR, format, procname, value);
}

// Matches the whole word, case included, so "APO" is refused; an absent option means apo.
Format format_of(const char* word, const char* procname)
{
    constexpr std::array<std::pair<std::string_view, Format>, 4> kFormats = {
        {{"apo", Format::apo}, {"camilladsp", Format::camilladsp}, {"minidsp", Format::minidsp}, {"wave", Format::wave}}};
    if (word == nullptr)
        return Format::apo;
    for (const auto& [name, f] : kFormats)
        if (name == word)
            return f;
    usage_refusal(msg::kFormat, procname, word);
}

// The reference points into the constant table and stays valid for the whole run. An absent option
// takes the first row, so the generic profile has to stay first.
const Profile& profile_of(const char* word, const char* procname)
{
    if (word == nullptr)
        return kProfiles[0];
    for (const Profile& p : kProfiles)
        if (std::string_view(p.name) == word)
            return p;
    usage_refusal(msg::kProfile, procname, word);
}

// "<Low>-<High>": two decimal numbers, low below high.
void band_of(const char* word, const char* procname, double* low, double* high)
{
    // The dash after the first character parts the two numbers; neither may
    // carry a sign, so the first dash is the only one.
    const std::string_view text(word);
    const std::size_t dash = text.find('-', 1);
    // The order of the tests matters: the dash must be known to exist before front() is read,
    // since an empty word has no first character, and dash + 1 must lie inside the text before it
    // is indexed. "20-300" splits at 2 into 20 and 300; "-5-300" fails on its first character,
    // "20-" on the missing second number, and "300-300" because the edges must differ.
    bool good = dash != std::string_view::npos && std::isdigit(static_cast<unsigned char>(text.front())) != 0 &&
                dash + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[dash + 1])) != 0 &&
                decimal_number(text.substr(0, dash), *low) && decimal_number(text.substr(dash + 1), *high) &&
                *high > *low;
    if (!good)
        usage_refusal(msg::kBandForm, procname, word);
    // Exactly 10 Hz passes. The upper edge is left to the caller, which knows the profile and
    // later the response's rate.
    if (*low < kLowestBand)
        fail_exit(EXIT_USAGE_ERROR, msg::kBandLow, procname, *low);
}

// Every path after a successful open ends in either a commit or a discard, and each failure ends
// the run with the system's reason.
void write_text(const char* path, const std::string& text, const char* procname)
{
    const int fd = safe_file_open(path);
    if (fd < 0)
        fail_refuse(msg::kWrite, procname, path, std::strerror(errno));
    if (!file_write_all_at(fd, text.data(), text.size(), 0)) {
        // Saved first, because discarding the file may itself change errno before the message is
        // made.
        const int error = errno;
        safe_file_discard(fd);
        fail_refuse(msg::kWrite, procname, path, std::strerror(error));
    }
    if (!safe_file_commit(fd))
        fail_refuse(msg::kWrite, procname, path, std::strerror(errno));
}

const char* kind_name(biquad_kind k)
{
    return k == biquad_kind::peaking ? "PK" : k == biquad_kind::low_shelf ? "LSC" : "HSC";
}

}  // namespace

// Works in a fixed order: check the words, read the target and the response, fit, align if asked,
// derive the preamp, report, and write the output last. The report therefore appears on standard
// error even when writing the output then fails.
int parametric_main(const parametric_command& command, const char* procname)
{
    // The command line first, before the response is read.
    const int count = cmdline_whole_number(procname, "<Count>", command.count);
    if (count < 1 || count > kMostFilters)
        fail_exit(EXIT_USAGE_ERROR, msg::kCount, procname, kMostFilters, command.count);
    const Format format = format_of(command.format, procname);
    const Profile& profile = profile_of(command.profile, procname);
    // A count can pass the general limit and still fail here: 12 is within 64 but above the
    // miniDSP 2x4 HD's 10.
    if (count > profile.count)
        fail_exit(EXIT_USAGE_ERROR, msg::kProfileCount, procname, profile.what, profile.count, count);
    double low = std::max(kDefaultLow, profile.f_min), high = std::min(kDefaultHigh, profile.f_max);
    if (command.band != nullptr) {
        band_of(command.band, procname, &low, &high);
        // Edges equal to the profile's limits are accepted. The default band needs no such test,
        // having been clamped above.
        if (low < profile.f_min || high > profile.f_max)
            fail_exit(EXIT_USAGE_ERROR, msg::kProfileBand, procname, profile.what, profile.f_min, profile.f_max,
                      low, high);
    }
    // A filter must lie below half the rate the device runs at, so equality is refused too: 96000
    // Hz allows bands ending below 48000 Hz. Profiles with rate 0 are judged by the response's
    // rate once that is known.
    if (profile.rate > 0.0 && high >= 0.5 * profile.rate)
        fail_exit(EXIT_USAGE_ERROR, msg::kProfileRate, procname, high, profile.what, profile.rate);

    std::vector<room_target_point> target;
    if (command.target != nullptr)
        target = room_target_read(command.target, procname);
    const sound_ptr response(wave_read(command.signal));
    // Only a band the user asked for is refused. The default band may exceed half the rate, as
    // 20000 Hz does for a 32000 Hz response, and goes on to the fit with band_given false.
    if (command.band != nullptr && high >= 0.5 * response->samplerate)
        fail_refuse(msg::kBandHigh, procname, high, response->samplerate / 2);

    parametric_request request;
    request.limits.count = count;
    request.limits.gain_min_db = profile.gain_min;
    request.limits.gain_max_db = profile.gain_max;
    request.limits.boost_db = profile.boost;
    request.limits.q_min = profile.q_min;
    request.limits.q_max = profile.q_max;
    // The fit gets the chosen band as its frequency limits, not the wider range of the profile.
    request.limits.frequency_min = low;
    request.limits.frequency_max = high;
    request.limits.rate = profile.rate;
    request.band_given = command.band != nullptr;
    // The before, after and FIR figures are read only in the report below, so they are requested
    // only with it.
    request.figures = command.message;
    const std::vector<parametric_channel> channels =
        parametric_eq_design(response.get(), target, request, procname);

    parametric_result result;
    result.samplerate = response->samplerate;
    result.coefficient_rate = profile.rate > 0.0 ? profile.rate : kMinidspRate;
    const std::size_t n = channels.size();
    // Zeros serve the unaligned case: the preamp sum and the APO channels read the gain and delay
    // whether or not alignment ran.
    result.delay_ms.assign(n, 0.0);
    result.gain_db.assign(n, 0.0);
    result.delay_samples.assign(n, 0);
    // Only a warning: the run continues with alignment left false, and the output carries no
    // delays or gains.
    if (command.align && n == 1)
        std::fprintf(stderr, msg::kOneChannel, procname);
    if (command.align && n > 1) {
        // The delays and levels of the room correction's own alignment: the
        // quieter loudspeakers keep their level, the louder ones are cut.
        room_correction_report report;
        // Run for its report alone; the FIR it returns is not used, and sound_ptr releases it at
        // the end of this block.
        const sound_ptr fir(room_correction_run(response.get(), target, true, &report, procname));
        double top = -1e300;
        for (const room_channel_report& c : report.channels)
            top = std::max(top, c.gain_db);
        result.alignment = true;
        // Gains are taken relative to the highest, so that channel gets 0 dB and the others a cut:
        // -3.0 and -5.5 dB become 0.0 and -2.5 dB. Delays are kept twice, in exact samples for the
        // WAVE rendering and in hundredths of a millisecond for the texts: 100 samples at 44100 Hz
        // become 2.27 ms.
        for (std::size_t c = 0; c < n; ++c) {
            result.delay_samples[c] = report.channels[c].delay;
            result.delay_ms[c] = std::round(100000.0 * report.channels[c].delay / response->samplerate) / 100.0;
            result.gain_db[c] = std::round(10.0 * (report.channels[c].gain_db - top)) / 10.0;
        }
    }
    // Starting from 0 keeps the preamp from ever being a boost. The rounded gains enter the sum,
    // so the preamp fits the values that are written. A loudest level of 4.23 dB gives ceil(42.3)
    // = 43, hence -4.3 dB; the 1e-6 stops a level of 4.2 dB with a tiny floating-point excess from
    // becoming -4.3 dB.
    double loudest = 0.0;
    for (std::size_t c = 0; c < n; ++c) {
        result.filters.push_back(channels[c].filters);
        loudest = std::max(loudest, channels[c].largest_db + result.gain_db[c]);
    }
    // Whole tenths of a dB, rounded so that nothing is left above 0 dB.
    result.preamp_db = -std::ceil(10.0 * loudest - 1e-6) / 10.0;

    if (command.message) {
        for (std::size_t c = 0; c < n; ++c) {
            // Channels are reported from 0, filters from 1, the same numbering as in the
            // CamillaDSP names.
            const int ch = static_cast<int>(c);
            for (std::size_t i = 0; i < channels[c].filters.size(); ++i) {
                const parametric_filter& f = channels[c].filters[i];
                std::fprintf(stderr, msg::kFilter, procname, ch, static_cast<int>(i + 1), kind_name(f.kind),
                             f.frequency_hz, f.gain_db, f.q);
            }
            std::fprintf(stderr, msg::kFit, procname, ch, channels[c].fit_rms_db);
            if (result.alignment)
                std::fprintf(stderr, msg::kAligned, procname, ch, result.delay_ms[c], result.gain_db[c]);
            // The printed range stops at 0.45 of the rate: with the default band a 44100 Hz
            // response shows 19845 Hz, a 48000 Hz one the full 20000 Hz.
            const double top = std::min(high, 0.45 * response->samplerate);
            std::fprintf(stderr, msg::kFigures, procname, ch, low, top, "before:", channels[c].before.rms_db,
                         channels[c].before.max_db);
            std::fprintf(stderr, msg::kFigures, procname, ch, low, top, "with the filters:",
                         channels[c].after.rms_db, channels[c].after.max_db);
            // These figures come from parametric_eq_design, not from the FIR computed for the
            // alignment.
            std::fprintf(stderr, msg::kFigures, procname, ch, low, top, "with the FIR of --c:",
                         channels[c].fir.rms_db, channels[c].fir.max_db);
        }
        std::fprintf(stderr, msg::kPreamp, procname, result.preamp_db);
    }

    switch (format) {
    case Format::apo: {
        apo_text text;
        text.preamp_db = result.preamp_db;
        text.alignment = result.alignment;
        for (std::size_t c = 0; c < n; ++c)
            text.channels.push_back({result.filters[c], result.delay_ms[c], result.gain_db[c]});
        write_text(command.output, apo_text_write(text), procname);
        break;
    }
    case Format::camilladsp:
        write_text(command.output, parametric_camilladsp_text(result), procname);
        break;
    case Format::minidsp:
        write_text(command.output, parametric_minidsp_text(result), procname);
        break;
    case Format::wave: {
        const sound_ptr rendering(parametric_rendering(result));
        // Tested before wave_write, so a refusal leaves no output file behind.
        if (!samples_finite(rendering.get()))
            fail_refuse(msg::kNotFinite, procname);
        wave_write(rendering.get(), command.output, 3);
        break;
    }
    }
    return 0;
}
