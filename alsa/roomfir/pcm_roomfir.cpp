// SPDX-License-Identifier: GPL-3.0-or-later
// The plugin's callbacks and its entry point.
//
// roomfir is an I/O plugin that opens its slave itself: only then can it play
// the filter's tail when the stream is drained, and convert to whatever
// format the slave takes.
//
// The frames the program writes wait, as floats and not yet filtered, in a
// queue as long as the program's buffer. They leave it, through the
// convolver, into the slave whenever ALSA asks this plugin for its position
// (the pointer callback) and the slave has room. The position reported is
// the slave's: a frame counts as played once the slave has played the
// filter's output for it, so the program's buffer holds the queue and what
// the slave still holds, and a program that waits for its buffer to empty
// waits for the slave. The partition (and the lead of a resampled filter)
// comes on top, as a card's converter delay does: snd_pcm_delay counts it.
//
// The filter outlasts its input by its tail. Where the program stops
// writing and the slave is about to run dry, the convolver goes on with
// silence, which plays the tail of what came before; the position then stays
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
#include <cmath>
#include <climits>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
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
// Only what was heard: the slave ran dry while there was sound to play.
constexpr const char* kGaps = "roomfir: the sound stopped %s: the slave PCM ran out of frames to play\n";
constexpr const char* kLate = "roomfir: the filter's result was late before %s; a longer partition needs less CPU (now %d)\n";
constexpr const char* kSlaveOpen = "roomfir: cannot open the slave PCM %s: %s";
constexpr const char* kSlaveFormats = "roomfir: the slave PCM %s takes none of S16_LE, S32_LE and FLOAT_LE";
constexpr const char* kSlaveAccess = "roomfir: the slave PCM %s takes neither read/write nor mmap transfers";
constexpr const char* kSlaveRates = "roomfir: the slave PCM %s takes none of the usual sampling rates";
constexpr const char* kSlaveChannels = "roomfir: the filter file %s has %d channels, the slave PCM %s takes %u to %u";
constexpr const char* kSlaveSetup = "roomfir: the slave PCM %s cannot play %u channels at %u Hz: %s";
}  // namespace msg

// Frames converted and filtered in one go, at least: a slave with longer
// periods gets a period in one go, in one write, as the program wrote it.
constexpr snd_pcm_uframes_t kChunk = 4096;
// The engine's limit on a stream's channels.
constexpr unsigned int kMostChannels = 8;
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

struct HwParamsDeleter {
    void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
struct SwParamsDeleter {
    void operator()(snd_pcm_sw_params_t* p) const { snd_pcm_sw_params_free(p); }
};
struct ConfigDeleter {
    void operator()(snd_config_t* c) const { snd_config_delete(c); }
};
using hw_params_ptr = std::unique_ptr<snd_pcm_hw_params_t, HwParamsDeleter>;
using sw_params_ptr = std::unique_ptr<snd_pcm_sw_params_t, SwParamsDeleter>;

struct Plugin {
    snd_pcm_ioplug_t io{};
    // Everything below is the program's callbacks' and the keeper's, one at
    // a time.
    std::mutex mutex;
    std::condition_variable wake;  // the keeper: the stream started, or it is to end
    std::thread keeper;
    bool keeper_ends = false;
    std::chrono::nanoseconds keeper_turn{std::chrono::milliseconds(5)};
    Settings settings;
    snd_pcm_t* slave = nullptr;
    std::string slave_name;                                   // for messages
    std::unique_ptr<snd_config_t, ConfigDeleter> slave_conf;  // an in-place definition, kept while it is open
    std::vector<unsigned int> rates;                          // offered, 8000 .. 384000 as the slave takes them
    unsigned int least_channels = 1;
    unsigned int most_channels = 1;

    // Set with the stream's parameters.
    std::unique_ptr<partitioned_convolver> convolver;
    unsigned int taps_rate = 0;  // the rate `taps` are for
    // The filter at the stream's rate: `taps`, or the file's own channels
    // where the file is at that rate already (taps is then empty).
    int lead = 0;                // frames the resampled filter begins before its first tap
    std::vector<std::vector<double>> taps;
    snd_pcm_format_t slave_format = SND_PCM_FORMAT_UNKNOWN;
    bool slave_mmap = false;
    snd_pcm_uframes_t slave_buffer = 0;
    snd_pcm_uframes_t slave_period = 0;             // frames the slave takes per wake-up
    bool slave_pauses = false;                      // the slave takes snd_pcm_pause
    snd_pcm_uframes_t boundary = 0;                 // where ALSA's positions wrap
    snd_pcm_uframes_t tail_length = 0;              // frames the convolution outlasts its input
    std::vector<std::vector<float>> queue;          // per channel, buffer_size frames: the stream not yet filtered
    snd_pcm_uframes_t chunk = kChunk;               // frames filtered in one go
    std::vector<std::vector<float>> work;           // per channel, chunk frames
    std::vector<float*> planar;                     // work[c].data()
    std::vector<float*> queued_at;                  // pointers into queue, per channel
    std::vector<unsigned char> out;                 // chunk frames in the slave's format, interleaved
    std::vector<snd_pcm_channel_area_t> out_areas;  // where each channel lies in `out`

    // The stream, since it was last prepared; positions as ALSA counts them.
    bool live = false;           // prepared and not stopped
    bool running = false;        // started: the slave may play
    snd_pcm_uframes_t next = 0;  // position of the next frame to filter
    snd_pcm_uframes_t end = 0;   // position after the last frame written
    snd_pcm_uframes_t tail = 0;  // frames of the filter's tail still to play (drain)
    bool heard = false;          // something was written since prepare
    bool paused = false;
    bool left = false;           // the keeper went on with silence since the program last wrote
    bool dry = false;            // the slave's last run ended in a gap that was counted
    snd_pcm_uframes_t out_first = 0;
    snd_pcm_uframes_t out_frames = 0;  // filtered frames in `out` the slave has not taken yet
    // Counts since prepare, never wrapping: the convolver's output and the
    // part of it that the stream did not write (silence after its end).
    unsigned long long produced = 0;
    unsigned long long padded = 0;
    unsigned long long taken = 0;       // the program's frames the convolver has had
    unsigned long long shown = 0;       // the program's frames reported as played
    // The last stretch of silence the convolver had beyond the queue began
    // at output pad_from, after pad_before such frames, and is pad_run long.
    unsigned long long pad_from = 0;
    unsigned long long pad_before = 0;
    unsigned long long pad_run = 0;
    unsigned long long sound_in = 0;    // written, just after the last frame that was not silence
    unsigned long long sound_out = 0;   // produced, just after the last such frame
    long long clipped = 0;
    long long gaps = 0;       // the slave ran out of sound while there was sound to play
    long long late_gaps = 0;  // of those, after a late result of the filter
    long long late_seen = 0;  // late results counted when the last gap was
};

Plugin* plugin_of(snd_pcm_ioplug_t* io) { return static_cast<Plugin*>(io->private_data); }

void retire_convolver(Plugin& p) { p.convolver.reset(); }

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

// Frames from the first one on that are not all silence, in one stretch.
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
int pump(Plugin& p, snd_pcm_uframes_t most, bool ring_out = false)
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

// A program that closes a stream still playing, without draining it (SDL
// does, after waiting as long as its buffer lasts), means it to be heard to
// its end: the rest plays, as a drain would play it. A program that wants
// silence at once drops the stream first.
int roomfir_close(snd_pcm_ioplug_t* io)
{
    Plugin* p = plugin_of(io);
    stop_keeper(*p);
    if (p->convolver && p->live && p->running && p->heard && !p->paused)
        roomfir_drain(io);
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
