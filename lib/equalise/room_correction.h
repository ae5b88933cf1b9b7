// SPDX-License-Identifier: GPL-3.0-or-later
// Room correction: the filter that equalises a measured loudspeaker-in-room
// impulse response toward a target curve, in a form that can be played.
//
// What the filter does, per channel of the response:
//   - It corrects between the target's first and last frequency (without a
//     target file: 20 Hz to 20 kHz), and never above 0.45 times the sampling
//     rate, where the converters roll off. Outside that range nothing is corrected: the gain holds the
//     target's end value, relative to the target's level in the reference
//     band (200 Hz to 2 kHz, or the whole range if it does not reach there).
//     Inside, the corrected response follows the target at the response's
//     own level in the reference band. The step at each end of the range is
//     blended over 1/6 octave.
//   - It sees the room through a frequency-dependent window: the response
//     after its peak is weighed by half-Hann windows of 500 ms down to 4 ms
//     in octave steps, and at each frequency the power spectra of the two
//     windows nearest to kWindowCycles periods are blended (long windows at
//     low frequencies, where modes ring; short ones at high frequencies,
//     where only the direct sound and early reflections can be corrected).
//     That view is power-averaged over a fraction of an octave that widens
//     from 1/24 octave at 100 Hz and below to 1/3 octave from 4 kHz up. The
//     power average favours peaks over dips: a resonance is cut where it is,
//     its neighbours are left alone, and a narrow dip is mostly ignored.
//   - The balance over each 1/3 octave then follows the energy of the whole
//     response (the steady-state sound a listener hears), so that the
//     response times the filter, power-averaged in 1/3-octave bands, follows
//     the target. The level it is brought to is the median over the
//     reference band, so a null or a mode there does not shift it; the
//     filter leaves that band's level as it is (before the common scale).
//   - It cuts freely but boosts at most kMaxBoostDb above its median gain,
//     with some margin for the ripple of the finite filter: its gain is held
//     below its median over log frequency plus the limit, and its correction
//     (the gain less the target's shape) below the lowest of its medians over
//     log and over linear frequency plus the limit. A deep null is
//     therefore not filled; a tilted target keeps its tilt.
//   - It is minimum phase (real cepstrum on a grid of 4 times the filter's
//     length), so it puts no energy before its own onset and the corrected
//     response has no pre-echo.
//   - Its length is room_correction_taps(rate).
//   - All channels share one scale: the largest gain of any channel at any
//     frequency is exactly 0 dB (as seen on the design grid), so playing
//     through it never clips for gain, and the balance between loudspeakers
//     is kept.
//
//   - With alignment (room_correction_run, align), the loudspeakers are made
//     to arrive together and equally loud at the listening position. Each
//     channel's direct sound through its correction is found by the onset
//     rule of decay_onset (the first sample within 20 dB of the loudest, so
//     a strong early reflection after it is not taken for it), and each
//     filter is delayed so that every direct sound arrives with the latest.
//     The delay comes out of the filter's length: the correction itself is
//     shortened by the largest delay, which may take at most
//     kRoomAlignmentShare of the taps. Each channel's filter is then scaled
//     so that every corrected response has the same level in the reference
//     band (its power over 1/3 octave, the median); the common scale still
//     brings the largest gain of any channel to exactly 0 dB (the quieter
//     loudspeakers' filters lose less than the louder ones'). Everything
//     else is as without it.
//
// Conventions: the response record is only read. Every failure prints one
// line beginning with the program name (procname) on standard error and
// ends the process with status 1; nothing returned is ever null.
#ifndef ROOMTOOLS_ROOM_CORRECTION_H
#define ROOMTOOLS_ROOM_CORRECTION_H

#include <vector>

#include "audio/sound.h"
#include "equalise/room_target.h"

// The largest boost above the filter's median gain, in dB.
constexpr double kMaxBoostDb = 6.0;
// Periods of a frequency that its analysis window spans.
constexpr double kWindowCycles = 15.0;
// Shortest response accepted, in samples.
constexpr int kRoomCorrectionMinSamples = 1024;
// The largest share of the filter's taps that an alignment delay may take.
constexpr double kRoomAlignmentShare = 1.0 / 8.0;

// The filter length for a sampling rate: 65536 up to 48 kHz, 131072 up to
// 96 kHz, 262144 above.
int room_correction_taps(int samplerate);

// The checks every design from a response makes before any work (the FIR
// below and the parametric filters alike): a response shorter than
// kRoomCorrectionMinSamples samples, a sample that is not finite as a float,
// or a channel that is silent ends the process with its message (status 1).
void room_correction_check(const SOUND* response, const char* procname);

// The correction filters of every channel of response, toward target (empty:
// flat from 20 Hz to 20 kHz). Returns a new record (owned by the caller) with
// the response's channel count and rate and room_correction_taps(rate)
// samples. *attenuation_db receives the common scale applied (in dB, >= 0
// when the filter boosts anywhere): the gain in the reference band is
// -*attenuation_db.
//
// Refused before any work: a response shorter than kRoomCorrectionMinSamples
// samples, a channel that is silent, a sample that is not a finite number.
SOUND* room_correction(const SOUND* response, const std::vector<room_target_point>& target,
                       double* attenuation_db, const char* procname);

// What the correction did to one channel.
struct room_channel_report {
    // The direct sound through the correction, in samples from the start of
    // the response, before any delay (found only with alignment, else -1).
    int arrival = -1;
    int delay = 0;         // samples the filter is delayed by
    double gain_db = 0.0;  // the scale applied to the channel's filter (-attenuation without alignment)
    // Where the boost limit keeps the corrected response, over 1/3 octave,
    // more than 2 dB below the target: by shortfall_db at most, at
    // shortfall_at_hz, in the stretch shortfall_from_hz .. shortfall_to_hz.
    // shortfall_db is 0 when it does nowhere.
    double shortfall_db = 0.0;
    double shortfall_at_hz = 0.0, shortfall_from_hz = 0.0, shortfall_to_hz = 0.0;
};

struct room_correction_report {
    // The least attenuation of any channel (dB; without alignment, the
    // common scale of room_correction).
    double attenuation_db = 0.0;
    std::vector<room_channel_report> channels;
};

// room_correction, aligning the loudspeakers in time and level when align is
// true (a single channel is left as it is), and reporting on every channel
// into *report. Without align the filter is exactly room_correction's.
// Refused, besides room_correction's refusals: with align, arrivals further
// apart than kRoomAlignmentShare of the taps (nothing is written then).
SOUND* room_correction_run(const SOUND* response, const std::vector<room_target_point>& target, bool align,
                           room_correction_report* report, const char* procname);

#endif
