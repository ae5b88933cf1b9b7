// SPDX-License-Identifier: GPL-3.0-or-later
// The roomfir plugin's state and the parts of it that its files share:
// roomfir_flow.cpp moves the stream (the queue, the convolver, the slave and
// the position ALSA is shown), roomfir_setup.cpp opens and sets up the slave
// and the convolver, pcm_roomfir.cpp holds the callbacks (see there for how
// the stream flows).
//
// Locking: every function here expects Plugin::mutex held by its caller,
// but for start_keeper/stop_keeper, which take it themselves; the callbacks
// and the keeper thread take it. Positions ("position") are ALSA's, modulo
// Plugin::boundary; counts ("produced" ...) run from prepare and never wrap.
#ifndef ROOMTOOLS_ROOMFIR_PLUGIN_H
#define ROOMTOOLS_ROOMFIR_PLUGIN_H

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "live/partitioned.h"
#include "roomfir.h"

namespace roomfir {

// Frames converted and filtered in one go, at least: a slave with longer
// periods gets a period in one go, in one write, as the program wrote it.
constexpr snd_pcm_uframes_t kChunk = 4096;
// The engine's limit on a stream's channels.
constexpr unsigned int kMostChannels = 8;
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

inline Plugin* plugin_of(snd_pcm_ioplug_t* io) { return static_cast<Plugin*>(io->private_data); }

// roomfir_flow.cpp.
// a - b for positions (may be negative); position + frames.
long long ahead(const Plugin& p, snd_pcm_uframes_t a, snd_pcm_uframes_t b);
snd_pcm_uframes_t advanced(const Plugin& p, snd_pcm_uframes_t position, snd_pcm_uframes_t frames);
// Frames in the queue; of `frames` from `position`, those in one piece;
// the queue's channels at `position` (pointers valid until the next call).
snd_pcm_uframes_t queued(const Plugin& p);
snd_pcm_uframes_t in_one_piece(const Plugin& p, snd_pcm_uframes_t position, snd_pcm_uframes_t frames);
float* const* queue_at(Plugin& p, snd_pcm_uframes_t position);
// The queue follows the program's position `appl` (a rewind or a forward).
void follow(Plugin& p, snd_pcm_uframes_t appl);
// The program's frames written since prepare; the output count after which
// everything written has rung out; of n frames at `at`, how many from the
// first on hold the last that is not silence (0: all silence).
unsigned long long written(const Plugin& p);
unsigned long long ring_end(const Plugin& p);
snd_pcm_uframes_t sounding(const float* const* at, unsigned int channels, snd_pcm_uframes_t n);
// Starts the slave when the stream runs and the slave holds frames.
int start_slave(Plugin& p);
// The slave ran dry: counted once per run where there was sound to play.
void count_gap(Plugin& p);
// Filters at most `most` queued frames (then, while draining, Plugin::tail
// frames of silence; with ring_out, silence until ring_end) into the slave,
// as far as the slave takes them. A negative errno from the slave (-EPIPE:
// it ran dry).
int pump(Plugin& p, snd_pcm_uframes_t most, bool ring_out = false);
// The convolver's output the slave has played; Plugin::shown brought up
// to date from it.
unsigned long long played(Plugin& p);
void show(Plugin& p);
// Feeds the convolver to output count `target` at least (and to ring_end)
// and waits until the slave has played that far; blocks.
int play_until(Plugin& p, unsigned long long target);
// The keeper thread (see keep() in roomfir_flow.cpp): started once the
// stream has parameters, ended when the PCM closes.
void start_keeper(Plugin& p);
void stop_keeper(Plugin& p);

// roomfir_setup.cpp. Each returns 0 or a negative errno after one SNDERR
// line.
// Opens the slave the definition names (non-blocking, whatever `mode`).
int open_slave(Plugin& p, snd_config_t* root, int mode);
// Reads what the slave takes into the rates and channels offered.
int probe_slave(Plugin& p);
// Tells ALSA what the plugin offers.
int offer(Plugin& p);
// The slave set up for the stream's parameters in p.io, and the convolver.
int set_up_slave(Plugin& p);
int make_convolver(Plugin& p);

}  // namespace roomfir

#endif
