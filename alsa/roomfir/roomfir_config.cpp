// SPDX-License-Identifier: GPL-3.0-or-later
// The PCM definition and the filter file, checked in a fixed order: the
// definition's fields, then the filter file, then (per stream) its
// channels.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "audio/finite_samples.h"
#include "audio/sound.h"
#include "base/decimal.h"
#include "base/fail.h"
#include "base/file_io.h"
#include "base/regular_file.h"
#include "roomfir.h"
#include "spectral/resample.h"

namespace roomfir {

namespace {

// Every text this plugin prints while it is set up.
namespace msg {
constexpr const char* kUnknownField = "roomfir: unknown field %s";
constexpr const char* kNoSlave = "roomfir: no slave PCM is defined";
constexpr const char* kNoFilter = "roomfir: no filter file is given (filter \"/path/correction.wav\")";
constexpr const char* kBadFilterField = "roomfir: the filter must be given as a file name";
constexpr const char* kBadPartition = "roomfir: partition must be a power of two from 32 to 8192 frames";
constexpr const char* kBadGain = "roomfir: gain must be a number of dB from -120 to 40";
constexpr const char* kUnreadable = "roomfir: cannot read the filter file %s: %s";
constexpr const char* kMalformed = "roomfir: the filter file %s is not a WAVE file that can be used: %s";
constexpr const char* kEmpty = "roomfir: the filter file %s holds no samples";
constexpr const char* kNotFinite = "roomfir: the filter file %s holds samples that are not finite numbers";
constexpr const char* kResample = "roomfir: cannot resample the filter file %s from %d to %u Hz: %s";
constexpr const char* kChannels = "roomfir: the filter file %s has %d channels, the stream %u";
}  // namespace msg

constexpr long kMinPartition = 32;
constexpr long kMaxPartition = 8192;
constexpr double kMinGainDb = -120.0;
constexpr double kMaxGainDb = 40.0;
// Silence put in front of a filter before it is resampled, in frames at its
// own rate: longer than the resampler's filter reaches back.
constexpr std::size_t kLeadIn = 8192;
// Relative to the filter's peak, -140 dB: below the step of 24-bit output.
constexpr double kNegligible = 1e-7;

int read_partition(snd_config_t* node, int& partition)
{
    long value = 0;
    const char* text = nullptr;
    if (snd_config_get_integer(node, &value) < 0) {
        // "partition 256" and partition "256" alike.
        char* end = nullptr;
        if (snd_config_get_string(node, &text) < 0 || text == nullptr)
            return -EINVAL;
        errno = 0;
        value = std::strtol(text, &end, 10);
        if (end == text || *end != '\0' || errno != 0)
            return -EINVAL;
    }
    if (value < kMinPartition || value > kMaxPartition || (value & (value - 1)) != 0)
        return -EINVAL;
    partition = static_cast<int>(value);
    return 0;
}

int read_gain(snd_config_t* node, double& gain_db)
{
    double value = 0.0;
    long whole = 0;
    const char* text = nullptr;
    if (snd_config_get_real(node, &value) >= 0) {
    } else if (snd_config_get_integer(node, &whole) >= 0) {
        value = static_cast<double>(whole);
    } else if (snd_config_get_string(node, &text) >= 0 && text != nullptr) {
        // gain "-6" as well as gain -6, in the suite's one decimal syntax.
        if (!decimal_number(text, value))
            return -EINVAL;
    } else {
        return -EINVAL;
    }
    if (!std::isfinite(value) || value < kMinGainDb || value > kMaxGainDb)
        return -EINVAL;
    gain_db = value;
    return 0;
}

// The sound library ends the process on a malformed file. Here that would
// end the player, so its refusal is turned into an exception while the file
// is read; the library releases what it holds as the exception passes. Its
// message is kept, to be told under this plugin's name. This plugin keeps
// its own copy of the library, so the hook touches no one else.
struct Refused {};
[[noreturn]] void refuse(int) { throw Refused{}; }
std::mutex reading;
std::string library_message;  // under `reading`
void keep_message(const char* text) { library_message = text; }

// The library's words without its prefix and its newline.
std::string reason_of(std::string text)
{
    constexpr std::string_view prefix = "SOUND LIB: ";
    if (text.rfind(prefix, 0) == 0)
        text.erase(0, prefix.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

int load_filter(Settings& settings)
{
    const char* path = settings.filter_path.c_str();
    // A FIFO would block the player's open for ever.
    const file_ptr file(regular_file_open(path));
    if (!file) {
        const int error = errno;
        if (error == EISDIR || error == REGULAR_FILE_NOT_REGULAR) {
            SNDERR(msg::kMalformed, path, error == EISDIR ? "it is a folder" : "it is not a regular file");
            return -EINVAL;
        }
        SNDERR(msg::kUnreadable, path, std::strerror(error));
        return error == ENOENT ? -ENOENT : -EACCES;
    }

    sound_ptr sound;
    std::string reason;
    {
        const std::lock_guard<std::mutex> guard(reading);
        library_message.clear();
        fail_set_printer(keep_message);
        fail_set_hook(refuse);
        try {
            sound.reset(wave_read_stream(file.get(), path));
        } catch (const Refused&) {
        }
        fail_set_hook(nullptr);
        fail_set_printer(nullptr);
        reason = reason_of(library_message);
    }
    if (!sound) {
        SNDERR(msg::kMalformed, path, reason.c_str());
        return -EINVAL;
    }
    if (sound->nsample < 1 || sound->nchannel < 1) {
        SNDERR(msg::kEmpty, path);
        return -EINVAL;
    }
    // The convolution runs in floats.
    if (!samples_finite_as_float(sound.get())) {
        SNDERR(msg::kNotFinite, path);
        return -EINVAL;
    }
    settings.filter = std::move(sound);
    return 0;
}

}  // namespace

int read_settings(snd_config_t* conf, Settings& settings)
{
    snd_config_iterator_t i, next;
    snd_config_t* filter = nullptr;
    snd_config_t* gain = nullptr;
    snd_config_t* partition = nullptr;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t* node = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(node, &id) < 0)
            continue;
        if (std::strcmp(id, "comment") == 0 || std::strcmp(id, "type") == 0 || std::strcmp(id, "hint") == 0)
            continue;
        if (std::strcmp(id, "slave") == 0)
            settings.slave = node;
        else if (std::strcmp(id, "filter") == 0)
            filter = node;
        else if (std::strcmp(id, "gain") == 0)
            gain = node;
        else if (std::strcmp(id, "partition") == 0)
            partition = node;
        else {
            SNDERR(msg::kUnknownField, id);
            return -EINVAL;
        }
    }
    if (settings.slave == nullptr) {
        SNDERR("%s", msg::kNoSlave);
        return -EINVAL;
    }
    if (filter == nullptr) {
        SNDERR("%s", msg::kNoFilter);
        return -EINVAL;
    }
    const char* path = nullptr;
    if (snd_config_get_string(filter, &path) < 0 || path == nullptr || *path == '\0') {
        SNDERR("%s", msg::kBadFilterField);
        return -EINVAL;
    }
    settings.filter_path = path;
    if (partition != nullptr && read_partition(partition, settings.partition) < 0) {
        SNDERR("%s", msg::kBadPartition);
        return -EINVAL;
    }
    if (gain != nullptr && read_gain(gain, settings.gain_db) < 0) {
        SNDERR("%s", msg::kBadGain);
        return -EINVAL;
    }
    return load_filter(settings);
}

int check_stream(const Settings& settings, unsigned int channels)
{
    const int nfilter = settings.filter->nchannel;
    if (nfilter != 1 && static_cast<unsigned int>(nfilter) != channels) {
        SNDERR(msg::kChannels, settings.filter_path.c_str(), nfilter, channels);
        return -EINVAL;
    }
    return 0;
}

int filter_at_rate(const Settings& settings, unsigned int rate, std::vector<std::vector<double>>& taps, int& lead)
{
    const SOUND& filter = *settings.filter;
    const auto n = static_cast<std::size_t>(filter.nsample);
    const auto nfilter = static_cast<std::size_t>(filter.nchannel);
    const auto own = static_cast<unsigned int>(filter.samplerate);
    taps.assign(nfilter, {});
    lead = 0;
    if (own == rate) {
        taps.clear();
        return 0;
    }
    // Silence in front, a whole number of samples at both rates where the
    // ratio allows, so that the band-limiting before the first tap is kept.
    const unsigned int step = own / std::gcd(own, rate);
    const std::size_t pad = step > kLeadIn ? kLeadIn : (kLeadIn + step - 1) / step * step;
    const auto pad_out = static_cast<std::size_t>(static_cast<double>(pad) * rate / own);
    std::vector<double> padded(pad + n, 0.0);
    double peak = 0.0;
    for (std::size_t c = 0; c < nfilter; ++c) {
        std::copy(filter.buffs[c], filter.buffs[c] + n, padded.begin() + static_cast<std::ptrdiff_t>(pad));
        std::string why;
        if (!resample_signal(padded.data(), padded.size(), own, rate, taps[c], why)) {
            SNDERR(msg::kResample, settings.filter_path.c_str(), filter.samplerate, rate, why.c_str());
            return -EINVAL;
        }
        // A response sampled more densely sums more taps: the ratio keeps
        // every frequency's gain.
        const double scale = static_cast<double>(own) / rate;
        for (double& t : taps[c]) {
            t *= scale;
            peak = std::max(peak, std::abs(t));
        }
        if (!samples_finite_as_float(taps[c].data(), static_cast<int>(taps[c].size()))) {
            SNDERR(msg::kNotFinite, settings.filter_path.c_str());
            return -EINVAL;
        }
    }
    // What lies further below the peak than any output format resolves is
    // left out of the lead-in.
    std::size_t first = pad_out;
    for (const auto& t : taps)
        for (std::size_t k = 0; k < first && k < t.size(); ++k)
            if (std::abs(t[k]) > kNegligible * peak) {
                first = k;
                break;
            }
    for (auto& t : taps) {
        t.erase(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(std::min(first, t.size())));
        if (t.empty())
            t.assign(1, 0.0);
    }
    const std::size_t length = taps.front().size();
    for (auto& t : taps)
        t.resize(std::max(length, t.size()), 0.0);
    lead = static_cast<int>(pad_out - first);
    return 0;
}

}  // namespace roomfir
