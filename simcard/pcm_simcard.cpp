// The simulated sound card: an ALSA I/O plugin ("type simcard").
//
// One card per process. Its playback and capture PCMs share one clock that
// runs in real time (CLOCK_MONOTONIC) at the stream rate, divided into blocks
// of a few milliseconds. Whenever a PCM is looked at, every block whose time
// has passed is played: the playback side consumes a block of its queue, the
// acoustic path turns it into what the microphones hear, and the capture side
// receives that block. Nothing moves between calls, yet what moves depends on
// the clock alone, never on how often the program calls. A program that does
// not keep up meets the xruns a real card would report.
//
// Blocking transfers wait on a timerfd per PCM, armed (absolute time) for the
// end of the block at which the PCM becomes ready.
//
// The tap goes to its file while the card plays, about every 100 ms of
// audio, so that a program that is killed (pcmloop never closes its device)
// still leaves a valid WAVE file of everything consumed until shortly before.
#include "acoustic_path.h"
#include "sound.h"

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// What a stream of this card accepts.
const unsigned int accepted_access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
const unsigned int accepted_format[] = {SND_PCM_FORMAT_S16_LE};
constexpr unsigned int min_channels = 1;
constexpr unsigned int max_channels = 8;
constexpr unsigned int bytes_per_sample = 2;
// The card limits its buffer in bytes, as hardware does; buffer_max counts
// the frames of a two-channel stream (4 bytes each). libasound picks the
// largest buffer when a program sets none, and the default is as large as on
// many real cards: 2 s at the highest rate, seconds at every rate. A program
// may ask for shorter periods and buffers.
constexpr unsigned int stereo_frame_bytes = 2 * bytes_per_sample;
constexpr unsigned int min_period_bytes = 256 * stereo_frame_bytes;
constexpr unsigned int min_periods = 2;
constexpr unsigned int max_periods = 32;
constexpr unsigned int min_buffer_bytes = min_periods * min_period_bytes;
constexpr long default_buffer_max = 2 * 192000;
constexpr long largest_buffer_max = 10 * 768000;
constexpr long long ns_per_second = 1000000000LL;
// The tap is written in pieces of about this much audio: few enough writes
// to cost the card nothing, recent enough for a file read while it plays.
constexpr unsigned int tap_pieces_per_second = 10;
constexpr unsigned int wave_header_bytes = 44;
constexpr unsigned int tap_sample_bytes = 4; // 32-bit float holds every 16-bit value exactly
// The samples go to the file as they lie in memory; a WAVE file is little-endian.
static_assert(std::endian::native == std::endian::little && sizeof(float) == tap_sample_bytes);

// The card's settings, from the configuration node "simcard".
struct Settings {
    std::vector<unsigned int> rates{48000, 96000, 192000};
    long latency = 0;
    long buffer_max = default_buffer_max; // frames of a two-channel stream
    long buffer_min = 0;                  // the same; 0: the smallest the periods allow
    double noise = 0.0;
    unsigned long long noise_seed = 1;
    std::string room;
    std::string external;
    bool external_loop = false;
    std::string tap;
};

// A WAVE file read whole.
struct Wave {
    int samplerate = 0;
    std::vector<std::vector<double>> channels;
};

struct Stream {
    snd_pcm_ioplug_t io{};
    bool playback = false;
    int timer = -1;
    bool configured = false;
    unsigned int channels = 0;
    unsigned int rate = 0;
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t avail_min = 1;
    snd_pcm_uframes_t stop_threshold = 0;
    snd_pcm_uframes_t boundary = 0;
    std::vector<std::int16_t> ring; // buffer frames, interleaved
    // Frames since prepare: hw = moved by the card, appl = moved by the program.
    unsigned long long hw = 0;
    unsigned long long appl = 0;
    bool running = false;
    bool xrun = false;
};

// The playback tap as it is being written. The file always holds a valid
// WAVE header whose data size counts only samples already in the file: the
// samples go first, the header that counts them after, so a process that
// dies at any moment leaves a readable file.
struct Tap {
    int fd = -1;
    unsigned int channels = 0; // 0: not taking frames
    unsigned int rate = 0;
    std::vector<float> pending; // consumed, not yet in the file; reserved whole at set-up
    size_t piece_samples = 0;
    unsigned long long data_bytes = 0; // in the file and counted by its header
    bool stopped = false;              // full or failed: told once, then frames are dropped
    Tap() = default;
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;
    ~Tap()
    {
        if (fd >= 0)
            close(fd);
    }
};

struct Card {
    Settings settings;
    Wave room;
    Wave external;
    Stream* playback = nullptr;
    Stream* capture = nullptr;
    // The clock: block k covers card frames [k * block, (k + 1) * block) and
    // ends at start_ns + (k + 1) * block / rate seconds.
    unsigned int rate = 0;
    int block = 0;
    long long start_ns = 0;
    unsigned long long blocks_done = 0;
    long long external_start = -1; // card frame at which the external source began
    AcousticPath path;
    std::vector<double> in;
    std::vector<std::int16_t> out;
    Tap tap;
};

std::mutex card_lock;
Card* card = nullptr; // guarded by card_lock

// Messages of this plugin, all in one place.
const char* const msg_bad_field = "simcard: unknown field %s";
const char* const msg_bad_setting = "simcard: unknown setting simcard.%s";
const char* const msg_bad_value = "simcard: invalid value for %s";
const char* const msg_no_card = "simcard: there is no card %s";
const char* const msg_no_device = "simcard: card 0 has only device 0, subdevice 0";
const char* const msg_unreadable = "simcard: cannot read %s %s";
const char* const msg_no_tap = "simcard: cannot write the tap file %s";
const char* const msg_tap_failed = "simcard: the tap file %s cannot take more frames (%s); later frames are not in it";
const char* const msg_tap_full = "the largest size a WAVE file can state";
const char* const msg_two_rates = "simcard: playback and capture of one card run at one rate (%u Hz, not %u Hz)";
const char* const msg_file_rate = "simcard: %s %s is sampled at %d Hz, the stream at %u Hz";
const char* const msg_room_layout =
    "simcard: the room file has %zu channels; %u playback and %u capture channels need %u (one per loudspeaker) or %u (one per pair)";
const char* const msg_path = "simcard: %s";
const char* const msg_no_memory = "simcard: not enough memory";
const char* const msg_no_timer = "simcard: cannot create a timer (%s)";

long long now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * ns_per_second + ts.tv_nsec;
}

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

// About 5 ms per block, a power of two: 256 frames up to 48 kHz.
int block_for_rate(unsigned int rate)
{
    int b = 256;
    while (static_cast<unsigned long long>(b) * 48000ULL < 256ULL * rate)
        b *= 2;
    return b;
}

bool readable(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::fclose(f);
    return true;
}

// The sound library ends the process on a malformed file; a missing or
// unreadable one is refused here first, so that the open fails instead.
int load_wave(const std::string& path, const char* what, Wave& wave)
{
    if (path.empty())
        return 0;
    if (!readable(path)) {
        SNDERR(msg_unreadable, what, path.c_str());
        return -ENOENT;
    }
    SOUND* s = wave_read(path.c_str());
    wave.samplerate = s->samplerate;
    wave.channels.assign(static_cast<size_t>(s->nchannel), {});
    for (int c = 0; c < s->nchannel; ++c)
        wave.channels[static_cast<size_t>(c)].assign(s->buffs[c], s->buffs[c] + s->nsample);
    sound_delete(s);
    return 0;
}

int parse_rates(snd_config_t* node, std::vector<unsigned int>& rates)
{
    rates.clear();
    long value = 0;
    if (snd_config_get_integer(node, &value) >= 0) {
        rates.push_back(static_cast<unsigned int>(value));
    } else if (snd_config_get_type(node) == SND_CONFIG_TYPE_COMPOUND) {
        snd_config_iterator_t i, next;
        snd_config_for_each(i, next, node)
        {
            if (snd_config_get_integer(snd_config_iterator_entry(i), &value) < 0)
                return -EINVAL;
            rates.push_back(static_cast<unsigned int>(value));
        }
    } else {
        const char* text = nullptr;
        if (snd_config_get_string(node, &text) < 0)
            return -EINVAL;
        std::istringstream words(text);
        long long r = 0;
        while (words >> r)
            rates.push_back(static_cast<unsigned int>(r));
        if (!words.eof())
            return -EINVAL;
    }
    if (rates.empty())
        return -EINVAL;
    for (unsigned int r : rates)
        if (r < 1000 || r > 768000)
            return -EINVAL;
    std::sort(rates.begin(), rates.end());
    rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
    return 0;
}

int get_path(snd_config_t* node, std::string& path)
{
    const char* text = nullptr;
    if (snd_config_get_string(node, &text) < 0)
        return -EINVAL;
    path = text;
    return 0;
}

// Reads the top-level node "simcard"; a missing node leaves the defaults.
int read_settings(snd_config_t* root, Settings& settings)
{
    snd_config_t* top = nullptr;
    if (snd_config_search(root, "simcard", &top) < 0)
        return 0;
    if (snd_config_get_type(top) != SND_CONFIG_TYPE_COMPOUND) {
        SNDERR(msg_bad_value, "simcard");
        return -EINVAL;
    }
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, top)
    {
        snd_config_t* node = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(node, &id) < 0)
            continue;
        const std::string key = id;
        int err = 0;
        if (key == "rates") {
            err = parse_rates(node, settings.rates);
        } else if (key == "latency") {
            long v = 0;
            err = snd_config_get_integer(node, &v);
            if (err >= 0 && (v < 0 || v > 10 * 768000))
                err = -EINVAL;
            settings.latency = v;
        } else if (key == "buffer_max") {
            long v = 0;
            err = snd_config_get_integer(node, &v);
            if (err >= 0 && (v < static_cast<long>(min_buffer_bytes / stereo_frame_bytes) || v > largest_buffer_max))
                err = -EINVAL;
            settings.buffer_max = v;
        } else if (key == "buffer_min") {
            long v = 0;
            err = snd_config_get_integer(node, &v);
            if (err >= 0 && (v < 0 || v > largest_buffer_max))
                err = -EINVAL;
            settings.buffer_min = v;
        } else if (key == "noise") {
            double v = 0;
            err = snd_config_get_ireal(node, &v);
            if (err >= 0 && !(v >= 0.0 && v <= 1.0))
                err = -EINVAL;
            settings.noise = v;
        } else if (key == "noise_seed") {
            long v = 0;
            err = snd_config_get_integer(node, &v);
            settings.noise_seed = static_cast<unsigned long long>(v);
        } else if (key == "room") {
            err = get_path(node, settings.room);
        } else if (key == "external") {
            err = get_path(node, settings.external);
        } else if (key == "external_loop") {
            err = snd_config_get_bool(node);
            settings.external_loop = err > 0;
        } else if (key == "tap") {
            err = get_path(node, settings.tap);
        } else {
            SNDERR(msg_bad_setting, id);
            return -EINVAL;
        }
        if (err < 0) {
            SNDERR(msg_bad_value, id);
            return -EINVAL;
        }
    }
    return 0;
}

void put16(unsigned char* p, unsigned int v)
{
    p[0] = static_cast<unsigned char>(v & 0xffu);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xffu);
}

void put32(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xffu);
}

// The header of a 32-bit float WAVE file whose data chunk holds data_bytes.
bool write_tap_header(const Tap& t)
{
    unsigned char h[wave_header_bytes] = {};
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, static_cast<std::uint32_t>(t.data_bytes + wave_header_bytes - 8));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 3);
    put16(h + 22, t.channels);
    put32(h + 24, t.rate);
    put32(h + 28, t.rate * t.channels * tap_sample_bytes);
    put16(h + 32, t.channels * tap_sample_bytes);
    put16(h + 34, tap_sample_bytes * 8);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, static_cast<std::uint32_t>(t.data_bytes));
    // One write: a process killed at any moment leaves the old header or the new.
    const ssize_t n = pwrite(t.fd, h, sizeof h, 0);
    if (n >= 0 && n != static_cast<ssize_t>(sizeof h))
        errno = EIO;
    return n == static_cast<ssize_t>(sizeof h);
}

bool write_all(int fd, const unsigned char* bytes, size_t size, off_t at)
{
    while (size > 0) {
        const ssize_t n = pwrite(fd, bytes, size, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = ENOSPC;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

void stop_tap(Card& c, const char* why)
{
    SNDERR(msg_tap_failed, c.settings.tap.c_str(), why);
    c.tap.stopped = true;
}

// Appends the pending samples to the file, then counts them in its header.
void flush_tap(Card& c)
{
    Tap& t = c.tap;
    if (t.fd < 0 || t.pending.empty())
        return;
    if (!t.stopped) {
        // A WAVE file states its sizes in 32 bits; the suite's reader takes them as signed.
        const unsigned long long frame_bytes = static_cast<unsigned long long>(t.channels) * tap_sample_bytes;
        const unsigned long long room =
            (static_cast<unsigned long long>(INT32_MAX) - wave_header_bytes) / frame_bytes * frame_bytes - t.data_bytes;
        const unsigned long long bytes = std::min<unsigned long long>(t.pending.size() * tap_sample_bytes, room);
        const off_t at = static_cast<off_t>(wave_header_bytes + t.data_bytes);
        if (!write_all(t.fd, reinterpret_cast<const unsigned char*>(t.pending.data()), static_cast<size_t>(bytes), at)) {
            stop_tap(c, std::strerror(errno));
        } else {
            t.data_bytes += bytes;
            if (!write_tap_header(t))
                stop_tap(c, std::strerror(errno));
            else if (bytes < t.pending.size() * tap_sample_bytes)
                stop_tap(c, msg_tap_full);
        }
    }
    t.pending.clear();
}

// Starts the tap afresh for a playback stream just set up.
int begin_tap(Card& c, unsigned int channels, unsigned int rate, int block)
{
    Tap& t = c.tap;
    t.channels = 0;
    if (t.fd < 0)
        t.fd = open(c.settings.tap.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    t.rate = rate;
    t.channels = channels;
    t.data_bytes = 0;
    t.stopped = false;
    if (t.fd < 0 || ftruncate(t.fd, 0) != 0 || !write_tap_header(t)) {
        const int err = errno > 0 ? -errno : -EIO;
        SNDERR(msg_no_tap, c.settings.tap.c_str());
        t.channels = 0;
        return err;
    }
    t.piece_samples = static_cast<size_t>((rate + tap_pieces_per_second - 1) / tap_pieces_per_second) * channels;
    t.pending.clear();
    // Room for a piece and the block that completes it: taking frames never allocates.
    t.pending.reserve(t.piece_samples + static_cast<size_t>(block) * channels);
    return 0;
}

// Writes what is pending and lets the file go; it stays as it is.
void end_tap(Card& c)
{
    flush_tap(c);
    if (c.tap.fd >= 0)
        close(c.tap.fd);
    c.tap.fd = -1;
    c.tap.channels = 0;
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

void set_timer(const Stream& s, long long at_ns)
{
    itimerspec when{};
    if (at_ns > 0) {
        when.it_value.tv_sec = static_cast<time_t>(at_ns / ns_per_second);
        when.it_value.tv_nsec = static_cast<long>(at_ns % ns_per_second);
    }
    timerfd_settime(s.timer, TFD_TIMER_ABSTIME, &when, nullptr);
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

Stream* stream_of(snd_pcm_ioplug_t* io) { return static_cast<Stream*>(io->private_data); }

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
    for (snd_pcm_uframes_t f = 0; f < size; ++f) {
        std::int16_t* frame = &s->ring[((s->appl + f) % s->buffer) * ch];
        for (unsigned int k = 0; k < ch; ++k) {
            const snd_pcm_channel_area_t& a = areas[k];
            auto* sample = reinterpret_cast<std::int16_t*>(static_cast<char*>(a.addr) + (a.first + (offset + f) * a.step) / 8);
            if (s->playback)
                frame[k] = *sample;
            else
                *sample = frame[k];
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
    const Stream* other = s->playback ? c.capture : c.playback;
    const bool other_configured = other && other->configured;
    if (other_configured && other->rate != io->rate) {
        SNDERR(msg_two_rates, other->rate, io->rate);
        return -EINVAL;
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
    const int err = configure_path(c);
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
    const bool any = (c.playback && c.playback->configured) || (c.capture && c.capture->configured);
    if (!any)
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
        } else {
            c.capture = nullptr;
        }
        s->configured = false;
        if (!c.playback && !c.capture) {
            delete card;
            card = nullptr;
        } else {
            const bool any = (c.playback && c.playback->configured) || (c.capture && c.capture->configured);
            if (!any)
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

int set_constraints(snd_pcm_ioplug_t* io, const Settings& settings)
{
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
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, accepted_format)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, min_channels, max_channels)) < 0 ||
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

// Checks the card and device named by the PCM definition ("hw:0" passes
// card "0", device 0, subdevice -1).
int check_address(snd_config_t* conf)
{
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t* node = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(node, &id) < 0)
            continue;
        const std::string key = id;
        if (key == "comment" || key == "type" || key == "hint")
            continue;
        if (key == "card") {
            char* text = nullptr;
            if (snd_config_get_ascii(node, &text) < 0)
                return -EINVAL;
            const std::string name = text;
            std::free(text);
            if (name != "0" && name != "simcard") {
                SNDERR(msg_no_card, name.c_str());
                return -ENODEV;
            }
        } else if (key == "device" || key == "subdevice") {
            long v = 0;
            if (snd_config_get_integer(node, &v) < 0)
                return -EINVAL;
            if (v != 0 && !(key == "subdevice" && v == -1)) {
                SNDERR("%s", msg_no_device);
                return -ENOENT;
            }
        } else {
            SNDERR(msg_bad_field, id);
            return -EINVAL;
        }
    }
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

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(simcard)
{
    int err = check_address(conf);
    if (err < 0)
        return err;
    std::unique_lock<std::mutex> guard(card_lock);
    err = open_card(root);
    if (err < 0)
        return err;
    Stream*& slot = stream == SND_PCM_STREAM_PLAYBACK ? card->playback : card->capture;
    const bool fresh_card = !card->playback && !card->capture;
    auto drop_card = [&] {
        if (fresh_card && !card->playback && !card->capture) {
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
    s->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (s->timer < 0) {
        err = -errno;
        SNDERR(msg_no_timer, std::strerror(errno));
        delete s;
        drop_card();
        return err;
    }
    s->io.version = SND_PCM_IOPLUG_VERSION;
    s->io.name = "Simulated sound card";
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
    err = set_constraints(&s->io, card->settings);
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
