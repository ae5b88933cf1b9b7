// SPDX-License-Identifier: GPL-3.0-or-later
// The slave, opened and set up as the stream needs it, and the convolver.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "roomfir_plugin.h"

namespace roomfir {

namespace {

namespace msg {
constexpr const char* kNoEngine = "roomfir: cannot set up the filter %s: %s";
constexpr const char* kSlaveOpen = "roomfir: cannot open the slave PCM %s: %s";
constexpr const char* kSlaveFormats = "roomfir: the slave PCM %s takes none of S16_LE, S32_LE and FLOAT_LE";
constexpr const char* kSlaveAccess = "roomfir: the slave PCM %s takes neither read/write nor mmap transfers";
constexpr const char* kSlaveRates = "roomfir: the slave PCM %s takes none of the usual sampling rates";
constexpr const char* kSlaveChannels = "roomfir: the filter file %s has %d channels, the slave PCM %s takes %u to %u";
constexpr const char* kSlaveSetup = "roomfir: the slave PCM %s cannot play %u channels at %u Hz: %s";
}  // namespace msg

// The rates this plugin offers, where the slave takes them; plug in front
// converts any other.
constexpr unsigned int kRates[] = {8000,  11025, 16000, 22050, 24000,  32000,  44100, 48000,
                                   64000, 88200, 96000, 176400, 192000, 352800, 384000};
// What the program may send; the slave gets the first of its own formats
// that the slave takes.
constexpr unsigned int kFormats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_FLOAT_LE};
constexpr snd_pcm_format_t kSlavePreference[] = {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S32_LE,
                                                 SND_PCM_FORMAT_S16_LE};
constexpr unsigned int kAccess[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_RW_NONINTERLEAVED,
                                    SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_MMAP_NONINTERLEAVED};

// The slave's first format, from the stream's own on, that it takes.
snd_pcm_format_t slave_format_for(snd_pcm_t* slave, snd_pcm_hw_params_t* hw, snd_pcm_format_t stream)
{
    if (snd_pcm_hw_params_test_format(slave, hw, stream) == 0)
        return stream;
    for (const snd_pcm_format_t f : kSlavePreference)
        if (snd_pcm_hw_params_test_format(slave, hw, f) == 0)
            return f;
    return SND_PCM_FORMAT_UNKNOWN;
}

}  // namespace

// The slave set up for the stream: its channels and rate exactly, the
// format the slave takes, a buffer and period near the stream's.
int set_up_slave(Plugin& p)
{
    snd_pcm_t* slave = p.slave;
    snd_pcm_hw_params_t* raw = nullptr;
    if (snd_pcm_hw_params_malloc(&raw) < 0)
        return -ENOMEM;
    hw_params_ptr hw(raw);
    snd_pcm_hw_params_any(slave, raw);
    int err = 0;
    p.slave_mmap = false;
    if (snd_pcm_hw_params_set_access(slave, raw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) {
        p.slave_mmap = true;
        err = snd_pcm_hw_params_set_access(slave, raw, SND_PCM_ACCESS_MMAP_INTERLEAVED);
    }
    snd_pcm_uframes_t period = p.io.period_size;
    snd_pcm_uframes_t buffer = p.io.buffer_size;
    if (err >= 0)
        err = snd_pcm_hw_params_set_channels(slave, raw, p.io.channels);
    if (err >= 0)
        err = snd_pcm_hw_params_set_rate(slave, raw, p.io.rate, 0);
    if (err >= 0) {
        p.slave_format = slave_format_for(slave, raw, p.io.format);
        err = p.slave_format == SND_PCM_FORMAT_UNKNOWN ? -EINVAL
                                                       : snd_pcm_hw_params_set_format(slave, raw, p.slave_format);
    }
    if (err >= 0)
        err = snd_pcm_hw_params_set_buffer_size_near(slave, raw, &buffer);
    if (err >= 0)
        err = snd_pcm_hw_params_set_period_size_near(slave, raw, &period, nullptr);
    if (err >= 0)
        err = snd_pcm_hw_params(slave, raw);
    if (err < 0) {
        SNDERR(msg::kSlaveSetup, p.slave_name.c_str(), p.io.channels, p.io.rate, snd_strerror(err));
        return err;
    }
    snd_pcm_hw_params_get_buffer_size(raw, &p.slave_buffer);
    p.slave_pauses = snd_pcm_hw_params_can_pause(raw) == 1;
    snd_pcm_hw_params_get_period_size(raw, &period, nullptr);
    p.slave_period = period;

    snd_pcm_sw_params_t* sw_raw = nullptr;
    if (snd_pcm_sw_params_malloc(&sw_raw) < 0)
        return -ENOMEM;
    sw_params_ptr sw(sw_raw);
    snd_pcm_uframes_t boundary = 0;
    if ((err = snd_pcm_sw_params_current(slave, sw_raw)) < 0 ||
        (err = snd_pcm_sw_params_get_boundary(sw_raw, &boundary)) < 0 ||
        // The plugin starts the slave itself, when it has something to play.
        (err = snd_pcm_sw_params_set_start_threshold(slave, sw_raw, boundary)) < 0 ||
        (err = snd_pcm_sw_params_set_avail_min(slave, sw_raw, period)) < 0 ||
        (err = snd_pcm_sw_params(slave, sw_raw)) < 0) {
        SNDERR(msg::kSlaveSetup, p.slave_name.c_str(), p.io.channels, p.io.rate, snd_strerror(err));
        return err;
    }
    return 0;
}

int make_convolver(Plugin& p)
{
    const unsigned int rate = p.io.rate;
    if (p.taps_rate != rate) {
        p.taps_rate = 0;
        const int err = filter_at_rate(p.settings, rate, p.taps, p.lead);
        if (err < 0)
            return err;
        p.taps_rate = rate;
    }
    std::vector<const double*> filter;
    std::size_t ntap = 0;
    if (p.taps.empty()) {
        const SOUND& own = *p.settings.filter;
        filter.assign(own.buffs, own.buffs + own.nchannel);
        ntap = static_cast<std::size_t>(own.nsample);
    } else {
        for (const auto& t : p.taps)
            filter.push_back(t.data());
        ntap = p.taps.front().size();
    }
    partitioned_setup setup;
    setup.partition = p.settings.partition;
    setup.nchannel = static_cast<int>(p.io.channels);
    setup.filter = filter.data();
    setup.nfilter = static_cast<int>(filter.size());
    setup.ntap = static_cast<int>(ntap);
    setup.gain = std::pow(10.0, p.settings.gain_db / 20.0);
    // A level whose block is no longer than the slave's period adds the same
    // work to every period, computed where it is due: a worker would cost a
    // hand-over per block and save the period nothing. Only longer levels,
    // whose whole block would fall into one period, go to workers.
    setup.inline_limit = static_cast<int>(std::clamp<snd_pcm_uframes_t>(
        p.slave_period, static_cast<snd_pcm_uframes_t>(setup.inline_limit), INT_MAX));
    std::string why;
    p.convolver = partitioned_convolver::create(setup, why);
    if (!p.convolver) {
        SNDERR(msg::kNoEngine, p.settings.filter_path.c_str(), why.c_str());
        // The stream was checked before: what is left is a lack of resources.
        return why.find("thread") != std::string::npos ? -EAGAIN : -ENOMEM;
    }
    p.tail_length = static_cast<snd_pcm_uframes_t>(p.convolver->latency()) + ntap - 1;
    return 0;
}

// Opens the slave as the definition gives it: a PCM's name, or a PCM
// definition in place, opened under a name of its own in a copy of the
// configuration. Always non-blocking: the plugin waits only where it means to.
int open_slave(Plugin& p, snd_config_t* root, int mode)
{
    snd_config_t* pcm = p.settings.slave;
    if (snd_config_get_type(pcm) == SND_CONFIG_TYPE_COMPOUND && snd_config_search(pcm, "pcm", &pcm) < 0)
        pcm = nullptr;
    const char* name = nullptr;
    int err = 0;
    mode |= SND_PCM_NONBLOCK;
    if (pcm != nullptr && snd_config_get_string(pcm, &name) >= 0 && name != nullptr) {
        p.slave_name = name;
        err = snd_pcm_open_lconf(&p.slave, name, SND_PCM_STREAM_PLAYBACK, mode, root);
    } else if (pcm != nullptr && snd_config_get_type(pcm) == SND_CONFIG_TYPE_COMPOUND) {
        p.slave_name = "(defined in place)";
        constexpr const char* kOwnName = "roomfir_slave";
        snd_config_t* copy = nullptr;
        snd_config_t* definition = nullptr;
        snd_config_t* pcms = nullptr;
        if ((err = snd_config_copy(&copy, root)) < 0)
            return err;
        p.slave_conf.reset(copy);
        if (snd_config_search(copy, "pcm", &pcms) < 0) {
            if ((err = snd_config_make_compound(&pcms, "pcm", 0)) < 0)
                return err;
            if ((err = snd_config_add(copy, pcms)) < 0) {
                snd_config_delete(pcms);
                return err;
            }
        }
        if ((err = snd_config_copy(&definition, pcm)) < 0)
            return err;
        if ((err = snd_config_set_id(definition, kOwnName)) < 0 || (err = snd_config_add(pcms, definition)) < 0) {
            snd_config_delete(definition);
            return err;
        }
        err = snd_pcm_open_lconf(&p.slave, kOwnName, SND_PCM_STREAM_PLAYBACK, mode, copy);
    } else {
        SNDERR("roomfir: no slave PCM is defined");
        return -EINVAL;
    }
    if (err < 0) {
        p.slave = nullptr;
        SNDERR(msg::kSlaveOpen, p.slave_name.c_str(), snd_strerror(err));
    }
    return err;
}

// What the slave can take decides what this plugin offers: the rates of the
// list, and the channels of the filter, that the slave takes too. ALSA's plug
// in front then converts only what it must.
int probe_slave(Plugin& p)
{
    snd_pcm_hw_params_t* raw = nullptr;
    if (snd_pcm_hw_params_malloc(&raw) < 0)
        return -ENOMEM;
    hw_params_ptr hw(raw);
    int err = snd_pcm_hw_params_any(p.slave, raw);
    if (err < 0)
        return err;
    const char* name = p.slave_name.c_str();
    if (snd_pcm_hw_params_test_access(p.slave, raw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 &&
        snd_pcm_hw_params_test_access(p.slave, raw, SND_PCM_ACCESS_MMAP_INTERLEAVED) < 0) {
        SNDERR(msg::kSlaveAccess, name);
        return -EINVAL;
    }
    bool any_format = false;
    for (const snd_pcm_format_t f : kSlavePreference)
        any_format = any_format || snd_pcm_hw_params_test_format(p.slave, raw, f) == 0;
    if (!any_format) {
        SNDERR(msg::kSlaveFormats, name);
        return -EINVAL;
    }
    p.rates.clear();
    for (const unsigned int r : kRates)
        if (snd_pcm_hw_params_test_rate(p.slave, raw, r, 0) == 0)
            p.rates.push_back(r);
    if (p.rates.empty()) {
        SNDERR(msg::kSlaveRates, name);
        return -EINVAL;
    }
    unsigned int least = 0;
    unsigned int most = 0;
    snd_pcm_hw_params_get_channels_min(raw, &least);
    snd_pcm_hw_params_get_channels_max(raw, &most);
    const int nfilter = p.settings.filter->nchannel;
    const unsigned int want_least = nfilter == 1 ? 1 : static_cast<unsigned int>(nfilter);
    const unsigned int want_most = nfilter == 1 ? kMostChannels : static_cast<unsigned int>(nfilter);
    p.least_channels = std::max(least, want_least);
    p.most_channels = std::min(most, want_most);
    if (p.least_channels > p.most_channels) {
        SNDERR(msg::kSlaveChannels, p.settings.filter_path.c_str(), nfilter, name, least, most);
        return -EINVAL;
    }
    return 0;
}

int offer(Plugin& p)
{
    snd_pcm_ioplug_t* io = &p.io;
    int err = 0;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, std::size(kAccess), kAccess)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, std::size(kFormats), kFormats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, p.least_channels,
                                               p.most_channels)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_RATE, static_cast<unsigned int>(p.rates.size()),
                                             p.rates.data())) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 4 << 20)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 256, 16 << 20)) < 0)
        return err;
    return 0;
}

}  // namespace roomfir
