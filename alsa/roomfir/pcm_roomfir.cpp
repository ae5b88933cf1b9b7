// SPDX-License-Identifier: GPL-3.0-or-later
// The plugin's callbacks and its entry point.
//
// The filter is read when the PCM is opened; the convolver is made when the
// stream's parameters are set (then its channels and rate are known), and
// cleared whenever the stream is prepared. The transfer callback only
// converts samples and runs the convolver on buffers made in advance.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include "live/partitioned.h"
#include "roomfir.h"

namespace roomfir {

namespace {

namespace msg {
constexpr const char* kNoEngine = "roomfir: cannot set up the filter %s: %s";
constexpr const char* kNoMemory = "roomfir: not enough memory";
constexpr const char* kClipped = "roomfir: %lld samples were clipped at full scale; lower the gain (now %g dB)\n";
}  // namespace msg

// Frames converted and filtered in one go; the transfer callback cuts what
// it is given into pieces of this size.
constexpr int kChunk = 4096;

struct Plugin {
    snd_pcm_extplug_t ext{};
    Settings settings;
    std::unique_ptr<partitioned_convolver> convolver;
    std::vector<std::vector<float>> work;  // per channel, kChunk floats
    std::vector<float*> planar;            // work[c].data()
    long long clipped = 0;
};

Plugin* plugin_of(snd_pcm_extplug_t* ext) { return static_cast<Plugin*>(ext->private_data); }

snd_pcm_sframes_t roomfir_transfer(snd_pcm_extplug_t* ext, const snd_pcm_channel_area_t* dst_areas,
                                   snd_pcm_uframes_t dst_offset, const snd_pcm_channel_area_t* src_areas,
                                   snd_pcm_uframes_t src_offset, snd_pcm_uframes_t size)
{
    Plugin* p = plugin_of(ext);
    if (!p->convolver)
        return -EBADFD;
    const unsigned int channels = ext->channels;
    snd_pcm_uframes_t done = 0;
    while (done < size) {
        const int n = static_cast<int>(std::min<snd_pcm_uframes_t>(size - done, kChunk));
        to_float(ext->format, src_areas, src_offset + done, channels, n, p->planar.data());
        p->convolver->process(p->planar.data(), p->planar.data(), n);
        p->clipped += from_float(ext->slave_format, p->planar.data(), channels, n, dst_areas, dst_offset + done);
        done += static_cast<snd_pcm_uframes_t>(n);
    }
    return static_cast<snd_pcm_sframes_t>(size);
}

int roomfir_hw_params(snd_pcm_extplug_t* ext, snd_pcm_hw_params_t*)
{
    Plugin* p = plugin_of(ext);
    p->convolver.reset();
    const int err = check_stream(p->settings, ext->channels, ext->rate);
    if (err < 0)
        return err;
    const int channels = static_cast<int>(ext->channels);
    try {
        p->work.assign(static_cast<std::size_t>(channels), std::vector<float>(kChunk, 0.0f));
        p->planar.clear();
        for (auto& w : p->work)
            p->planar.push_back(w.data());
    } catch (const std::bad_alloc&) {
        SNDERR("%s", msg::kNoMemory);
        return -ENOMEM;
    }

    const SOUND& filter = *p->settings.filter;
    partitioned_setup setup;
    setup.partition = p->settings.partition;
    setup.nchannel = channels;
    setup.filter = filter.buffs;
    setup.nfilter = filter.nchannel;
    setup.ntap = filter.nsample;
    setup.gain = std::pow(10.0, p->settings.gain_db / 20.0);
    std::string why;
    p->convolver = partitioned_convolver::create(setup, why);
    if (!p->convolver) {
        SNDERR(msg::kNoEngine, p->settings.filter_path.c_str(), why.c_str());
        return -ENOMEM;
    }
    return 0;
}

int roomfir_hw_free(snd_pcm_extplug_t* ext)
{
    plugin_of(ext)->convolver.reset();
    return 0;
}

int roomfir_init(snd_pcm_extplug_t* ext)
{
    Plugin* p = plugin_of(ext);
    if (p->convolver)
        p->convolver->reset();
    return 0;
}

int roomfir_close(snd_pcm_extplug_t* ext)
{
    Plugin* p = plugin_of(ext);
    if (p->clipped > 0)
        std::fprintf(stderr, msg::kClipped, p->clipped, p->settings.gain_db);
    delete p;
    return 0;
}

const snd_pcm_extplug_callback_t callbacks = {
    .transfer = roomfir_transfer,
    .close = roomfir_close,
    .hw_params = roomfir_hw_params,
    .hw_free = roomfir_hw_free,
    .dump = nullptr,
    .init = roomfir_init,
    .query_chmaps = nullptr,
    .get_chmap = nullptr,
    .set_chmap = nullptr,
};

// What the application may send; the slave is sent the same format.
const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_FLOAT_LE};

// The slave as the definition names it, behind ALSA's "plug": the slave
// gets the application's format (S16_LE, S32_LE or FLOAT_LE) from this
// plugin, and plug converts it where the slave takes another one, as the
// simulated card takes only S16_LE. Plug also gives mmap access to slaves
// that offer only read/write transfers (the simulated card again), which this
// plugin needs. On a slave that takes the stream as it is, plug adds nothing.
// Null when memory runs out.
snd_config_t* behind_plug(snd_config_t* slave)
{
    snd_config_t* wrapped = nullptr;
    snd_config_t* pcm = nullptr;
    snd_config_t* type = nullptr;
    snd_config_t* inner = nullptr;
    if (snd_config_make_compound(&wrapped, "slave", 0) < 0)
        return nullptr;
    if (snd_config_make_compound(&pcm, "pcm", 0) < 0 || snd_config_add(wrapped, pcm) < 0 ||
        snd_config_imake_string(&type, "type", "plug") < 0 || snd_config_add(pcm, type) < 0 ||
        snd_config_copy(&inner, slave) < 0 || snd_config_set_id(inner, "slave") < 0 ||
        snd_config_add(pcm, inner) < 0) {
        snd_config_delete(wrapped);
        return nullptr;
    }
    return wrapped;
}

}  // namespace

}  // namespace roomfir

using namespace roomfir;

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(roomfir)
{
    if (stream != SND_PCM_STREAM_PLAYBACK) {
        SNDERR("roomfir: only playback can be filtered");
        return -EINVAL;
    }
    auto p = std::unique_ptr<Plugin>(new (std::nothrow) Plugin);
    if (!p)
        return -ENOMEM;
    int err = 0;
    try {
        err = read_settings(conf, p->settings);
    } catch (const std::bad_alloc&) {
        SNDERR("%s", msg::kNoMemory);
        return -ENOMEM;
    }
    if (err < 0)
        return err;
    p->ext.version = SND_PCM_EXTPLUG_VERSION;
    p->ext.name = "Room correction filter";
    p->ext.callback = &callbacks;
    p->ext.private_data = p.get();
    snd_config_t* slave = behind_plug(p->settings.slave);
    if (slave == nullptr)
        return -ENOMEM;
    err = snd_pcm_extplug_create(&p->ext, name, root, slave, stream, mode);
    snd_config_delete(slave);
    if (err < 0)
        return err;
    // From here on the PCM owns the plugin and frees it through roomfir_close.
    Plugin* plugin = p.release();
    const unsigned int nformat = sizeof formats / sizeof formats[0];
    err = snd_pcm_extplug_set_param_list(&plugin->ext, SND_PCM_EXTPLUG_HW_FORMAT, nformat, formats);
    // The slave's format stays linked to the application's.
    if (err >= 0)
        err = snd_pcm_extplug_set_param_link(&plugin->ext, SND_PCM_EXTPLUG_HW_FORMAT, 1);
    if (err < 0) {
        snd_pcm_extplug_delete(&plugin->ext);
        return err;
    }
    *pcmp = plugin->ext.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(roomfir);
}
