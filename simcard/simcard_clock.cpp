// SPDX-License-Identifier: GPL-3.0-or-later
// The card's clock: real time divided into blocks; every block whose time
// has passed is played through the acoustic path, and each PCM's timer is
// armed for the block at which it becomes ready.
#include "simcard_card.h"

#include <sys/timerfd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace simcard {

namespace {

// Card frames elapsed in ns nanoseconds, without overflow for any run time.
unsigned long long frames_in(long long ns, unsigned int rate)
{
    if (ns <= 0)
        return 0;
    const unsigned long long secs = static_cast<unsigned long long>(ns / ns_per_second);
    const unsigned long long rest = static_cast<unsigned long long>(ns % ns_per_second);
    return secs * rate + rest * rate / ns_per_second;
}

// Nanoseconds until frame, rounded up.
long long ns_at(unsigned long long frame, unsigned int rate)
{
    const unsigned long long secs = frame / rate;
    const unsigned long long rest = frame % rate;
    return static_cast<long long>(secs) * ns_per_second + static_cast<long long>((rest * ns_per_second + rate - 1) / rate);
}

void set_timer(const Stream& s, long long at_ns)
{
    itimerspec when{};
    if (at_ns > 0) {
        when.it_value.tv_sec = static_cast<time_t>(at_ns / ns_per_second);
        when.it_value.tv_nsec = static_cast<long>(at_ns % ns_per_second);
    }
    timerfd_settime(s.timer, TFD_TIMER_ABSTIME, &when, nullptr);
}

// Plays every block whose time has passed.
void play_block(Card& c)
{
    const int b = c.block;
    std::fill(c.in.begin(), c.in.end(), 0.0);
    Stream* p = c.playback;
    if (p && p->running && p->configured) {
        const unsigned long long queued = p->appl - p->hw;
        const unsigned long long n = std::min<unsigned long long>(queued, static_cast<unsigned long long>(b));
        const unsigned int ch = p->channels;
        const bool tapping = c.tap.channels == ch;
        for (unsigned long long f = 0; f < n; ++f) {
            const std::int16_t* frame = &p->ring[((p->hw + f) % p->buffer) * ch];
            for (unsigned int k = 0; k < ch; ++k) {
                c.in[static_cast<size_t>(k) * static_cast<size_t>(b) + f] = frame[k] / 32768.0;
                if (tapping)
                    c.tap.pending.push_back(frame[k] / 32768.0f); // exact: a power-of-two scale
            }
        }
        p->hw += n;
        const unsigned long long avail = p->buffer - (p->appl - p->hw);
        if (p->appl == p->hw && p->io.state == SND_PCM_STATE_DRAINING)
            p->running = false; // drained: the library stops the stream
        else if (avail >= p->stop_threshold) {
            p->running = false;
            p->xrun = true;
        }
        // A stopped stream may stay quiet for long: what it played goes out now.
        if (tapping && (c.tap.pending.size() >= c.tap.piece_samples || !p->running))
            flush_tap(c);
    }
    Stream* q = c.capture;
    const long long ext = c.external_start < 0 ? -1 : static_cast<long long>(c.blocks_done) * b - c.external_start;
    c.path.process(c.in.data(), c.out.data(), ext);
    if (q && q->running && q->configured) {
        const unsigned long long space = q->buffer - (q->hw - q->appl);
        const unsigned long long n = std::min<unsigned long long>(space, static_cast<unsigned long long>(b));
        const unsigned int ch = q->channels;
        for (unsigned long long f = 0; f < n; ++f)
            std::copy(&c.out[f * ch], &c.out[f * ch] + ch, &q->ring[((q->hw + f) % q->buffer) * ch]);
        q->hw += n;
        if (q->hw - q->appl >= q->stop_threshold) {
            q->running = false;
            q->xrun = true;
        }
    }
    ++c.blocks_done;
}

}  // namespace

long long now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * ns_per_second + ts.tv_nsec;
}

// About 5 ms per block, a power of two: 256 frames up to 48 kHz.
int block_for_rate(unsigned int rate)
{
    int b = 256;
    while (static_cast<unsigned long long>(b) * 48000ULL < 256ULL * rate)
        b *= 2;
    return b;
}

void advance(Card& c)
{
    if (c.rate == 0)
        return;
    const unsigned long long target = frames_in(now_ns() - c.start_ns, c.rate) / static_cast<unsigned long long>(c.block);
    while (c.blocks_done < target) {
        const bool active = (c.playback && c.playback->running) || (c.capture && c.capture->running);
        if (!active && target - c.blocks_done > static_cast<unsigned long long>(c.path.tail_blocks())) {
            // Long silence with nobody listening: the room has gone quiet.
            c.path.reset();
            c.blocks_done = target;
            break;
        }
        play_block(c);
    }
}

bool ready(const Stream& s)
{
    if (s.xrun)
        return true;
    if (s.playback) {
        if (s.io.state == SND_PCM_STATE_DRAINING)
            return s.appl == s.hw || !s.running;
        return s.buffer - (s.appl - s.hw) >= s.avail_min;
    }
    return s.hw - s.appl >= s.avail_min;
}

// Arms the stream's timer for the end of the block at which it becomes
// ready; a ready stream's descriptor fires at once, one that cannot become
// ready (stopped, not ready) never fires.
void arm(const Card& c, const Stream& s)
{
    if (ready(s)) {
        set_timer(s, 1);
        return;
    }
    if (!s.running || c.rate == 0) {
        set_timer(s, 0);
        return;
    }
    unsigned long long need = 0;
    if (s.playback && s.io.state == SND_PCM_STATE_DRAINING)
        need = s.appl - s.hw;
    else if (s.playback)
        need = s.avail_min - (s.buffer - (s.appl - s.hw));
    else
        need = s.avail_min - (s.hw - s.appl);
    const unsigned long long b = static_cast<unsigned long long>(c.block);
    const unsigned long long blocks = (need + b - 1) / b;
    set_timer(s, c.start_ns + ns_at((c.blocks_done + blocks) * b, c.rate));
}

// Rebuilds the acoustic path for the streams that are configured now.
int configure_path(Card& c)
{
    const unsigned int nplay = c.playback && c.playback->configured ? c.playback->channels : 0;
    const unsigned int ncap = c.capture && c.capture->configured ? c.capture->channels : 0;
    AcousticSettings a;
    a.nplay = static_cast<int>(nplay);
    a.ncap = static_cast<int>(ncap);
    a.block = c.block;
    a.latency = c.settings.latency;
    a.noise_rms = c.settings.noise;
    a.noise_seed = c.settings.noise_seed;
    a.external_loop = c.settings.external_loop;
    a.distortion_a2 = c.settings.distortion_a2;
    a.distortion_a3 = c.settings.distortion_a3;
    const size_t files = c.room.channels.size();
    if (files > 0 && nplay > 0 && ncap > 0) {
        if (files == static_cast<size_t>(nplay) * ncap) {
            a.room = c.room.channels;
        } else if (files == nplay) {
            for (unsigned int p = 0; p < nplay; ++p)
                for (unsigned int i = 0; i < ncap; ++i)
                    a.room.push_back(c.room.channels[p]);
        } else {
            SNDERR(msg_room_layout, files, nplay, ncap, nplay, nplay * ncap);
            return -EINVAL;
        }
    }
    if (!c.external.channels.empty())
        for (unsigned int i = 0; i < ncap; ++i)
            a.external.push_back(c.external.channels[i % c.external.channels.size()]);
    const std::string why = c.path.configure(a);
    if (!why.empty()) {
        SNDERR(msg_path, why.c_str());
        return -EINVAL;
    }
    c.in.assign(static_cast<size_t>(nplay) * static_cast<size_t>(c.block), 0.0);
    c.out.assign(static_cast<size_t>(ncap) * static_cast<size_t>(c.block), 0);
    return 0;
}

// --- the I/O plugin callbacks -------------------------------------------

}  // namespace simcard
