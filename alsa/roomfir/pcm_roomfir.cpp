// SPDX-License-Identifier: GPL-3.0-or-later
// The plugin's callbacks and its entry point.
//
// roomfir is an I/O plugin that opens its slave itself: only then can it play
// the filter's tail when the stream is drained, and convert to whatever
// format the slave takes.
//
// The frames the program writes wait, as floats and not yet filtered, in a
// queue as long as the program's buffer. They leave it, through the
// convolver, into the slave whenever the program writes or ALSA asks this
// plugin for its position (the pointer callback), as far as the slave has
// room. The position reported is
// the slave's: a frame counts as played once the slave has played the
// filter's output for it, so the program's buffer holds the queue and what
// the slave still holds, and a program that waits for its buffer to empty
// waits for the slave. The partition (and the lead of a resampled filter)
// comes on top, as a card's converter delay does: snd_pcm_delay counts it.
//
// The filter outlasts its input by its tail. Where the program stops
// writing and the slave is about to run dry, the convolver goes on with
// silence (the keeper thread does that, roomfir_flow.cpp), which plays the
// tail of what came before; the position then stays
// one frame short of the program's until that tail has been played, so that
// a program waiting for an empty buffer hears it. A program that writes
// again is heard after that silence, as after any gap of its own.
//
// A rewind takes frames back out of the queue, exactly: nobody has filtered
// them yet. Frames in the filter or the slave are beyond reach, as they are
// in a card's converter: they stay, and the frames written again in their
// place are skipped.
//
// The filter is read when the PCM is opened; the convolver is made when the
// stream's parameters are set (then its channels and rate are known, and the
// filter is resampled to that rate if it was made for another), and cleared
// whenever the stream is prepared.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include "roomfir_plugin.h"

namespace roomfir {

namespace {

namespace msg {
constexpr const char* kNoMemory = "roomfir: not enough memory";
constexpr const char* kClipped = "roomfir: %lld samples were clipped at full scale; lower the gain (now %g dB)\n";
// Only what was heard: the slave ran dry while there was sound to play.
constexpr const char* kGaps = "roomfir: the sound stopped %s: the slave PCM ran out of frames to play\n";
constexpr const char* kLate = "roomfir: the filter's result was late before %s; a longer partition needs less CPU (now %d)\n";
}  // namespace msg

void retire_convolver(Plugin& p) { p.convolver.reset(); }

snd_pcm_sframes_t roomfir_pointer(snd_pcm_ioplug_t* io)
{
    Plugin* p = plugin_of(io);
    std::lock_guard<std::mutex> guard(p->mutex);
    if (!p->convolver)
        return -EBADFD;
    if (p->live && p->running && !p->paused) {
        follow(*p, io->appl_ptr);
        // Less than a whole buffer at a time: ALSA tells positions apart
        // only within one buffer.
        const int err = pump(*p, io->buffer_size - 1);
        if (err == -EPIPE)
            count_gap(*p);
        if (err < 0)
            return err;
    }
    if (p->live)
        show(*p);
    return static_cast<snd_pcm_sframes_t>(p->shown % io->buffer_size);
}

snd_pcm_sframes_t roomfir_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                   snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
{
    Plugin* p = plugin_of(io);
    std::lock_guard<std::mutex> guard(p->mutex);
    if (!p->convolver || !p->live)
        return -EBADFD;
    follow(*p, io->appl_ptr);
    // A read/write transfer is taken in pieces, so that the queue is emptied
    // between them; a committed mmap area is taken whole.
    if (io->access == SND_PCM_ACCESS_RW_INTERLEAVED || io->access == SND_PCM_ACCESS_RW_NONINTERLEAVED)
        size = std::min(size, p->chunk);
    snd_pcm_uframes_t done = 0;
    // Frames the slave already has (after too deep a rewind) are not sent again.
    const long long played_back = ahead(*p, p->next, p->end);
    if (played_back > 0)
        done = std::min(size, static_cast<snd_pcm_uframes_t>(played_back));
    snd_pcm_uframes_t at = advanced(*p, p->end, done);
    const unsigned long long first = written(*p);
    while (done < size) {
        const snd_pcm_uframes_t n = in_one_piece(*p, at, size - done);
        float* const* to = queue_at(*p, at);
        to_float(io->format, areas, offset + done, io->channels, static_cast<int>(n), to);
        const snd_pcm_uframes_t sound = sounding(to, io->channels, n);
        if (sound > 0)
            p->sound_in = first + done + sound;
        at = advanced(*p, at, n);
        done += n;
    }
    p->end = advanced(*p, p->end, size);
    p->heard = true;
    p->left = false;
    // Into the slave at once where it has room, as into a card's buffer: a
    // program may not call again before the slave has played what it holds.
    // A slave that ran dry is reported at the next turn of the pointer.
    if (p->running && !p->paused)
        pump(*p, io->buffer_size - 1);
    return static_cast<snd_pcm_sframes_t>(size);
}

int roomfir_delay(snd_pcm_ioplug_t* io, snd_pcm_sframes_t* delay)
{
    Plugin* p = plugin_of(io);
    std::lock_guard<std::mutex> guard(p->mutex);
    if (!p->convolver)
        return -EBADFD;
    snd_pcm_sframes_t slave_delay = 0;
    const int err = snd_pcm_delay(p->slave, &slave_delay);
    if (err < 0)
        return err;
    const auto waiting = static_cast<snd_pcm_sframes_t>(std::max(0LL, ahead(*p, io->appl_ptr, p->next)));
    *delay = waiting + static_cast<snd_pcm_sframes_t>(p->out_frames) + slave_delay + p->convolver->latency() + p->lead;
    return 0;
}

int roomfir_start(snd_pcm_ioplug_t* io)
{
    // The slave starts at the next turn of the pointer, once it holds frames:
    // filtering here would move frames out of the queue behind ALSA's back.
    Plugin* p = plugin_of(io);
    std::lock_guard<std::mutex> guard(p->mutex);
    p->running = true;
    p->wake.notify_all();
    return start_slave(*p);
}

// A drop discards at once what has not been heard, with two exceptions that
// are the ends of streams. A program that stops where its last sound has
// been heard and only silence followed (GStreamer pauses and stops when its
// clock says the last frame has been played) hears that sound ring out
// through the filter: the tail is the sound's own. And a stream that the
// program left to run dry before it stopped it (SDL closes its device
// after waiting as long as its buffer lasts; snd_pcm_close drops first)
// plays what it still held and its tail.
int roomfir_stop(snd_pcm_ioplug_t* io)
{
    Plugin* p = plugin_of(io);
    std::lock_guard<std::mutex> guard(p->mutex);
    if (p->live && p->running && p->heard && p->convolver) {
        follow(*p, io->appl_ptr);
        if (p->paused) {
            p->paused = false;
            if (snd_pcm_state(p->slave) == SND_PCM_STATE_PAUSED)
                snd_pcm_pause(p->slave, 0);
        }
        snd_pcm_avail_update(p->slave);
        const bool ran_dry = snd_pcm_state(p->slave) == SND_PCM_STATE_XRUN;
        if (!ran_dry)
            show(*p);
        const unsigned long long end = written(*p);
        const unsigned long long delay = static_cast<unsigned long long>(p->convolver->latency() + p->lead);
        const unsigned long long heard = p->shown > delay ? p->shown - delay : 0;
        // Within a period: a clock that says so may be a little early.
        const bool rang_out =
            heard > 0 && end >= p->sound_in + io->period_size && p->sound_in <= heard + io->period_size;
        if (ran_dry && (queued(*p) > 0 || p->produced < ring_end(*p))) {
            count_gap(*p);
            snd_pcm_prepare(p->slave);
        }
        if (ran_dry || p->left || rang_out)
            play_until(*p, p->produced + queued(*p));
    }
    p->live = false;
    p->running = false;
    p->paused = false;
    p->out_frames = 0;
    p->tail = 0;
    snd_pcm_drop(p->slave);
    return 0;
}

int roomfir_pause(snd_pcm_ioplug_t* io, int enable)
{
    Plugin* p = plugin_of(io);
    std::lock_guard<std::mutex> guard(p->mutex);
    if (enable) {
        // A slave that cannot pause plays what it holds and runs dry: nothing
        // the program handed over is lost, the pause only begins later.
        if (p->slave_pauses && snd_pcm_state(p->slave) == SND_PCM_STATE_RUNNING) {
            const int err = snd_pcm_pause(p->slave, 1);
            if (err < 0)
                return err;
        }
        p->paused = true;
        return 0;
    }
    p->paused = false;
    p->wake.notify_all();
    int err = 0;
    const snd_pcm_state_t state = snd_pcm_state(p->slave);
    if (state == SND_PCM_STATE_PAUSED)
        err = snd_pcm_pause(p->slave, 0);
    else if (state == SND_PCM_STATE_XRUN)
        err = snd_pcm_prepare(p->slave);
    return err < 0 ? err : start_slave(*p);
}

int roomfir_prepare(snd_pcm_ioplug_t* io)
{
    Plugin* p = plugin_of(io);
    std::lock_guard<std::mutex> guard(p->mutex);
    if (!p->convolver)
        return -EBADFD;
    const int err = snd_pcm_prepare(p->slave);
    if (err < 0)
        return err;
    p->convolver->reset();
    p->late_seen = p->convolver->late_results();
    p->next = p->end = 0;
    p->tail = 0;
    p->out_frames = 0;
    p->produced = p->padded = p->taken = p->shown = 0;
    p->pad_from = p->pad_run = p->pad_before = 0;
    p->sound_in = p->sound_out = 0;
    p->heard = false;
    p->paused = false;
    p->left = false;
    p->dry = false;
    p->running = false;
    p->live = true;
    return 0;
}

// Plays everything: the queue, then the partition's delay and the filter's
// whole response to the last frame, then waits for the slave to play it all.
// It always waits, whether the program opened the PCM non-blocking or not.
int roomfir_drain(snd_pcm_ioplug_t* io)
{
    Plugin* p = plugin_of(io);
    std::lock_guard<std::mutex> guard(p->mutex);
    if (!p->convolver || !p->live)
        return 0;
    follow(*p, io->appl_ptr);
    if (p->heard)
        p->tail = p->tail_length;
    p->running = true;
    p->paused = false;
    for (;;) {
        int err = pump(*p, p->io.buffer_size);
        if (err == -EPIPE) {
            count_gap(*p);
            err = snd_pcm_prepare(p->slave);  // an underrun: the rest plays after the gap
        }
        if (err < 0)
            return err;
        if (queued(*p) == 0 && p->tail == 0 && p->out_frames == 0)
            break;
        err = snd_pcm_wait(p->slave, 1000);
        if (err < 0 && err != -EPIPE)
            return err;
    }
    int err = start_slave(*p);
    if (err >= 0 && snd_pcm_state(p->slave) == SND_PCM_STATE_RUNNING) {
        snd_pcm_nonblock(p->slave, 0);
        err = snd_pcm_drain(p->slave);
        snd_pcm_nonblock(p->slave, 1);
    }
    p->live = false;
    p->running = false;
    return err == -EPIPE ? 0 : err;
}

int roomfir_sw_params(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params)
{
    Plugin* p = plugin_of(io);
    std::lock_guard<std::mutex> guard(p->mutex);
    snd_pcm_uframes_t boundary = 0;
    if (snd_pcm_sw_params_get_boundary(params, &boundary) >= 0 && boundary > 0)
        p->boundary = boundary;
    return 0;
}

int set_up(snd_pcm_ioplug_t* io)
{
    Plugin* p = plugin_of(io);
    retire_convolver(*p);
    p->live = false;
    int err = check_stream(p->settings, io->channels);
    if (err < 0)
        return err;
    const unsigned int channels = io->channels;
    try {
        p->queue.assign(channels, std::vector<float>(io->buffer_size, 0.0f));
        p->queued_at.assign(channels, nullptr);
        if ((err = set_up_slave(*p)) < 0)
            return err;
        p->chunk = std::max(kChunk, std::min(p->slave_period, static_cast<snd_pcm_uframes_t>(io->buffer_size)));
        p->work.assign(channels, std::vector<float>(p->chunk, 0.0f));
        p->planar.clear();
        for (auto& w : p->work)
            p->planar.push_back(w.data());
        const unsigned int width = static_cast<unsigned int>(snd_pcm_format_physical_width(p->slave_format));
        p->out.assign(p->chunk * channels * width / 8, 0);
        p->out_areas.resize(channels);
        for (unsigned int c = 0; c < channels; ++c)
            p->out_areas[c] = snd_pcm_channel_area_t{p->out.data(), c * width, channels * width};
        if ((err = make_convolver(*p)) < 0)
            return err;
    } catch (const std::bad_alloc&) {
        retire_convolver(*p);
        SNDERR("%s", msg::kNoMemory);
        return -ENOMEM;
    }
    // As ALSA reckons it, until the program's software parameters say.
    p->boundary = io->buffer_size;
    while (p->boundary * 2 <= LONG_MAX - io->buffer_size)
        p->boundary *= 2;
    p->keeper_turn = std::max<std::chrono::nanoseconds>(
        std::chrono::milliseconds(1),
        std::chrono::nanoseconds(static_cast<long long>(p->slave_period) * 250000000LL / io->rate));
    return 0;
}

int roomfir_hw_params(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*)
{
    Plugin* p = plugin_of(io);
    std::lock_guard<std::mutex> guard(p->mutex);
    const int err = set_up(io);
    if (err >= 0)
        start_keeper(*p);
    return err;
}

int roomfir_hw_free(snd_pcm_ioplug_t* io)
{
    Plugin* p = plugin_of(io);
    std::lock_guard<std::mutex> guard(p->mutex);
    retire_convolver(*p);
    p->live = false;
    return snd_pcm_hw_free(p->slave);
}

int roomfir_poll_descriptors_count(snd_pcm_ioplug_t* io)
{
    return snd_pcm_poll_descriptors_count(plugin_of(io)->slave);
}

int roomfir_poll_descriptors(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int space)
{
    return snd_pcm_poll_descriptors(plugin_of(io)->slave, pfd, space);
}

int roomfir_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents)
{
    return snd_pcm_poll_descriptors_revents(plugin_of(io)->slave, pfd, nfds, revents);
}

// "once", "2 times".
std::string times(long long n) { return n == 1 ? "once" : std::to_string(n) + " times"; }

// snd_pcm_close drops a stream that runs before it closes it: what a
// program that closes without draining hears is roomfir_stop's to decide.
int roomfir_close(snd_pcm_ioplug_t* io)
{
    Plugin* p = plugin_of(io);
    stop_keeper(*p);
    retire_convolver(*p);
    if (p->clipped > 0)
        std::fprintf(stderr, msg::kClipped, p->clipped, p->settings.gain_db);
    if (p->gaps > 0)
        std::fprintf(stderr, msg::kGaps, times(p->gaps).c_str());
    if (p->late_gaps > 0)
        std::fprintf(stderr, msg::kLate,
                     (p->late_gaps < p->gaps ? std::to_string(p->late_gaps) + " of them"
                                             : std::string(p->gaps == 1 ? "it" : "each of them"))
                         .c_str(),
                     p->settings.partition);
    if (p->slave != nullptr)
        snd_pcm_close(p->slave);
    delete p;
    return 0;
}

const snd_pcm_ioplug_callback_t callbacks = [] {
    snd_pcm_ioplug_callback_t cb{};
    cb.start = roomfir_start;
    cb.stop = roomfir_stop;
    cb.pointer = roomfir_pointer;
    cb.transfer = roomfir_transfer;
    cb.close = roomfir_close;
    cb.hw_params = roomfir_hw_params;
    cb.hw_free = roomfir_hw_free;
    cb.sw_params = roomfir_sw_params;
    cb.prepare = roomfir_prepare;
    cb.drain = roomfir_drain;
    cb.poll_descriptors_count = roomfir_poll_descriptors_count;
    cb.poll_descriptors = roomfir_poll_descriptors;
    cb.poll_revents = roomfir_poll_revents;
    cb.delay = roomfir_delay;
    cb.pause = roomfir_pause;
    return cb;
}();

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
        if (err >= 0)
            err = open_slave(*p, root, mode);
        if (err >= 0)
            err = probe_slave(*p);
    } catch (const std::bad_alloc&) {
        SNDERR("%s", msg::kNoMemory);
        err = -ENOMEM;
    }
    if (err < 0) {
        if (p->slave != nullptr)
            snd_pcm_close(p->slave);
        return err;
    }
    p->io.version = SND_PCM_IOPLUG_VERSION;
    p->io.name = "Room correction filter";
    p->io.callback = &callbacks;
    p->io.private_data = p.get();
    p->io.mmap_rw = 0;
    err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
    if (err < 0) {
        snd_pcm_close(p->slave);
        return err;
    }
    // From here on the PCM owns the plugin and frees it through roomfir_close.
    Plugin* plugin = p.release();
    if ((err = offer(*plugin)) < 0) {
        snd_pcm_ioplug_delete(&plugin->io);
        return err;
    }
    *pcmp = plugin->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(roomfir);
}
