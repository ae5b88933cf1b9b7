// SPDX-License-Identifier: GPL-3.0-or-later
// The cards' clocks: real time divided into blocks; every block whose time
// has passed is played through the acoustic path, and each PCM's timer is
// armed for the block at which it becomes ready. A capture stream on a
// clock of its own takes its blocks from its converter on that clock, after
// the room has produced every block up to the same moment.
#include "simcard_card.h"

#include <sys/timerfd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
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

// Frames of a clock running at a rate that need not be whole, elapsed in ns.
unsigned long long frames_on_clock(long long ns, double rate)
{
    if (ns <= 0)
        return 0;
    return static_cast<unsigned long long>(std::floor(static_cast<long double>(ns) * rate / 1e9L));
}

// Nanoseconds until frame on such a clock, rounded up (and one more, so that
// frames_on_clock() at that moment surely counts the frame).
long long ns_on_clock(unsigned long long frame, double rate)
{
    return static_cast<long long>(std::ceil(static_cast<long double>(frame) * 1e9L / rate)) + 1;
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

// A block of capture frames into the stream's buffer, if it runs.
void deliver(Stream* q, const std::int32_t* frames, int b)
{
    if (!(q && q->running && q->configured))
        return;
    const unsigned long long space = q->buffer - (q->hw - q->appl);
    const unsigned long long n = std::min<unsigned long long>(space, static_cast<unsigned long long>(b));
    const unsigned int ch = q->channels;
    for (unsigned long long f = 0; f < n; ++f)
        std::copy(&frames[f * ch], &frames[f * ch] + ch, &q->ring[((q->hw + f) % q->buffer) * ch]);
    q->hw += n;
    if (q->hw - q->appl >= q->stop_threshold) {
        q->running = false;
        q->xrun = true;
    }
}

bool on_own_clock(const Stream* s) { return s && s->configured && s->own_clock; }

// Plays one block of the room's clock.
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
            const std::int32_t* frame = &p->ring[((p->hw + f) % p->buffer) * ch];
            for (unsigned int k = 0; k < ch; ++k) {
                const double value = word_value(frame[k]);
                c.in[static_cast<size_t>(k) * static_cast<size_t>(b) + f] = value;
                if (tapping)
                    c.tap.pending.push_back(static_cast<float>(value)); // exact: at most 24 significant bits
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
    c.path.process(c.in.data(), c.microphone_signal.data(), ext);
    for (Stream* s : {c.capture, c.microphone})
        if (on_own_clock(s) && c.blocks_done >= s->first_room_block)
            s->converter.take(c.microphone_signal.data());
    if (q && q->configured && !on_own_clock(q)) {
        const int bits = q->format.bits;
        for (size_t k = 0; k < c.out.size(); ++k)
            c.out[k] = converter_word(c.microphone_signal[k], bits);
        deliver(q, c.out.data(), b);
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
    const long long now = now_ns();
    const auto b = static_cast<unsigned long long>(c.block);
    const unsigned long long target = frames_in(now - c.start_ns, c.rate) / b;
    Stream* const converting[] = {on_own_clock(c.capture) ? c.capture : nullptr,
                                  on_own_clock(c.microphone) ? c.microphone : nullptr};
    unsigned long long due[2] = {0, 0};
    for (int k = 0; k < 2; ++k)
        if (converting[k])
            due[k] = frames_on_clock(now - converting[k]->clock_start_ns, converting[k]->clock_rate) / b;
    // Every block that has ended, on every clock, in the order of their ends:
    // a converter hands out what the room produced before, however long
    // the card went unlooked at.
    while (true) {
        long long next_end = 0;
        int next = -1; // -1: nothing due, 2: the room, 0 or 1: a converter
        if (c.blocks_done < target) {
            next_end = c.start_ns + ns_at((c.blocks_done + 1) * b, c.rate);
            next = 2;
        }
        for (int k = 0; k < 2; ++k) {
            const Stream* s = converting[k];
            if (!s || s->clock_blocks >= due[k])
                continue;
            const long long end = s->clock_start_ns + ns_on_clock((s->clock_blocks + 1) * b, s->clock_rate);
            if (next < 0 || end < next_end) {
                next_end = end;
                next = k;
            }
        }
        if (next < 0)
            break;
        if (next < 2) {
            Stream* s = converting[next];
            s->converter.give(c.converted_signal.data());
            const int bits = s->format.bits;
            for (size_t k = 0; k < c.converted.size(); ++k)
                c.converted[k] = converter_word(c.converted_signal[k], bits);
            deliver(s, c.converted.data(), c.block);
            ++s->clock_blocks;
            continue;
        }
        const bool active = (c.playback && c.playback->running) || (c.capture && c.capture->running) ||
                            (c.microphone && c.microphone->running);
        if (!active && target - c.blocks_done > static_cast<unsigned long long>(c.path.tail_blocks())) {
            // Long silence with nobody listening: the room has gone quiet,
            // and so have the converters.
            c.path.reset();
            c.blocks_done = target;
            for (int k = 0; k < 2; ++k) {
                if (!converting[k])
                    continue;
                converting[k]->converter.reset();
                converting[k]->clock_blocks = std::max(converting[k]->clock_blocks, due[k]);
            }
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
    if (s.own_clock)
        set_timer(s, s.clock_start_ns + ns_on_clock((s.clock_blocks + blocks) * b, s.clock_rate));
    else
        set_timer(s, c.start_ns + ns_at((c.blocks_done + blocks) * b, c.rate));
}

// Rebuilds the acoustic path for the streams that are configured now.
int configure_path(Card& c)
{
    const unsigned int nplay = c.playback && c.playback->configured ? c.playback->channels : 0;
    // Both cards' captures hear one microphone signal (their channel counts
    // agree; the setup of a stream checks that).
    unsigned int ncap = c.capture && c.capture->configured ? c.capture->channels : 0;
    if (c.microphone && c.microphone->configured)
        ncap = c.microphone->channels;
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
    // With a microphone input set, that capture channel alone hears the
    // loudspeakers and the external source; without a room it hears every
    // loudspeaker as it is played.
    const unsigned int mic = c.settings.mic_input;
    const auto hears = [mic](unsigned int i) { return mic == 0 || i + 1 == mic; };
    const std::vector<double> unheard(1, 0.0);
    const size_t files = c.room.channels.size();
    if (nplay > 0 && ncap > 0 && (files > 0 || mic > 0)) {
        if (files > 0 && files == static_cast<size_t>(nplay) * ncap && ncap > 1) {
            for (unsigned int p = 0; p < nplay; ++p)
                for (unsigned int i = 0; i < ncap; ++i)
                    a.room.push_back(hears(i) ? c.room.channels[p * ncap + i] : unheard);
        } else if (files <= nplay) {
            // Loudspeaker p's response is channel p; those beyond the file's channels are silent.
            const std::vector<double> direct(1, 1.0);
            for (unsigned int p = 0; p < nplay; ++p) {
                const std::vector<double>& h = files == 0 ? direct : p < files ? c.room.channels[p] : unheard;
                for (unsigned int i = 0; i < ncap; ++i)
                    a.room.push_back(hears(i) ? h : unheard);
            }
        } else {
            SNDERR(msg_room_layout, files, nplay, ncap, nplay, nplay * ncap);
            return -EINVAL;
        }
    }
    if (!c.external.channels.empty()) {
        const std::vector<double> none;
        for (unsigned int i = 0; i < ncap; ++i)
            a.external.push_back(!hears(i)                      ? none
                                 : mic > 0                      ? c.external.channels[0]
                                                                : c.external.channels[i % c.external.channels.size()]);
    }
    const std::string why = c.path.configure(a);
    if (!why.empty()) {
        SNDERR(msg_path, why.c_str());
        return -EINVAL;
    }
    c.in.assign(static_cast<size_t>(nplay) * static_cast<size_t>(c.block), 0.0);
    c.out.assign(static_cast<size_t>(ncap) * static_cast<size_t>(c.block), 0);
    c.microphone_signal.assign(static_cast<size_t>(ncap) * static_cast<size_t>(c.block), 0.0);
    c.converted_signal.assign(static_cast<size_t>(ncap) * static_cast<size_t>(c.block), 0.0);
    c.converted.assign(static_cast<size_t>(ncap) * static_cast<size_t>(c.block), 0);
    return 0;
}

int configure_capture_clock(Card& c, Stream& s)
{
    const double ppm = s.card == microphone_card ? c.settings.mic_ppm : c.settings.capture_ppm;
    // Card 0's capture at 0 ppm is the room's own clock: what it captures
    // is the room's block, bit for bit, with no converter between.
    s.own_clock = s.card == microphone_card || ppm != 0.0;
    if (!s.own_clock)
        return 0;
    const std::string why = s.converter.configure(static_cast<int>(s.channels), c.block, ppm);
    if (!why.empty()) {
        SNDERR(msg_converter, why.c_str());
        s.own_clock = false;
        return -EINVAL;
    }
    s.clock_rate = static_cast<double>(s.rate) * s.converter.ratio();
    s.clock_start_ns = now_ns();
    s.clock_blocks = 0;
    // Setting up may take a while on a busy machine: room blocks that ended
    // meanwhile came before the converter, which would otherwise take them
    // all at once ahead of its first block and hold them as extra delay.
    s.first_room_block = frames_in(s.clock_start_ns - c.start_ns, c.rate) / static_cast<unsigned long long>(c.block);
    return 0;
}

}  // namespace simcard
