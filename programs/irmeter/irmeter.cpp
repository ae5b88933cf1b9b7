// irmeter: impulse-response measurement with a swept sine.
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "base/cmdline.h"
#include "base/fail.h"
#include "fir/fir.h"
#include "equalise/inverse.h"
#include "device/pcm.h"
#include "audio/peak_normalise.h"
#include "audio/sound.h"
#include "spectral/sweep.h"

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
int Nsample = 65536;
// "hw:0" unless AUDIO_DEVICE, AUDIO_CAPTURE_DEVICE or AUDIO_PLAYBACK_DEVICE
// name another card.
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
constexpr std::array<int, 2> kCounts = {6, 9};
const cmdline_program kProgram = {kUsage, kOptions, kCounts};

// Sweep length for each accepted rate.
struct RateLength {
    int rate;
    int nsample;
};
constexpr std::array<RateLength, 3> kRates = {{{48000, 32768}, {96000, 65536}, {192000, 131072}}};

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
        fail_refuse("%s: Sampling must be 48000Hz, 96000Hz or 192000Hz.\n", Procname);
    }
    Nsample = found->nsample;
    if (Repeat < 1) {
        fail_exit(EXIT_USAGE_ERROR, "%s: Repeat must be 1 or more.\n", Procname);
    }
    if (static_cast<long long>(Sampling) * Interval > INT_MAX) {
        fail_exit(EXIT_USAGE_ERROR, "%s: Interval is too long.\n", Procname);
    }
}

constexpr int kDeviceBlock = 4096;  // frames handed to the streams at a time

// Progress messages (--m), in the order the run prints them.
namespace msg {
constexpr const char* kStart = "%s: start measuring Swept-Sine response.\n";
constexpr const char* kWritingResponse = "%s: writing captured Swept-Sine response signal .... %s\n";
constexpr const char* kConvolving = "%s: performing convolution to obtain Impulse response.\n";
constexpr const char* kWritingImpulse = "%s: writing Impulse response signal .... %s\n";
constexpr const char* kInverting = "%s: calculating Inversed-Impulse response.\n";
constexpr const char* kWritingInverse = "%s: writing Inversed-Impulse response signal .... %s\n";
constexpr const char* kWritingShortImpulse = "%s: writing formated Impulse response signal .... %s\n";
constexpr const char* kWritingShortInverse = "%s: writing formated Inversed-Impulse response signal .... %s\n";
constexpr const char* kDropouts = "%s: warning: %d dropouts during the measurement; the result may be corrupted.\n";
constexpr const char* kSilent = "%s: no signal was captured; check the connections and levels.\n";
constexpr const char* kLongDelay =
    "%s: warning: the sound card delays the signal by %d samples, not less than the period of %d; measure with a "
    "longer Interval\n";
constexpr const char* kClipped =
    "%s: warning: the input clipped in %d samples while output channel %d played; lower the playback or input "
    "level\n";
constexpr const char* kQuiet = "%s: warning: the input peaks at %.1f dBFS while output channel %d played; raise the level\n";
constexpr const char* kReport =
    "%s: channel %d: delay %d samples (%.2f ms), input peak %.1f dBFS, impulse-to-noise ratio %.1f dB\n";
}  // namespace msg

// Below this input peak the response drowns in the noise of the card.
constexpr double kQuietInputDb = -40.0;

template <typename... Args>
void progress(const char* format, Args... args)
{
    if (Fmessage != 0)
        std::fprintf(stderr, format, Procname, args...);
}

// A live line on a terminal only: scripts read standard error as specified.
class AcquisitionMeter {
public:
    AcquisitionMeter(long total_frames, int rate) : total_(total_frames), rate_(rate), live_(isatty(2) != 0) {}
    void show(int channel, int pass, long done)
    {
        if (!live_)
            return;
        const long left = (total_ - done + rate_ - 1) / rate_;
        std::fprintf(stderr, "\r%s: channel %d, pass %d of %d, %ld s left   ", Procname, channel, pass, Repeat + 1,
                     left);
        std::fflush(stderr);
    }
    ~AcquisitionMeter()
    {
        if (live_)
            std::fprintf(stderr, "\r\033[K");
    }

private:
    long total_;
    int rate_;
    bool live_;
};

double to_db(double magnitude) { return 20.0 * std::log10(magnitude); }

// A captured sample at either end of the 16-bit range: the converter clipped.
bool at_full_scale(double captured) { return captured <= -1.0 || captured >= 32767.0 / 32768.0; }

// The loop delay the two devices add by their buffers. The first pass of each
// channel is dropped to let the loop settle; a delay of a whole period or
// more would reach into the averaged passes.
void check_device_delay(snd_pcm_t* capture_handle, snd_pcm_t* playback_handle, int period)
{
    const long delay = sndpcm_delay(capture_handle) + sndpcm_delay(playback_handle);
    if (delay >= period)
        std::fprintf(stderr, msg::kLongDelay, Procname, static_cast<int>(std::min<long>(delay, INT_MAX)), period);
}

// The levels of what was averaged, output channel by output channel: full
// scale reached means the converter clipped and the response is distorted;
// a low peak means it is buried in noise.
void check_levels(const SOUND* response, const std::array<long, 2>& clipped)
{
    if (peak_magnitude(response) == 0.0)
        return;  // nothing was captured at all: that is an error of its own
    for (int j = 0; j < 2; ++j) {
        if (clipped[static_cast<std::size_t>(j)] > 0)
            std::fprintf(stderr, msg::kClipped, Procname,
                         static_cast<int>(std::min<long>(clipped[static_cast<std::size_t>(j)], INT_MAX)), j);
        double peak = 0.0;
        for (int i = 0; i < response->nsample; ++i)
            peak = std::fmax(peak, std::fabs(response->buffs[j][i]));
        const double peak_db = to_db(peak / Repeat);
        if (peak_db < kQuietInputDb)
            std::fprintf(stderr, msg::kQuiet, Procname, peak_db, j);
    }
}

// Plays one period per pass on each output channel in turn and sums the
// captured passes after the first into the response, channel by channel.
void acquire(const SOUND* sweep, SOUND* period, SOUND* response)
{
    const int length = period->nsample;
    SOUND* play = sound_create(2, kDeviceBlock, Sampling);
    SOUND* capture = sound_create(2, kDeviceBlock, Sampling);

    snd_pcm_t* capture_handle = sndpcm_init(CaptureDeviceName, SND_PCM_STREAM_CAPTURE, Sampling, 2);
    snd_pcm_t* playback_handle = sndpcm_init(PlaybackDeviceName, SND_PCM_STREAM_PLAYBACK, Sampling, 2);
    progress(msg::kStart);
    check_device_delay(capture_handle, playback_handle, length);

    // A lead of one block of silence keeps the playback queue from running
    // dry between our blocks. Where it ran dry, the stream thread would fill
    // in silence of its own and move every later period against the capture,
    // smearing the average.
    play->nsample = kDeviceBlock;
    sndpcm_playback(playback_handle, play);

    // Full-scale captures of input channel 0 in the averaged passes.
    std::array<long, 2> clipped = {0, 0};
    {
        AcquisitionMeter meter(2L * (Repeat + 1) * length, Sampling);
        long done = 0;
        for (int j = 0; j < 2; ++j) {
            std::fill_n(period->buffs[0], length, 0.0);
            std::fill_n(period->buffs[1], length, 0.0);
            std::copy_n(sweep->buffs[0], sweep->nsample, period->buffs[j]);
            for (int r = 0; r <= Repeat; ++r) {
                for (int b = 0; b < length; b += kDeviceBlock) {
                    meter.show(j, r, done);
                    const int count = std::min(kDeviceBlock, length - b);
                    for (int c = 0; c < 2; ++c)
                        std::copy_n(period->buffs[c] + b, count, play->buffs[c]);
                    play->nsample = count;
                    sndpcm_playback(playback_handle, play);
                    capture->nsample = count;
                    sndpcm_capture(capture_handle, capture);
                    if (r >= 1)
                        for (int i = 0; i < count; ++i) {
                            response->buffs[j][b + i] += capture->buffs[0][i];
                            clipped[static_cast<std::size_t>(j)] += at_full_scale(capture->buffs[0][i]) ? 1 : 0;
                        }
                    done += count;
                }
            }
        }
    }

    const long dropouts = sndpcm_capture_dropouts() + sndpcm_playback_dropouts();
    sndpcm_close(capture_handle);
    sndpcm_close(playback_handle);
    sound_delete(capture);
    sound_delete(play);
    if (dropouts > 0)
        std::fprintf(stderr, msg::kDropouts, Procname, static_cast<int>(dropouts));
    check_levels(response, clipped);
}

// The periodic deconvolution of each response channel with the inverse sweep.
// The excitation repeats every L samples, so the averaged response is one
// period of a periodic signal: the filter's history is primed with the last
// N samples of the period (that output is discarded), then the L samples give
// impulse 0 .. L - 1 and the first N samples again give L .. L + N - 1. Every
// output is then sum over k of kernel[k] * response[(n - k) mod L], exact
// wherever in the period the loop delay puts the response. Both channels run
// at once on copies of one cleared filter, which gives the same bits as
// filtering them one after the other.
SOUND* deconvolve(const SOUND* inverse, SOUND* response)
{
    const int length = response->nsample;
    const int taps = inverse->nsample;
    SOUND* impulse = sound_create(2, length + taps, Sampling);
    _fir* first = fir_create(taps, length);
    fir_set_kernel(first, inverse->buffs[0], taps);
    fir_clear_data(first);
    _fir* second = fir_copy(first);
    _fir* firs[2] = {first, second};

    // Views of the response (period end, period start) and of the impulse
    // after its first L samples; taps <= length.
    SOUND period_end = *response;
    SOUND period_start = *response;
    SOUND tail = *impulse;
    for (int c = 0; c < 2; ++c) {
        period_end.buffs[c] = response->buffs[c] + (length - taps);
        tail.buffs[c] = impulse->buffs[c] + length;
    }
    period_end.nsample = taps;
    period_start.nsample = taps;
    tail.nsample = taps;

    SOUND* discarded = sound_create(2, taps, Sampling);
    fir_process_thread(firs, &period_end, discarded);
    fir_process_thread(firs, response, impulse);
    fir_process_thread(firs, &period_start, &tail);

    fir_delete(second);
    fir_delete(first);
    sound_delete(discarded);
    return impulse;
}

void scale(SOUND* s, double factor)
{
    for (int c = 0; c < s->nchannel; ++c)
        for (int i = 0; i < s->nsample; ++i)
            s->buffs[c][i] *= factor;
}

// Largest absolute sample over both channels, and its index within its
// channel (the first one met, channel 0 before channel 1).
std::pair<double, int> peak_of(const SOUND* s)
{
    double peak = 0.0;
    int at = 0;
    for (int c = 0; c < s->nchannel; ++c)
        for (int i = 0; i < s->nsample; ++i)
            if (std::fabs(s->buffs[c][i]) > peak) {
                peak = std::fabs(s->buffs[c][i]);
                at = i;
            }
    return {peak, at};
}

int wrap(long index, int period) { return static_cast<int>(((index % period) + period) % period); }

// Where one channel's direct sound lies in the periodic impulse. Its peak is
// searched in the first period (the rest repeats it); the onset is the first
// sample above a quarter of that peak within the Sampling / 100 samples that
// end at the peak, so a late reflection that the period wrapped to the start
// of the file is never taken for the direct sound.
struct ChannelOnset {
    double peak = 0.0;  // 0: the channel is silent and has no onset
    int peak_at = 0;
    int onset = 0;      // 0 .. L - 1
};

ChannelOnset onset_of_channel(const double* x, int period)
{
    ChannelOnset o;
    for (int i = 0; i < period; ++i)
        if (std::fabs(x[i]) > o.peak) {
            o.peak = std::fabs(x[i]);
            o.peak_at = i;
        }
    o.onset = o.peak_at;
    const int window = std::max(1, std::min(Sampling / 100, period));
    for (int k = o.peak_at - window + 1; k <= o.peak_at; ++k) {
        const int i = wrap(k, period);
        if (std::fabs(x[i]) > 0.25 * o.peak) {
            o.onset = i;
            break;
        }
    }
    return o;
}

// The earliest onset of the two channels, so that neither direct sound is
// cut off; 0 when both are silent.
int onset_of(const SOUND* impulse, int period)
{
    int onset = -1;
    for (int c = 0; c < 2; ++c) {
        const ChannelOnset o = onset_of_channel(impulse->buffs[c], period);
        if (o.peak > 0.0 && (onset < 0 || o.onset < onset))
            onset = o.onset;
    }
    return onset < 0 ? 0 : onset;
}

// One line per channel: where the direct sound lies (taking off the N - 1
// samples by which the deconvolution itself delays it), how loud the input
// was, and how far the impulse stands above the noise that precedes it.
void report(const SOUND* response, const SOUND* impulse, int period, int taps)
{
    for (int c = 0; c < 2; ++c) {
        const ChannelOnset o = onset_of_channel(impulse->buffs[c], period);
        const int delay = wrap(static_cast<long>(o.onset) - (taps - 1), period);
        double input_peak = 0.0;
        for (int i = 0; i < response->nsample; ++i)
            input_peak = std::fmax(input_peak, std::fabs(response->buffs[c][i]));
        const int noise_length = std::max(1, period / 8);
        const long noise_start = static_cast<long>(o.onset) - Sampling / 100 - noise_length;
        double energy = 0.0;
        for (int k = 0; k < noise_length; ++k) {
            const double v = impulse->buffs[c][wrap(noise_start + k, period)];
            energy += v * v;
        }
        const double noise_rms = std::sqrt(energy / noise_length);
        const double ratio = o.peak > 0.0 ? to_db(o.peak / noise_rms) : 0.0;
        progress(msg::kReport, c, delay, 1000.0 * delay / Sampling, to_db(input_peak), ratio);
    }
}

// Both channels cut from the same start, so the delay between them survives.
SOUND* cut(const SOUND* s, int start, int length)
{
    SOUND* out = sound_create(2, length, Sampling);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < length && start + i < s->nsample; ++i)
            out->buffs[c][i] = s->buffs[c][start + i];
    return out;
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

int main(int argc, char** argv)
{
    Procname = argv[0];
    take_parameters(cmdline_parse(argc, argv, kProgram));
    validate();
    CaptureDeviceName = sndpcm_device_name(SND_PCM_STREAM_CAPTURE);
    PlaybackDeviceName = sndpcm_device_name(SND_PCM_STREAM_PLAYBACK);

    Records records;
    SOUND* sweep = records.keep(swept_sine(Nsample, Sampling));
    if (Firmeter != 0)
        wave_write(sweep, "Irmeter.wav", 3);

    const int length = std::max(Nsample, Sampling * Interval);
    SOUND* period = records.keep(sound_create(2, length, Sampling));
    SOUND* response = records.keep(sound_create(2, length, Sampling));
    acquire(sweep, period, response);

    progress(msg::kWritingResponse, FIrmeterResponse);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < length; ++i)
            response->buffs[c][i] /= Repeat;
    wave_write(response, FIrmeterResponse, 3);
    if (peak_magnitude(response) == 0.0) {
        std::fprintf(stderr, msg::kSilent, Procname);
        return EXIT_PROGRAM_ERROR;
    }

    progress(msg::kConvolving);
    SOUND* inverse_of_sweep = records.keep(inverse_sweep(sweep));
    if (Firmeter != 0)
        wave_write(inverse_of_sweep, "IrmeterInverse.wav", 3);
    SOUND* impulse = records.keep(deconvolve(inverse_of_sweep, response));
    const double impulse_peak = peak_magnitude(impulse);
    if (!(impulse_peak > 0.0)) {
        std::fprintf(stderr, msg::kSilent, Procname);
        return EXIT_PROGRAM_ERROR;
    }
    scale(impulse, 1.0 / impulse_peak);

    progress(msg::kWritingImpulse, FImpulseResponse);
    wave_write(impulse, FImpulseResponse, 3);
    report(response, impulse, length, Nsample);

    progress(msg::kInverting);
    SOUND* inverse = records.keep(inverse_signal(impulse));
    const auto [inverse_peak, inverse_at] = peak_of(inverse);
    if (!peak_is_silent(inverse_peak, Procname))
        scale(inverse, 1.0 / inverse_peak);

    progress(msg::kWritingInverse, FInverseResponse);
    wave_write(inverse, FInverseResponse, 3);
    if (FShortImpulse == nullptr)
        return 0;

    int taps = 128;
    while (taps < Ntaps && taps < (1 << 30))
        taps *= 2;
    const int preroll = taps / 32;
    SOUND* short_impulse = records.keep(cut(impulse, std::max(0, onset_of(impulse, length) - preroll), taps));
    progress(msg::kWritingShortImpulse, FShortImpulse);
    wave_write(short_impulse, FShortImpulse, 3);
    if (FShortInverse == nullptr)
        return 0;

    SOUND* short_inverse = records.keep(cut(inverse, std::max(0, inverse_at - taps / 2), taps));
    progress(msg::kWritingShortInverse, FShortInverse);
    wave_write(short_inverse, FShortInverse, 3);
    return 0;
}

