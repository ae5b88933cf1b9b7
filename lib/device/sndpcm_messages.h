// SPDX-License-Identifier: GPL-3.0-or-later
// Every text the streaming module prints, shared by its files (device
// set-up, timing, the stream threads). Not for callers.
#ifndef ROOMTOOLS_SNDPCM_MESSAGES_H
#define ROOMTOOLS_SNDPCM_MESSAGES_H

namespace sndpcm_msg {
// These texts are printf formats, so the conversions in each one fix how many arguments a call
// passes, in which order and of what type. Here there are two strings, the device name and then
// the reason in parentheses. Changing a conversion means changing each call that uses the text.
// The newline is part of the text, so a caller adds none.
constexpr const char* kOpen = "PCM SOUND LIB: cannot open audio device %s (%s)\n";
constexpr const char* kParamsAlloc = "PCM SOUND LIB: cannot allocate hardware parameter structure (%s)\n";
constexpr const char* kParamsAny = "PCM SOUND LIB: cannot initialize hardware parameter structure (%s)\n";
constexpr const char* kAccess = "PCM SOUND LIB: cannot set access type (%s)\n";
constexpr const char* kFormat = "PCM SOUND LIB: cannot set sample format (%s)\n";
constexpr const char* kRate = "PCM SOUND LIB: cannot set sample rate (%s)\n";
constexpr const char* kRateRefused = "PCM SOUND LIB: the sample arte %dHz is not supported\n";
constexpr const char* kChannels = "PCM SOUND LIB: cannot set channel count (%s)\n";
// The device and what it offers ("S16_LE, S32_LE with 1 to 2 channels").
constexpr const char* kFormatOffers =
    "PCM SOUND LIB: cannot set sample format: %s offers %s, none of S32_LE, S24_3LE, S24_LE, FLOAT_LE, S16_LE\n";
// Two strings and then an int, in that order: the device, what it offers, and the channel count
// that was needed.
constexpr const char* kChannelOffers = "PCM SOUND LIB: cannot set channel count: %s offers %s, %d needed\n";
constexpr const char* kParams = "PCM SOUND LIB: cannot set parameters (%s)\n";
constexpr const char* kPrepare = "PCM SOUND LIB: cannot prepare audio interface for use (%s)\n";
constexpr const char* kWrite = "PCM SOUND LIB: write to audio interface failed (%s)\n";
// No conversion here or in the next text, so both are printed without arguments.
constexpr const char* kNoPlayback = "PCM SOUND LIB: no playback stream is open\n";
constexpr const char* kNoCapture = "PCM SOUND LIB: no capture stream is open\n";
// The first string lands inside the sentence, before "thread", and the second is the reason.
constexpr const char* kThread = "PCM SOUND LIB: cannot start the %s thread (%s)\n";
constexpr const char* kRecord = "PCM SOUND LIB: the record does not have the %d channels of the stream\n";
}  // namespace sndpcm_msg

#endif
