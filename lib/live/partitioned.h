// SPDX-License-Identifier: GPL-3.0-or-later
// Partitioned FFT convolution of live streams with long filters.
//
// A partitioned_convolver filters every channel of a stream with a FIR
// filter of any length at a small, constant latency: the output at stream
// position n is the convolution of the input with the filter at position
// n - latency(), where latency() is the partition size B. The stream comes
// in blocks of any length (as a sound card driver hands them over); how it is
// cut changes neither the delay nor the result beyond float rounding.
//
// The filter is cut into levels of partitions (non-uniform partitioning):
// the first taps in partitions of B frames, computed while the caller waits,
// then longer partitions (powers of two times B, up to 32768 frames) for the
// tail, where one FFT serves many frames; partition_plan() chooses the levels
// for the least work. A longer level computes a block only when that block
// of input is complete. A level no longer than setup.inline_limit runs on
// the caller's thread at that moment, and its result is used from then on; a
// longer one runs on a worker thread of its own, its result is needed only
// one block later, and the caller waits for it only at the moment it is due. A caller that hands over audio faster than real time (into
// a file) therefore waits, and still gets the exact convolution; one that
// hands it over in real time on a machine too slow for the filter falls
// behind as a whole (an underrun its sound card reports), it never skips part
// of the filter. With threads off, every level runs on the caller's thread
// at the same moments: the serial twin, with bit-identical output.
//
// Silence costs next to nothing: a block whose input window is all zeros is
// not transformed, and a level whose whole reach is silent neither
// multiplies nor transforms back; the output is the same as computed.
//
// Samples are floats, full scale +-1.0; the computation is in float
// arithmetic (FFTW single precision), which keeps the error far below a
// 16-bit step.
//
// Real-time behaviour: create() allocates everything, plans the FFTs and
// starts the workers; process() and reset() neither allocate, nor do file
// I/O, nor hold a lock; they only wait, on an atomic counter, for a worker
// result that is due. Such a wait is a late result: it is counted
// (late_results()), and a caller in real time should treat it as a warning
// that the machine is close to its limit.
//
// Worker priorities: a caller that runs at real-time priority (SCHED_FIFO or
// SCHED_RR) must not be held up by ordinary threads, so the workers take the
// caller's policy one priority below it, and each longer level one below the
// level before (never below the policy's lowest priority): the shorter a
// level, the sooner its result is due. The caller's scheduling is read on
// the first process() call after create() or reset(), and again whenever
// another thread calls, so the thread that moves the audio decides, not the
// one that set the stream up. Under an ordinary caller the
// workers run at normal priority. Where the system refuses a priority (no
// permission) the worker keeps running at the priority it has; the refusals
// are counted (priority_failures()), never fatal.
#ifndef ROOMTOOLS_LIVE_PARTITIONED_H
#define ROOMTOOLS_LIVE_PARTITIONED_H

#include <memory>
#include <string>
#include <vector>

// One level of the partitioning: `count` partitions of `size` frames that
// together filter with taps offset .. offset + count * size - 1.
struct partition_level {
    int size = 0;
    int offset = 0;
    int count = 0;
};

// The levels for a filter of ntap taps (ntap >= 1) with partitions of at
// least `partition` frames (a power of two), chosen for the least work per
// frame. Level 0 has size `partition` and offset 0. A level of at most
// `inline_limit` frames is computed the moment its block of input is
// complete, and its output is due from then on: it starts at offset
// size - partition. A longer level runs on a worker and may take one whole
// block of its own length to compute: it starts at offset 2 * size -
// partition. The levels cover all ntap taps.
std::vector<partition_level> partition_plan(int partition, int ntap, int inline_limit);

// What a convolver is made from.
struct partitioned_setup {
    int partition = 256;   // B: the latency in frames; a power of two, 16 .. 8192
    int nchannel = 0;      // stream channels, 1 .. 8
    // The filter: nfilter arrays of ntap taps; nfilter is 1 (one filter for
    // every channel) or nchannel (filter c for stream channel c). Read only
    // during create(); the convolver keeps its own transformed copy.
    const double* const* filter = nullptr;
    int nfilter = 0;
    int ntap = 0;          // >= 1
    double gain = 1.0;     // linear factor applied to every tap
    bool threads = true;   // the longer levels on worker threads
    // Levels of at most this many frames run on the caller's thread even with
    // threads on: their blocks are short enough for a sound card's period,
    // and handing them to a thread would cost more than computing them. A
    // caller that moves audio in periods longer than this passes its period:
    // a level no longer than a period adds the same work to every period.
    int inline_limit = 2048;
};

class partitioned_convolver {
public:
    // A convolver for setup, or null with the reason in why (an English
    // sentence without a trailing newline) when the setup is invalid, memory
    // runs out or a worker thread cannot be started.
    static std::unique_ptr<partitioned_convolver> create(const partitioned_setup& setup, std::string& why);
    ~partitioned_convolver();
    partitioned_convolver(const partitioned_convolver&) = delete;
    partitioned_convolver& operator=(const partitioned_convolver&) = delete;

    // Frames between an input sample and its place in the output: the
    // partition size.
    int latency() const;
    int nchannel() const;
    const std::vector<partition_level>& levels() const;

    // Filters `frames` frames (any count >= 0): in[c] and out[c] are the
    // nchannel() arrays of the stream's channels, `frames` floats each. out[c]
    // may be in[c] itself; otherwise they must not overlap.
    void process(const float* const* in, float* const* out, int frames);

    // Back to the state after create(): silence before the next frame.
    void reset();

    // Blocks whose worker result was not ready when it was due, so that the
    // transfer path had to wait for it, since create().
    long long late_results() const;
    // Workers whose priority could not be set to follow a real-time caller.
    int priority_failures() const;

    struct state;
private:
    friend struct partitioned_internals;
    explicit partitioned_convolver(std::unique_ptr<state> s);
    static std::unique_ptr<partitioned_convolver> make(const partitioned_setup& setup, std::string& why);
    std::unique_ptr<state> s_;
};

#endif
