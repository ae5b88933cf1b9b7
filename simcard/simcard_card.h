// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated card's internals, shared by the files of the plugin: the
// I/O plugin callbacks (pcm_simcard.cpp), the settings parser
// (simcard_settings.cpp), the clock that plays the blocks
// (simcard_clock.cpp) and the tap writer (simcard_tap.cpp). Nothing outside
// the plugin includes this.
#ifndef ROOMTOOLS_SIMCARD_CARD_H
#define ROOMTOOLS_SIMCARD_CARD_H

#include "acoustic_path.h"
#include "capture_converter.h"
#include "sample_format.h"

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace simcard {

// What a stream of this card accepts.
const unsigned int accepted_access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
// Without a channel setting a stream takes any count in this range; with
// one, exactly that count, which may be up to the largest set.
constexpr unsigned int min_channels = 1;
constexpr unsigned int max_channels = 8;
constexpr long largest_channels_set = 10;
constexpr unsigned int bytes_per_sample = 2; // of the 16-bit frames in which the byte limits are counted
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
// The largest distortion coefficient taken: far beyond any loudspeaker.
constexpr double largest_distortion = 100.0;
constexpr long long ns_per_second = 1000000000LL;
// The tap is written in pieces of about this much audio: few enough writes
// to cost the card nothing, recent enough for a file read while it plays.
constexpr unsigned int tap_pieces_per_second = 10;
constexpr unsigned int tap_sample_bytes = 4; // 32-bit float holds every word exactly (sample_format.h)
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
    double distortion_a2 = 0.0;
    double distortion_a3 = 0.0;
    std::string tap;
    // Clock offsets of the capture converters against playback, in ppm;
    // positive: the converter takes more frames per second than card 0's
    // playback plays. capture_ppm is card 0's own capture, mic_ppm card 1's.
    double capture_ppm = 0.0;
    double mic_ppm = 0.0;
    // The one format each card offers, and the channel counts it offers (0:
    // any of min_channels..max_channels). Card 1 only captures.
    SampleFormat format;
    SampleFormat mic_format;
    unsigned int playback_channels = 0;
    unsigned int capture_channels = 0;
    unsigned int mic_channels = 0;
    // The capture channel (1-based) that carries the microphone; the others
    // hear only the noise. 0: every capture channel is a microphone.
    unsigned int mic_input = 0;
};

// Card 0 plays and captures; card 1, the microphone, only captures.
constexpr int room_card = 0;
constexpr int microphone_card = 1;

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
    SampleFormat format;
    std::vector<std::int32_t> ring; // buffer frames of words, interleaved
    // Frames since prepare: hw = moved by the card, appl = moved by the program.
    unsigned long long hw = 0;
    unsigned long long appl = 0;
    bool running = false;
    bool xrun = false;
    int card = room_card;
    // A capture stream on a clock of its own (card 1's, or card 0's at a
    // capture_ppm other than 0): its blocks end at clock_start_ns +
    // (k + 1) * block / clock_rate seconds, and the converter hands them out.
    bool own_clock = false;
    double clock_rate = 0.0;
    long long clock_start_ns = 0;
    unsigned long long clock_blocks = 0;
    unsigned long long first_room_block = 0; // the first the converter hears: the first to end after its clock started
    CaptureConverter converter;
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
    Stream* microphone = nullptr; // card 1's capture
    // The room's clock, card 0's playback clock: block k covers card frames
    // [k * block, (k + 1) * block) and ends at start_ns + (k + 1) * block /
    // rate seconds. It starts with the first stream set up on either card.
    unsigned int rate = 0;
    int block = 0;
    long long start_ns = 0;
    unsigned long long blocks_done = 0;
    long long external_start = -1; // card frame at which the external source began
    AcousticPath path;
    std::vector<double> in;
    std::vector<std::int32_t> out;         // one block for card 0's capture on the room's clock, as words
    std::vector<double> microphone_signal; // one block before any converter
    std::vector<double> converted_signal;  // one block out of a converter on its own clock, before its rounding
    std::vector<std::int32_t> converted;   // the same as words
    Tap tap;
};

// Messages of this plugin, all in one place.
inline constexpr const char* msg_bad_field = "simcard: unknown field %s";
inline constexpr const char* msg_bad_setting = "simcard: unknown setting simcard.%s";
inline constexpr const char* msg_bad_value = "simcard: invalid value for %s";
inline constexpr const char* msg_no_card = "simcard: there is no card %s";
inline constexpr const char* msg_no_device = "simcard: card %d has only device 0, subdevice 0";
inline constexpr const char* msg_no_mic_playback = "simcard: card 1, the microphone, has no playback";
inline constexpr const char* msg_two_layouts =
    "simcard: both cards' captures hear one microphone signal (%u channels, not %u)";
inline constexpr const char* msg_converter = "simcard: %s";
inline constexpr const char* msg_unreadable = "simcard: cannot read %s %s";
inline constexpr const char* msg_no_tap = "simcard: cannot write the tap file %s";
inline constexpr const char* msg_tap_failed = "simcard: the tap file %s cannot take more frames (%s); later frames are not in it";
inline constexpr const char* msg_tap_full = "the largest size a WAVE file can state";
inline constexpr const char* msg_two_rates = "simcard: playback and capture of one card run at one rate (%u Hz, not %u Hz)";
inline constexpr const char* msg_mic_rate = "simcard: card 1 runs at the rate of card 0 (%u Hz, not %u Hz)";
inline constexpr const char* msg_file_rate = "simcard: %s %s is sampled at %d Hz, the stream at %u Hz";
inline constexpr const char* msg_room_layout =
    "simcard: the room file has %zu channels; %u playback and %u capture channels take at most %u (one per loudspeaker) or %u (one per pair)";
inline constexpr const char* msg_path = "simcard: %s";
inline constexpr const char* msg_no_memory = "simcard: not enough memory";
inline constexpr const char* msg_no_timer = "simcard: cannot create a timer (%s)";

// --- settings (simcard_settings.cpp) -----------------------------------------

// Reads the top-level node "simcard"; a missing node leaves the defaults.
int read_settings(snd_config_t* root, Settings& settings);
// Reads a WAVE file whole; "" reads nothing. A missing file is refused here,
// so that the open fails instead of the process.
int load_wave(const std::string& path, const char* what, Wave& wave);
// Checks the card and device named by the PCM definition; card is set to
// room_card or microphone_card.
int check_address(snd_config_t* conf, int& card);

// --- the clock (simcard_clock.cpp) --------------------------------------------

long long now_ns();
// Frames of one clock block at this rate (about 5 ms, a power of two).
int block_for_rate(unsigned int rate);
// Plays every block whose time has passed.
void advance(Card& c);
// Whether the stream can transfer now (an xrun counts as ready).
bool ready(const Stream& s);
// Arms the stream's timer for the block at which it becomes ready.
void arm(const Card& c, const Stream& s);
// Rebuilds the acoustic path for the streams configured now.
int configure_path(Card& c);
// Sets a capture stream just set up on the clock it runs on, starting now.
int configure_capture_clock(Card& c, Stream& s);

// --- the tap (simcard_tap.cpp) ------------------------------------------------

// Appends what is pending to the file, then counts it in the header.
void flush_tap(Card& c);
// Starts the tap afresh for a playback stream just set up.
int begin_tap(Card& c, unsigned int channels, unsigned int rate, int block);
// Writes what is pending and lets the file go.
void end_tap(Card& c);

}  // namespace simcard

#endif
