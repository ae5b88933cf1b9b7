// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated sound card: an ALSA I/O plugin ("type simcard").
//
// Two cards per process, sharing one room. Card 0 plays and captures; card
// 1, a microphone on a converter of its own, only captures, and hears what
// card 0 plays through the room. The room runs on card 0's playback clock in
// real time (CLOCK_MONOTONIC) at the stream rate, divided into blocks of a
// few milliseconds. Whenever a PCM is looked at, every block whose time has
// passed is played: the playback side consumes a block of its queue, the
// acoustic path turns it into what the microphones hear, and card 0's
// capture receives that block. A capture stream on a clock of its own (card
// 1's always, card 0's at a capture clock offset) receives the microphone
// signal resampled to its clock, in blocks paced by that clock, which starts
// when the stream is set up. Nothing moves between calls, yet what moves
// depends on the clocks alone, never on how often the program calls. A
// program that does not keep up meets the xruns a real card would report.
//
// Blocking transfers wait on a timerfd per PCM, armed (absolute time) for the
// end of the block at which the PCM becomes ready.
//
// The tap goes to its file while the card plays, about every 100 ms of
// audio, so that a program that is killed (pcmloop never closes its device)
// still leaves a valid WAVE file of everything consumed until shortly before.
//
// This file holds the I/O plugin callbacks and the plugin's entry; the
// settings, the clock and the tap writer have files of their own.
#include "simcard_card.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <tuple>
#include <vector>

namespace simcard {
namespace {

std::mutex card_lock;
Card* card = nullptr; // guarded by card_lock

Stream* stream_of(snd_pcm_ioplug_t* io) { return static_cast<Stream*>(io->private_data); }

bool any_configured(const Card& c)
{
    return (c.playback && c.playback->configured) || (c.capture && c.capture->configured) ||
           (c.microphone && c.microphone->configured);
}

int simcard_start(snd_pcm_ioplug_t* io)
{
    std::lock_guard<std::mutex> guard(card_lock);
    Stream* s = stream_of(io);
    advance(*card);
    s->running = true;
    s->xrun = false;
    if (!s->playback && card->external_start < 0)
        card->external_start = static_cast<long long>(card->blocks_done) * card->block;
    arm(*card, *s);
    return 0;
}

int simcard_stop(snd_pcm_ioplug_t* io)
{
    std::lock_guard<std::mutex> guard(card_lock);
    Stream* s = stream_of(io);
    advance(*card);
    s->running = false;
    if (s->playback)
        flush_tap(*card);
    arm(*card, *s);
    return 0;
}

snd_pcm_sframes_t simcard_pointer(snd_pcm_ioplug_t* io)
{
    std::lock_guard<std::mutex> guard(card_lock);
    Stream* s = stream_of(io);
    advance(*card);
    if (s->xrun)
        return -EPIPE;
    if (s->boundary == 0)
        return 0;
    return static_cast<snd_pcm_sframes_t>(s->hw % s->boundary);
}

snd_pcm_sframes_t simcard_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                                   snd_pcm_uframes_t size)
{
    std::lock_guard<std::mutex> guard(card_lock);
    Stream* s = stream_of(io);
    if (s->playback)
        advance(*card); // frames written now miss the blocks that have already sounded
    if (s->xrun)
        return -EPIPE;
    const unsigned int ch = s->channels;
    const SampleFormat& format = s->format;
    for (snd_pcm_uframes_t f = 0; f < size; ++f) {
        std::int32_t* frame = &s->ring[((s->appl + f) % s->buffer) * ch];
        for (unsigned int k = 0; k < ch; ++k) {
            const snd_pcm_channel_area_t& a = areas[k];
            char* sample = static_cast<char*>(a.addr) + (a.first + (offset + f) * a.step) / 8;
            if (s->playback)
                frame[k] = word_from_sample(sample, format);
            else
                sample_from_word(frame[k], sample, format);
        }
    }
    s->appl += size;
    arm(*card, *s);
    return static_cast<snd_pcm_sframes_t>(size);
}

int simcard_prepare(snd_pcm_ioplug_t* io)
{
    std::lock_guard<std::mutex> guard(card_lock);
    Stream* s = stream_of(io);
    advance(*card);
    s->hw = 0;
    s->appl = 0;
    s->running = false;
    s->xrun = false;
    std::fill(s->ring.begin(), s->ring.end(), 0);
    arm(*card, *s);
    return 0;
}

int simcard_hw_params(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*)
{
    std::lock_guard<std::mutex> guard(card_lock);
    Card& c = *card;
    Stream* s = stream_of(io);
    bool other_configured = false;
    for (const Stream* other : {c.playback, c.capture, c.microphone}) {
        if (!other || other == s || !other->configured)
            continue;
        other_configured = true;
        if (other->rate != io->rate) {
            SNDERR(other->card == s->card ? msg_two_rates : msg_mic_rate, other->rate, io->rate);
            return -EINVAL;
        }
        if (!s->playback && !other->playback && other->channels != io->channels) {
            SNDERR(msg_two_layouts, other->channels, io->channels);
            return -EINVAL;
        }
    }
    for (const auto& [wave, what, name] : {std::tuple{&c.room, "room", &c.settings.room},
                                           std::tuple{&c.external, "external", &c.settings.external}}) {
        if (!wave->channels.empty() && wave->samplerate != static_cast<int>(io->rate)) {
            SNDERR(msg_file_rate, what, name->c_str(), wave->samplerate, io->rate);
            return -EINVAL;
        }
    }
    advance(c);
    try {
        s->ring.assign(io->buffer_size * io->channels, 0);
        if (s->playback && !c.settings.tap.empty()) {
            const int err = begin_tap(c, io->channels, io->rate, other_configured ? c.block : block_for_rate(io->rate));
            if (err < 0)
                return err;
        }
    } catch (const std::bad_alloc&) {
        c.tap.channels = 0;
        SNDERR("%s", msg_no_memory);
        return -ENOMEM;
    }
    s->channels = io->channels;
    s->format = s->card == microphone_card ? c.settings.mic_format : c.settings.format;
    s->rate = io->rate;
    s->buffer = io->buffer_size;
    s->avail_min = io->period_size;
    s->stop_threshold = io->buffer_size;
    s->boundary = io->buffer_size;
    s->configured = true;
    s->hw = 0;
    s->appl = 0;
    s->running = false;
    s->xrun = false;
    if (!other_configured) {
        // The clock starts with the first configured stream.
        c.rate = io->rate;
        c.block = block_for_rate(io->rate);
        c.start_ns = now_ns();
        c.blocks_done = 0;
    }
    int err = configure_path(c);
    if (err >= 0 && !s->playback)
        err = configure_capture_clock(c, *s);
    if (err < 0) {
        s->configured = false;
        configure_path(c);
        return err;
    }
    return 0;
}

int simcard_hw_free(snd_pcm_ioplug_t* io)
{
    std::lock_guard<std::mutex> guard(card_lock);
    Card& c = *card;
    Stream* s = stream_of(io);
    advance(c);
    s->configured = false;
    s->running = false;
    if (s->playback)
        flush_tap(c);
    if (!any_configured(c))
        c.rate = 0;
    configure_path(c);
    return 0;
}

int simcard_sw_params(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params)
{
    std::lock_guard<std::mutex> guard(card_lock);
    Stream* s = stream_of(io);
    snd_pcm_uframes_t v = 0;
    if (snd_pcm_sw_params_get_avail_min(params, &v) >= 0)
        s->avail_min = std::max<snd_pcm_uframes_t>(v, 1);
    if (snd_pcm_sw_params_get_stop_threshold(params, &v) >= 0)
        s->stop_threshold = v;
    if (snd_pcm_sw_params_get_boundary(params, &v) >= 0 && v > 0)
        s->boundary = v;
    return 0;
}

int simcard_poll_descriptors_count(snd_pcm_ioplug_t*) { return 1; }

int simcard_poll_descriptors(snd_pcm_ioplug_t* io, pollfd* pfd, unsigned int space)
{
    if (space < 1)
        return 0;
    std::lock_guard<std::mutex> guard(card_lock);
    Stream* s = stream_of(io);
    advance(*card);
    arm(*card, *s);
    pfd[0].fd = s->timer;
    pfd[0].events = POLLIN;
    pfd[0].revents = 0;
    return 1;
}

int simcard_poll_revents(snd_pcm_ioplug_t* io, pollfd*, unsigned int, unsigned short* revents)
{
    std::lock_guard<std::mutex> guard(card_lock);
    Stream* s = stream_of(io);
    advance(*card);
    // An xrun counts as ready: the next pointer call reports it.
    *revents = ready(*s) ? static_cast<unsigned short>(s->playback ? POLLOUT : POLLIN) : 0;
    arm(*card, *s);
    return 0;
}

int simcard_close(snd_pcm_ioplug_t* io)
{
    Stream* s = stream_of(io);
    {
        std::lock_guard<std::mutex> guard(card_lock);
        Card& c = *card;
        advance(c);
        if (s->playback) {
            end_tap(c);
            c.playback = nullptr;
        } else if (s->card == microphone_card) {
            c.microphone = nullptr;
        } else {
            c.capture = nullptr;
        }
        s->configured = false;
        if (!c.playback && !c.capture && !c.microphone) {
            delete card;
            card = nullptr;
        } else {
            if (!any_configured(c))
                c.rate = 0;
            configure_path(c);
        }
    }
    if (s->timer >= 0)
        close(s->timer);
    delete s;
    return 0;
}

const snd_pcm_ioplug_callback_t simcard_callbacks = [] {
    snd_pcm_ioplug_callback_t cb{};
    cb.start = simcard_start;
    cb.stop = simcard_stop;
    cb.pointer = simcard_pointer;
    cb.transfer = simcard_transfer;
    cb.close = simcard_close;
    cb.hw_params = simcard_hw_params;
    cb.hw_free = simcard_hw_free;
    cb.sw_params = simcard_sw_params;
    cb.prepare = simcard_prepare;
    cb.poll_descriptors_count = simcard_poll_descriptors_count;
    cb.poll_descriptors = simcard_poll_descriptors;
    cb.poll_revents = simcard_poll_revents;
    return cb;
}();

int set_constraints(snd_pcm_ioplug_t* io, const Settings& settings, const Stream& s)
{
    // One format per card, and the channel counts its settings give.
    const unsigned int format[] = {static_cast<unsigned int>(s.card == microphone_card ? settings.mic_format.id
                                                                                        : settings.format.id)};
    const unsigned int set_channels = s.playback                  ? settings.playback_channels
                                      : s.card == microphone_card ? settings.mic_channels
                                                                  : settings.capture_channels;
    const unsigned int least_channels = set_channels > 0 ? set_channels : min_channels;
    const unsigned int most_channels = set_channels > 0 ? set_channels : max_channels;
    const std::vector<unsigned int>& rates = settings.rates;
    const auto max_buffer_bytes = static_cast<unsigned int>(settings.buffer_max) * stereo_frame_bytes;
    const unsigned int max_period_bytes = max_buffer_bytes / min_periods;
    // A card whose buffers cannot be short, as some are: its delay is long.
    const unsigned int least_buffer_bytes =
        std::max(min_buffer_bytes, static_cast<unsigned int>(settings.buffer_min) * stereo_frame_bytes);
    if (least_buffer_bytes > max_buffer_bytes) {
        SNDERR(msg_bad_value, "buffer_min");
        return -EINVAL;
    }
    int err = 0;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, accepted_access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, format)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, least_channels, most_channels)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_RATE, static_cast<unsigned int>(rates.size()),
                                             rates.data())) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, min_period_bytes,
                                               max_period_bytes)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, min_periods, max_periods)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, least_buffer_bytes,
                                               max_buffer_bytes)) < 0)
        return err;
    return 0;
}

int open_card(snd_config_t* root)
{
    if (card)
        return 0;
    Card* fresh = nullptr;
    try {
        fresh = new Card;
    } catch (const std::bad_alloc&) {
        SNDERR("%s", msg_no_memory);
        return -ENOMEM;
    }
    int err = read_settings(root, fresh->settings);
    if (err >= 0)
        err = load_wave(fresh->settings.room, "the room file", fresh->room);
    if (err >= 0)
        err = load_wave(fresh->settings.external, "the external source", fresh->external);
    if (err >= 0 && !fresh->settings.tap.empty()) {
        // Refused now rather than lost at close.
        FILE* f = std::fopen(fresh->settings.tap.c_str(), "wb");
        if (!f) {
            SNDERR(msg_no_tap, fresh->settings.tap.c_str());
            err = -errno;
        } else {
            std::fclose(f);
        }
    }
    if (err < 0) {
        delete fresh;
        return err;
    }
    card = fresh;
    return 0;
}

} // namespace
} // namespace simcard

// The entry point lives outside the namespace, where libasound looks for it.
using namespace simcard;

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(simcard)
{
    int number = room_card;
    int err = check_address(conf, number);
    if (err < 0)
        return err;
    if (number == microphone_card && stream == SND_PCM_STREAM_PLAYBACK) {
        SNDERR("%s", msg_no_mic_playback);
        return -ENOENT;
    }
    std::unique_lock<std::mutex> guard(card_lock);
    err = open_card(root);
    if (err < 0)
        return err;
    Stream*& slot = stream == SND_PCM_STREAM_PLAYBACK ? card->playback
                    : number == microphone_card       ? card->microphone
                                                      : card->capture;
    const bool fresh_card = !card->playback && !card->capture && !card->microphone;
    auto drop_card = [&] {
        if (fresh_card && !card->playback && !card->capture && !card->microphone) {
            delete card;
            card = nullptr;
        }
    };
    if (slot) {
        drop_card();
        return -EBUSY; // one substream per direction, as on a real card
    }
    Stream* s = new (std::nothrow) Stream;
    if (!s) {
        drop_card();
        return -ENOMEM;
    }
    s->playback = stream == SND_PCM_STREAM_PLAYBACK;
    s->card = number;
    s->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (s->timer < 0) {
        err = -errno;
        SNDERR(msg_no_timer, std::strerror(errno));
        delete s;
        drop_card();
        return err;
    }
    s->io.version = SND_PCM_IOPLUG_VERSION;
    s->io.name = number == microphone_card ? "Simulated microphone" : "Simulated sound card";
    s->io.callback = &simcard_callbacks;
    s->io.private_data = s;
    s->io.poll_fd = s->timer;
    s->io.poll_events = POLLIN;
    s->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
    err = snd_pcm_ioplug_create(&s->io, name, stream, mode);
    if (err < 0) {
        close(s->timer);
        delete s;
        drop_card();
        return err;
    }
    slot = s;
    err = set_constraints(&s->io, card->settings, *s);
    if (err < 0) {
        guard.unlock();
        snd_pcm_ioplug_delete(&s->io); // closes through simcard_close, which takes the lock
        return err;
    }
    *pcmp = s->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(simcard);
}
