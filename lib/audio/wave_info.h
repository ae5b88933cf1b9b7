// SPDX-License-Identifier: GPL-3.0-or-later
// What a measurement or a correction knows of itself, carried inside its
// WAVE files: a RIFF "LIST" chunk of form "INFO" holding one "ICMT"
// (comment) sub-chunk of text, which other WAVE readers skip.
//
// The text is lines of key=value after a first line that is exactly
// kWaveInfoSignature, so that a comment another program wrote is never taken
// for ours. Keys are lower case words with underscores; a value runs to the
// end of its line. The suite's writers put the chunk after the file's
// trailing block of 256 zero samples (which stays where it was, right after
// the data chunk), and count the whole file in the RIFF size; the samples
// still start at byte 44.
//
// Reading never ends the process: a file without the chunk, with someone
// else's LIST chunk (before or after the data), or with a chunk that is cut
// short or larger than kWaveInfoLargest simply has no details.
#ifndef ROOMTOOLS_WAVE_INFO_H
#define ROOMTOOLS_WAVE_INFO_H

#include <string>
#include <utility>
#include <vector>

#include "audio/sound.h"

inline constexpr const char* kWaveInfoSignature = "roomtools details 1";
// The largest comment text written or read, in bytes.
inline constexpr std::size_t kWaveInfoLargest = 65536;

using wave_info_entries = std::vector<std::pair<std::string, std::string>>;

// The text of entries: the signature line, then one key=value line per
// entry in order. A line break, or another control character, in a value
// becomes a space; text beyond kWaveInfoLargest is left out, whole lines at
// a time.
std::string wave_info_text(const wave_info_entries& entries);

// The entries of a text that begins with the signature line, in order;
// lines without "=" are skipped. Empty for any other text (and for the
// signature alone).
wave_info_entries wave_info_parse(const std::string& text);

// The whole LIST chunk (header included, padded to an even size) that
// carries the text.
std::vector<unsigned char> wave_info_chunk(const std::string& text);

// Sets the text that wave_out_close writes after the trailing block (an
// empty text: none, the default). May be called at any time before
// wave_out_close.
void wave_out_info(WAVE_OUT* out, const std::string& text);

// wave_write, with the text after the trailing block.
void wave_write_info(SOUND* sound, const char* filename, int format, const std::string& text);

// The entries a WAVE file carries (empty when none). A file that cannot be
// opened or read, or that is not a regular file, has none.
wave_info_entries wave_info_read(const char* filename);

// The value of key in entries, or fallback when it is not there (the first
// occurrence counts).
std::string wave_info_value(const wave_info_entries& entries, const std::string& key,
                            const std::string& fallback = std::string());

#endif
