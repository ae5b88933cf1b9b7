// SPDX-License-Identifier: GPL-3.0-or-later
// Every text the sound module prints, shared by its files (the record, the
// WAVE format, reading, writing and the raw readers). Not for callers.
#ifndef ROOMTOOLS_SOUND_MESSAGES_H
#define ROOMTOOLS_SOUND_MESSAGES_H

namespace sound_msg {
constexpr const char* kRecordAlloc = "SOUND LIB: Could not allocate workig buffer\n";
// Both growing a pipe's channels in read_growing and allocating the raw block in wave_in_open end
// with this text.
constexpr const char* kDataAlloc = "SOUND LIB: Could not allocate data buffers\n";
constexpr const char* kIdMismatch = "SOUND LIB: Fatal error: ID miss-match for deleting SOUND!!\n";
constexpr const char* kBadChannels = "SOUND LIB: A record can not have %d channels\n";
constexpr const char* kBadLength = "SOUND LIB: A record can not have %d samples\n";

constexpr const char* kUnknownFormat = "SOUND LIB: Unknown data formt!\n";
constexpr const char* kOpen = "SOUND LIB: Can not open file ... %s\n";
constexpr const char* kTooManyOutputs = "SOUND LIB: Too many files are being written at once ... %s\n";
constexpr const char* kNameTooLong = "SOUND LIB: The file name is too long ... %s\n";
constexpr const char* kWriteHeader = "SOUND LIB: Can not write header information ... %s\n";
constexpr const char* kWriteData = "SOUND LIB: Can not write data ... %d [Bytes]\n";
constexpr const char* kWriteClose = "SOUND LIB: Can not complete the file ... %s\n";
constexpr const char* kTooLargeToWrite = "SOUND LIB: The data is too large for a WAVE file ... %s\n";
constexpr const char* kReadHeader = "SOUND LIB: Can not read header information ... %s\n";
// The -1 here and the -2 in the next text tell the two header checks apart: -1 means the file does
// not begin with RIFF, -2 that the form type at byte 8 is not WAVE.
constexpr const char* kNotRiff = "SOUND LIB: The file is not a WAVE file -1 ... %s\n";
constexpr const char* kNotWave = "SOUND LIB: The file is not a WAVE file -2 ... %s\n";
// Also raised when the file ends before a data chunk turns up, and when bytes_remaining cannot
// return to the first sample.
constexpr const char* kChunkHeader = "SOUND LIB: Can not read DATA chunk header\n";
// The %s takes the output of printable_id, not the raw ID, which has no terminating zero. The size
// is passed as an int, so a stated size of 2^31 or more prints as negative.
constexpr const char* kChunkBody = "SOUND LIB: Can not read data for %s CHUNK .... %d bytes\n";
constexpr const char* kShortFmt = "SOUND LIB: The fmt chunk is too short ... %d bytes\n";
constexpr const char* kNoFmt = "SOUND LIB: The data chunk comes before any fmt chunk\n";
// An EXTENSIBLE header whose subformat was not resolved shows up here as 65534 (0xFFFE).
constexpr const char* kUnsupported = "SOUND LIB: Unsupported data format ... %d\n";
constexpr const char* kTooManyChannels = "SOUND LIB: Too many channels ... %d\n";
constexpr const char* kNoChannels = "SOUND LIB: The file has no channels\n";
constexpr const char* kUnsupportedBits = "SOUND LIB: Unsupported data format ... the number of bits per sample = %d\n";
constexpr const char* kBadRate = "SOUND LIB: Unsupported sampling rate ... %u Hz\n";
// The size has been reinterpreted as signed by then, so a stated 0xFFFFFFFF prints as -1.
constexpr const char* kBadDataSize = "SOUND LIB: Bad size of the data chunk ... %d bytes\n";
// The number counts whole frames, that is samples per channel, not single values or bytes.
constexpr const char* kIncomplete = "SOUND LIB: Imcomplete reading data ... the number of data read = %d\n";

// In this and the other kRaw pairs, index 0 is the PCM text and index 1 the double text, so one
// index picks matching messages.
constexpr const char* kRawOpen[2] = {"SOUND LIB: Could not open the PCM file ... %s",
                                     "SOUND LIB: Could not open the Double-double file ... %s"};
constexpr const char* kRawReading[2] = {"SOUND LIB: pcm_read() is reading %d samples.\n",
                                        "SOUND LIB: double_read() is reading %d samples.\n"};
constexpr const char* kRawAlloc = "SOUND LIB: Could not allocate a work buffer.\n";
// The count is a %ld: the argument must be a long, since a variadic call does not convert an int.
constexpr const char* kRawRead[2] = {"SOUND LIB: Could not read the PCM file ... %s(%ld samples)\n",
                                     "SOUND LIB: Could not read the Double-double file ... %s(%ld samples)\n"};
constexpr const char* kRawTooLarge[2] = {"SOUND LIB: The PCM file is too large ... %s\n",
                                         "SOUND LIB: The Double-double file is too large ... %s\n"};
}  // namespace sound_msg

#endif
