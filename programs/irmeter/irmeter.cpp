// SPDX-License-Identifier: GPL-3.0-or-later
// irmeter: impulse-response measurement with a swept sine, or with an
// exponential sweep that also measures harmonic distortion (--e).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "acquisition.h"
#include "audio/finite_samples.h"
#include "audio/peak_normalise.h"
#include "audio/sound.h"
#include "base/cmdline.h"
#include "base/fail.h"
#include "calibration.h"
#include "clock_drift.h"
#include "deconvolution.h"
#include "details.h"
#include "distortion.h"
#include "equalise/inverse.h"
#include "report.h"
#include "results.h"
#include "settings.h"
#include "spectral/sweep.h"

namespace {

// Progress messages (--m), in the order the run prints them, and the failure
// of a run that heard nothing.
namespace msg {
constexpr const char* kWritingResponse = "%s: writing captured Swept-Sine response signal .... %s\n";
constexpr const char* kConvolving = "%s: performing convolution to obtain Impulse response.\n";
constexpr const char* kWritingImpulse = "%s: writing Impulse response signal .... %s\n";
constexpr const char* kInverting = "%s: calculating Inversed-Impulse response.\n";
constexpr const char* kWritingInverse = "%s: writing Inversed-Impulse response signal .... %s\n";
constexpr const char* kWritingShortImpulse = "%s: writing formated Impulse response signal .... %s\n";
constexpr const char* kWritingShortInverse = "%s: writing formated Inversed-Impulse response signal .... %s\n";
constexpr const char* kSilent = "%s: no signal was captured; check the connections and levels.\n";
constexpr const char* kCalibration = "%s: microphone calibration %s: %d points, %.1f Hz to %.1f Hz\n";
constexpr const char* kDrift = "%s: capture clock %+.2f ppm against playback\n";
constexpr const char* kNoDrift = "%s: capture clock against playback not measured: no two periods matched\n";
constexpr const char* kTooMuchDrift =
    "%s: the two devices' clocks differ by %.0f ppm, more than the %.0f ppm irmeter corrects; nothing was "
    "written. Use one card for playback and capture, or devices whose clocks agree better.\n";
constexpr const char* kLostSamples =
    "%s: the capture lost samples (%ld dropouts), so the two devices' clocks could not be compared; nothing was "
    "written. Measure again.\n";
constexpr const char* kCompensation = "%s: the capture could not be brought to the playback clock: %s\n";
constexpr const char* kNoMemory = "%s: not enough memory for the measurement; lower Repeat or Interval.\n";
constexpr const char* kCalibrationOverflow =
    "%s: the calibration %s took the response beyond the range of numbers; nothing was written.\n";
}  // namespace msg

double peak_of_capture(const capture_record& capture)
{
    float peak = 0.0F;
    for (float v : capture.samples)
        peak = std::max(peak, std::fabs(v));
    return peak;
}

// The drift as the report prints it, two decimals, never "-0.00".
double shown_ppm(double ppm) { return std::fabs(ppm) < 0.005 ? 0.0 : ppm; }

// The capture on the playback clock, averaged into the response; a drift
// beyond what can be corrected ends the run before anything is written.
void compensate_and_average(const capture_record& capture, SOUND* response)
{
    const int length = response->nsample;
    const clock_drift drift =
        clock_drift_estimate(capture.samples.data(), capture.samples.size(), length, Repeat + 1, Noutput);
    if (drift.measured && std::fabs(drift.ppm) > kMostDriftPpm) {
        // Lost samples move the periods as a clock never would.
        if (capture.dropouts > 0)
            fail_refuse(msg::kLostSamples, Procname, capture.dropouts);
        fail_refuse(msg::kTooMuchDrift, Procname, std::fabs(drift.ppm), kMostDriftPpm);
    }
    details_drift(drift.measured, shown_ppm(drift.ppm));
    if (drift.measured)
        progress(msg::kDrift, shown_ppm(drift.ppm));
    else if (peak_of_capture(capture) > 0.0)
        progress(msg::kNoDrift);
    std::vector<double> stream;
    std::string reason;
    if (!clock_drift_compensate(capture.samples.data(), capture.samples.size(), drift.ppm, Sampling, stream, reason))
        fail_refuse(msg::kCompensation, Procname, reason.c_str());
    average_passes(stream, response);
}

SOUND* copy_of(const SOUND* s)
{
    SOUND* copy = sound_create(s->nchannel, s->nsample, s->samplerate);
    for (int c = 0; c < s->nchannel; ++c)
        std::copy_n(s->buffs[c], s->nsample, copy->buffs[c]);
    return copy;
}

void scale(SOUND* s, double factor)
{
    for (int c = 0; c < s->nchannel; ++c)
        for (int i = 0; i < s->nsample; ++i)
            s->buffs[c][i] *= factor;
}

// Largest absolute sample over all channels, and its index within its
// channel (the first one met, channel 0 before channel 1 and so on).
std::pair<double, int> peak_of(const SOUND* s)
{
    double peak = 0.0;
    int at = 0;
    for (int c = 0; c < s->nchannel; ++c) {
        const sample_peak p = peak_find(s->buffs[c], s->nsample);
        if (p.magnitude > peak) {
            peak = p.magnitude;
            at = p.index;
        }
    }
    return {peak, at};
}

// Every channel cut from the same start, so the delays between them survive.
SOUND* cut(const SOUND* s, int start, int length)
{
    SOUND* out = sound_create(s->nchannel, length, Sampling);
    for (int c = 0; c < s->nchannel; ++c)
        for (int i = 0; i < length && start + i < s->nsample; ++i)
            out->buffs[c][i] = s->buffs[c][start + i];
    return out;
}

// The inverse of the periodic impulse. inverse_signal weighs its whole
// record with one Hamming window, which would take the direct sound at the
// start of the period down to 0.08 of the tail. It is given instead the
// impulse continued periodically over L + N samples, with the first half of
// the period after the direct sound (at lead in the impulse) in the middle
// of the window, where a room's response lies when the period is longer
// than its reverberation; the L samples around the inverse's peak are kept.
SOUND* inverse_of_period(const SOUND* impulse, int lead, int taps)
{
    const int period = impulse->nsample;
    const int width = period + taps;
    const long shift = width / 2 - period / 4 - lead;
    sound_ptr record(sound_create(impulse->nchannel, width, impulse->samplerate));
    for (int c = 0; c < impulse->nchannel; ++c)
        for (int n = 0; n < width; ++n)
            record->buffs[c][n] = impulse->buffs[c][((n - shift) % period + period) % period];
    sound_ptr whole(inverse_signal(record.get()));
    const int peak_at = peak_of(whole.get()).second;
    return cut(whole.get(), std::clamp(peak_at - period / 2, 0, width - period), period);
}

// The run keeps its records to the end; they are released on every way out
// of main so that leak checkers see a clean process.
class Records {
public:
    SOUND* keep(SOUND* s)
    {
        kept_.emplace_back(s);
        return s;
    }

private:
    std::vector<sound_ptr> kept_;
};

}  // namespace

// The whole run is one try block: memory that cannot be had anywhere in it,
// or a size beyond what a vector holds, ends the run with one line and the
// program's status, as every other failure does, and the files not yet
// written are left out.
int main(int argc, char** argv)
try {
    settings_from_command_line(argc, argv);
    std::vector<calibration_point> calibration;
    if (FCalibration != nullptr) {
        calibration = calibration_read(FCalibration);
        progress(msg::kCalibration, FCalibration, static_cast<int>(calibration.size()), calibration.front().hz,
                 calibration.back().hz);
        details_calibration(FCalibration, static_cast<int>(calibration.size()), calibration.front().hz,
                            calibration.back().hz);
    }
    const int length = period_length();
    const exponential_sweep shape = Fexponential != 0 ? exponential_sweep_fit(Sampling, length) : exponential_sweep{};
    // The exponential sweep takes part of the period and its inverse all of it.
    results_create(length, FShortImpulse != nullptr ? short_impulse_length() : 0,
                   Fexponential != 0 ? shape.nsample : Nsample, Fexponential != 0 ? length : Nsample);

    Records records;
    SOUND* sweep = records.keep(Fexponential != 0 ? exponential_sweep_signal(shape) : swept_sine(Nsample, Sampling));
    if (Firmeter != 0)
        results_write(Result::Sweep, sweep);

    SOUND* period = records.keep(sound_create(1, length, Sampling));
    SOUND* response = records.keep(sound_create(Noutput, length, Sampling));
    {
        capture_record capture;
        acquire(sweep, period, capture);
        compensate_and_average(capture, response);
        check_levels(response, capture.clipped);
    }
    // A run that heard nothing writes nothing.
    if (peak_magnitude(response) == 0.0) {
        std::fprintf(stderr, msg::kSilent, Procname);
        return EXIT_PROGRAM_ERROR;
    }
    // The response file and the report keep the capture as it was heard.
    // The microphone is taken out of a copy, in double precision, where a
    // boost cannot clip: the impulse and the inverse are made from it. The
    // deconvolution is linear and periodic, as the correction is, so this is
    // the impulse of the response file with the microphone taken out.
    SOUND* heard = response;
    if (!calibration.empty()) {
        heard = records.keep(copy_of(response));
        calibration_apply(calibration, heard);
        if (!samples_finite(heard))
            fail_refuse(msg::kCalibrationOverflow, Procname, FCalibration);
    }

    progress(msg::kWritingResponse, FIrmeterResponse);
    results_details(details_text(response, nullptr, 0));
    results_write(Result::Response, response);

    progress(msg::kConvolving);
    SOUND* inverse_of_sweep =
        records.keep(Fexponential != 0 ? exponential_sweep_inverse(shape, sweep) : inverse_sweep(sweep));
    if (Firmeter != 0)
        results_write(Result::InverseSweep, inverse_of_sweep);
    std::vector<harmonic_analysis> analyses;
    SOUND* impulse = records.keep(Fexponential != 0 ? deconvolve_exponential(shape, inverse_of_sweep, heard, analyses)
                                                    : deconvolve(inverse_of_sweep, heard));
    const double impulse_peak = peak_magnitude(impulse);
    if (!(impulse_peak > 0.0)) {
        std::fprintf(stderr, msg::kSilent, Procname);
        return EXIT_PROGRAM_ERROR;
    }
    scale(impulse, 1.0 / impulse_peak);
    // One period is the whole impulse; it is turned so that the file starts
    // shortly before the first direct sound, as a room's response does, with
    // every channel turned alike to keep the delays between them.
    const int lead = Sampling / 100;
    const int first = period_start(impulse, length, lead);
    rotate_period(impulse, first);

    const int first_delay = Fexponential != 0 ? first : (first - deconvolution_lag(Nsample) + length) % length;
    std::vector<int> noise_end;
    if (Fexponential != 0)
        for (const harmonic_analysis& a : analyses)
            noise_end.push_back(harmonics_start(a, length, first));
    // The files from here on carry the report of every channel.
    results_details(details_text(response, impulse, first_delay, noise_end));
    progress(msg::kWritingImpulse, FImpulseResponse);
    results_write(Result::Impulse, impulse);
    report(response, impulse, first_delay, noise_end);
    if (Fexponential != 0)
        print_distortion(analyses);

    progress(msg::kInverting);
    SOUND* inverse = records.keep(inverse_of_period(impulse, lead, Nsample));
    const auto [inverse_peak, inverse_at] = peak_of(inverse);
    if (!peak_is_silent(inverse_peak, Procname))
        scale(inverse, 1.0 / inverse_peak);

    progress(msg::kWritingInverse, FInverseResponse);
    results_write(Result::Inverse, inverse);
    if (FShortImpulse == nullptr)
        return 0;

    const int taps = short_impulse_length();
    const int preroll = taps / 32;
    const int onset = onset_of(impulse, length, lead);
    SOUND* short_impulse = records.keep(cut(impulse, std::max(0, onset - preroll), taps));
    progress(msg::kWritingShortImpulse, FShortImpulse);
    results_write(Result::ShortImpulse, short_impulse);
    if (FShortInverse == nullptr)
        return 0;

    SOUND* short_inverse = records.keep(cut(inverse, std::max(0, inverse_at - taps / 2), taps));
    progress(msg::kWritingShortInverse, FShortInverse);
    results_write(Result::ShortInverse, short_inverse);
    return 0;
} catch (const std::bad_alloc&) {
    fail_refuse(msg::kNoMemory, argv[0]);
} catch (const std::length_error&) {
    fail_refuse(msg::kNoMemory, argv[0]);
}
