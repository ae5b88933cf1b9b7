// SPDX-License-Identifier: GPL-3.0-or-later
// The stream's way through the plugin: the queue, the convolver, the slave,
// the position ALSA is shown, and the keeper thread.
#include <algorithm>
#include <cerrno>
#include <system_error>

#include "roomfir_plugin.h"

namespace roomfir {

// a - b for positions that wrap at the boundary.
long long ahead(const Plugin& p, snd_pcm_uframes_t a, snd_pcm_uframes_t b)
{
    const snd_pcm_uframes_t d = (a + p.boundary - b) % p.boundary;
    return d > p.boundary / 2 ? static_cast<long long>(d) - static_cast<long long>(p.boundary)
                              : static_cast<long long>(d);
}

snd_pcm_uframes_t advanced(const Plugin& p, snd_pcm_uframes_t position, snd_pcm_uframes_t frames)
{
    return (position + frames) % p.boundary;
}

snd_pcm_uframes_t queued(const Plugin& p) { return static_cast<snd_pcm_uframes_t>(std::max(0LL, ahead(p, p.end, p.next))); }

// Frames from `position` on that lie in one piece in the queue.
snd_pcm_uframes_t in_one_piece(const Plugin& p, snd_pcm_uframes_t position, snd_pcm_uframes_t frames)
{
    const snd_pcm_uframes_t capacity = p.io.buffer_size;
    return std::min(frames, capacity - position % capacity);
}

float* const* queue_at(Plugin& p, snd_pcm_uframes_t position)
{
    const snd_pcm_uframes_t index = position % p.io.buffer_size;
    for (std::size_t c = 0; c < p.queue.size(); ++c)
        p.queued_at[c] = p.queue[c].data() + index;
    return p.queued_at.data();
}

// Follows the program's position: a rewind takes frames back out of the
// queue, a forward adds silence. A rewind deeper than the queue (more than
// ALSA said could be rewound) cannot take back what the slave already has:
// the frames up to `next` are then skipped when they come again.
void follow(Plugin& p, snd_pcm_uframes_t appl)
{
    const long long moved = ahead(p, appl, p.end);
    if (moved > 0) {
        snd_pcm_uframes_t from = ahead(p, p.end, p.next) >= 0 ? p.end : p.next;
        auto silence = static_cast<snd_pcm_uframes_t>(std::max(0LL, ahead(p, appl, from)));
        while (silence > 0) {
            const snd_pcm_uframes_t n = in_one_piece(p, from, silence);
            float* const* at = queue_at(p, from);
            for (std::size_t c = 0; c < p.queue.size(); ++c)
                std::fill(at[c], at[c] + n, 0.0f);
            from = advanced(p, from, n);
            silence -= n;
        }
    }
    p.end = appl;
}

int write_out(Plugin& p)
{
    const std::size_t frame_bytes = static_cast<std::size_t>(snd_pcm_format_physical_width(p.slave_format) / 8) *
                                    p.io.channels;
    while (p.out_frames > 0) {
        const unsigned char* from = p.out.data() + p.out_first * frame_bytes;
        const snd_pcm_sframes_t w = p.slave_mmap ? snd_pcm_mmap_writei(p.slave, from, p.out_frames)
                                                 : snd_pcm_writei(p.slave, from, p.out_frames);
        if (w == -EAGAIN || w == 0)
            return 0;  // the slave is full; the rest waits for the next turn
        if (w < 0)
            return static_cast<int>(w);
        p.out_first += static_cast<snd_pcm_uframes_t>(w);
        p.out_frames -= static_cast<snd_pcm_uframes_t>(w);
    }
    return 0;
}

// The slave starts once the stream has and the slave holds something to play.
int start_slave(Plugin& p)
{
    if (!p.running || p.paused || snd_pcm_state(p.slave) != SND_PCM_STATE_PREPARED)
        return 0;
    const snd_pcm_sframes_t room = snd_pcm_avail_update(p.slave);
    if (room < 0)
        return static_cast<int>(room);
    if (static_cast<snd_pcm_uframes_t>(room) >= p.slave_buffer)
        return 0;
    p.dry = false;
    return snd_pcm_start(p.slave);
}

// The program's frames written since prepare.
unsigned long long written(const Plugin& p)
{
    return static_cast<unsigned long long>(static_cast<long long>(p.taken) + ahead(p, p.end, p.next));
}

// The output position after which everything written so far has rung out.
unsigned long long ring_end(const Plugin& p) { return p.heard ? p.sound_out + p.tail_length : 0; }

// Of n frames at `at`, how many run up to the last one that is not silence
// (0: all are silence).
snd_pcm_uframes_t sounding(const float* const* at, unsigned int channels, snd_pcm_uframes_t n)
{
    for (snd_pcm_uframes_t i = n; i > 0; --i)
        for (unsigned int c = 0; c < channels; ++c)
            if (at[c][i - 1] != 0.0f)
                return i;
    return 0;
}

// The slave ran out of sound. Heard as a gap only where something was left
// to play: at the very end of a stream it is the end.
void count_gap(Plugin& p)
{
    if (queued(p) == 0 && p.out_frames == 0 && p.produced >= ring_end(p))
        return;
    if (p.dry)
        return;  // the same gap, seen again
    p.dry = true;
    ++p.gaps;
    const long long late = p.convolver->late_results();
    if (late > p.late_seen)
        ++p.late_gaps;
    p.late_seen = late;
}

// Filters queued frames (then, while draining, the tail) into the slave, as
// many as the slave takes now and at most `most` of the queue. With
// `ring_out`, an empty queue is followed by silence until everything written
// has rung out.
int pump(Plugin& p, snd_pcm_uframes_t most, bool ring_out)
{
    int err = write_out(p);
    if (err < 0)
        return err;
    if (p.out_frames > 0)
        return start_slave(p);
    const snd_pcm_sframes_t room = snd_pcm_avail_update(p.slave);
    if (room < 0)
        return static_cast<int>(room);
    auto todo = static_cast<snd_pcm_uframes_t>(room);
    const unsigned int channels = p.io.channels;
    while (todo > 0) {
        const snd_pcm_uframes_t waiting = std::min(queued(p), most);
        snd_pcm_uframes_t n = 0;
        const float* const* input = p.planar.data();
        if (waiting > 0) {
            n = in_one_piece(p, p.next, std::min({todo, waiting, p.chunk}));
            input = queue_at(p, p.next);
            p.next = advanced(p, p.next, n);
            p.taken += n;
            most -= n;
            const snd_pcm_uframes_t sound = sounding(input, channels, n);
            if (sound > 0)
                p.sound_out = p.produced + sound;
        } else if (p.tail > 0 && queued(p) == 0) {
            n = std::min({todo, p.tail, p.chunk});
            for (unsigned int c = 0; c < channels; ++c)
                std::fill(p.planar[c], p.planar[c] + n, 0.0f);
            p.tail -= n;
            p.padded += n;
        } else if (ring_out && queued(p) == 0 && p.produced < ring_end(p)) {
            n = static_cast<snd_pcm_uframes_t>(
                std::min<unsigned long long>({todo, ring_end(p) - p.produced, p.chunk}));
            for (unsigned int c = 0; c < channels; ++c)
                std::fill(p.planar[c], p.planar[c] + n, 0.0f);
            if (p.pad_from + p.pad_run != p.produced) {
                p.pad_before = p.padded;
                p.pad_from = p.produced;
                p.pad_run = 0;
            }
            p.pad_run += n;
            p.padded += n;
        } else {
            break;
        }
        const int frames = static_cast<int>(n);
        p.convolver->process(input, p.planar.data(), frames);
        p.clipped += from_float(p.slave_format, p.planar.data(), channels, frames, p.out_areas.data(), 0);
        p.produced += n;
        p.out_first = 0;
        p.out_frames = n;
        todo -= n;
        if ((err = write_out(p)) < 0)
            return err;
        if (p.out_frames > 0)
            break;
    }
    return start_slave(p);
}

// What the slave has played of the convolver's output.
unsigned long long played(Plugin& p)
{
    snd_pcm_sframes_t room = snd_pcm_avail_update(p.slave);
    if (room < 0 || snd_pcm_state(p.slave) == SND_PCM_STATE_PREPARED)
        room = snd_pcm_state(p.slave) == SND_PCM_STATE_PREPARED ? std::max<snd_pcm_sframes_t>(room, 0)
                                                               : static_cast<snd_pcm_sframes_t>(p.slave_buffer);
    const unsigned long long held =
        p.out_frames + (p.slave_buffer - std::min(p.slave_buffer, static_cast<snd_pcm_uframes_t>(room)));
    return p.produced > held ? p.produced - held : 0;
}

// The program's frames played, as the position ALSA shows: never back,
// never beyond what the convolver has had, and one short of the program's
// end while what it wrote still rings.
void show(Plugin& p)
{
    const unsigned long long out = played(p);
    unsigned long long mine = out >= p.pad_from ? std::max(p.pad_from - std::min(p.pad_from, p.pad_before),
                                                           out - std::min(out, p.padded))
                                                : out - std::min(out, p.pad_before);
    const unsigned long long end = written(p);
    mine = std::min({mine, p.taken, end});
    if (mine == end && end > 0 && out < ring_end(p))
        mine = end - 1;
    p.shown = std::max(p.shown, mine);
}

namespace {

// The keeper: while the stream runs, it looks at the slave four times a
// period. A slave that still plays but holds less than half a period, with
// nothing queued, has been left by the program: its wake-up came half a
// period ago, at a whole period. The convolver then goes on with silence,
// which plays the tail of what came before. Within the program's own calls
// the plugin never does this: it cannot tell there whether a write follows.
// A slave that holds nothing (ALSA's file and null PCMs) is never topped up.
void keep(Plugin* p)
{
    std::unique_lock<std::mutex> lock(p->mutex);
    while (!p->keeper_ends) {
        const bool on = p->live && p->running && !p->paused && p->convolver;
        if (!on) {
            p->wake.wait(lock);
            continue;
        }
        p->wake.wait_for(lock, p->keeper_turn);
        if (p->keeper_ends || !(p->live && p->running && !p->paused && p->convolver))
            continue;
        const snd_pcm_sframes_t room = snd_pcm_avail_update(p->slave);
        if (room < 0 || snd_pcm_state(p->slave) != SND_PCM_STATE_RUNNING)
            continue;
        const snd_pcm_uframes_t held = p->slave_buffer - std::min(p->slave_buffer, static_cast<snd_pcm_uframes_t>(room));
        if (held > 0 && held < p->slave_period / 2 && queued(*p) == 0 && p->out_frames == 0)
        {
            p->left = true;
            pump(*p, p->io.buffer_size - 1, true);  // a slave that ran dry shows at the program's next call
        }
    }
}

}  // namespace

void start_keeper(Plugin& p)
{
    if (p.keeper.joinable())
        return;
    try {
        p.keeper = std::thread(keep, &p);
    } catch (const std::system_error&) {
        // Without it a program that leaves the stream to run dry hears the
        // tail after a gap, as drain or close then play it.
    }
}

void stop_keeper(Plugin& p)
{
    {
        std::lock_guard<std::mutex> guard(p.mutex);
        p.keeper_ends = true;
    }
    p.wake.notify_all();
    if (p.keeper.joinable())
        p.keeper.join();
}

// Feeds the convolver until its output reaches `target` (the queue first,
// then silence) and waits until the slave has played that far.
int play_until(Plugin& p, unsigned long long target)
{
    for (;;) {
        target = std::max(target, ring_end(p));
        int err = 0;
        if (p.produced < target) {
            if (queued(p) == 0)
                p.tail = static_cast<snd_pcm_uframes_t>(std::min<unsigned long long>(target - p.produced, p.chunk));
            err = pump(p, static_cast<snd_pcm_uframes_t>(std::min<unsigned long long>(target - p.produced, p.chunk)));
            p.tail = 0;
        } else {
            err = start_slave(p);
        }
        if (err == -EPIPE) {
            count_gap(p);
            err = snd_pcm_prepare(p.slave);
        }
        if (err < 0)
            return err;
        if (p.produced >= target && (played(p) >= target || snd_pcm_state(p.slave) != SND_PCM_STATE_RUNNING))
            return 0;
        err = snd_pcm_wait(p.slave, 1000);
        if (err < 0 && err != -EPIPE)
            return err;
    }
}

}  // namespace roomfir
