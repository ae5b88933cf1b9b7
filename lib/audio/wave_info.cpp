// SPDX-License-Identifier: GPL-3.0-or-later
// The details chunk: its text, its bytes, and finding it in a file.
#include "audio/wave_info.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>

#include "audio/internal/sound_stream.h"
#include "audio/wave_format.h"
#include "base/file_io.h"

namespace {

// A LIST body holds the form type, the ICMT header, the text and its
// terminating zero; anything much larger is not ours.
constexpr std::size_t kLargestList = kWaveInfoLargest + 64;

std::string one_line(const std::string& text)
{
    std::string s = text;
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return s;
}

// The entries of an INFO list's ICMT sub-chunks, the first that is ours.
wave_info_entries entries_of_list(const std::vector<unsigned char>& body)
{
    if (body.size() < 4 || std::memcmp(body.data(), "INFO", 4) != 0)
        return {};
    std::size_t at = 4;
    while (at + 8 <= body.size()) {
        const std::uint32_t size = wave_get32(&body[at + 4]);
        const std::size_t start = at + 8;
        if (size > body.size() - start)
            return {};
        if (std::memcmp(&body[at], "ICMT", 4) == 0) {
            std::string text(reinterpret_cast<const char*>(&body[start]), size);
            while (!text.empty() && text.back() == '\0')
                text.pop_back();
            wave_info_entries entries = wave_info_parse(text);
            if (!entries.empty())
                return entries;
        }
        at = start + size + (size & 1U);
    }
    return {};
}

}  // namespace

std::string wave_info_text(const wave_info_entries& entries)
{
    std::string text = std::string(kWaveInfoSignature) + "\n";
    for (const auto& [key, value] : entries) {
        const std::string line = one_line(key) + "=" + one_line(value) + "\n";
        if (text.size() + line.size() > kWaveInfoLargest)
            break;
        text += line;
    }
    return text;
}

wave_info_entries wave_info_parse(const std::string& text)
{
    const std::string first = std::string(kWaveInfoSignature) + "\n";
    if (text.compare(0, first.size(), first) != 0)
        return {};
    wave_info_entries entries;
    std::size_t at = first.size();
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos && equals > 0)
            entries.emplace_back(line.substr(0, equals), line.substr(equals + 1));
        at = end + 1;
    }
    return entries;
}

std::vector<unsigned char> wave_info_chunk(const std::string& text)
{
    const std::string body = text.substr(0, kWaveInfoLargest);
    // The comment is a zero-terminated string, as INFO texts are.
    const std::size_t comment = body.size() + 1;
    const std::size_t padded = comment + (comment & 1U);
    std::vector<unsigned char> chunk(8 + 4 + 8 + padded, 0);
    std::memcpy(chunk.data(), "LIST", 4);
    wave_put32(&chunk[4], static_cast<std::uint32_t>(4 + 8 + padded));
    std::memcpy(&chunk[8], "INFO", 4);
    std::memcpy(&chunk[12], "ICMT", 4);
    wave_put32(&chunk[16], static_cast<std::uint32_t>(comment));
    std::memcpy(&chunk[20], body.data(), body.size());
    return chunk;
}

wave_info_entries wave_info_read_stream(std::FILE* file, long long length)
{
    unsigned char head[12];
    if (std::fseek(file, 0, SEEK_SET) != 0 || std::fread(head, 1, sizeof head, file) != sizeof head ||
        std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return {};
    // Every chunk, before the data and after it (the trailing block reads as
    // empty chunks of eight zero bytes each): each step moves on by at least
    // a header, so the walk ends at the end of the file.
    long long at = 12;
    while (at + 8 <= length) {
        unsigned char header[8];
        if (fseeko(file, static_cast<off_t>(at), SEEK_SET) != 0 || std::fread(header, 1, sizeof header, file) != sizeof header)
            return {};
        const std::uint32_t size = wave_get32(header + 4);
        const long long body = at + 8;
        if (std::memcmp(header, "LIST", 4) == 0 && size <= kLargestList && body + size <= length) {
            std::vector<unsigned char> list(size);
            if (std::fread(list.data(), 1, list.size(), file) != list.size())
                return {};
            wave_info_entries entries = entries_of_list(list);
            if (!entries.empty())
                return entries;
        }
        at = body + size + (size & 1U);
    }
    return {};
}

wave_info_entries wave_info_read(const char* filename)
{
    file_ptr file(std::fopen(filename, "rb"));
    if (!file)
        return {};
    struct stat st {};
    if (fstat(fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    return wave_info_read_stream(file.get(), static_cast<long long>(st.st_size));
}

std::string wave_info_value(const wave_info_entries& entries, const std::string& key, const std::string& fallback)
{
    for (const auto& [k, v] : entries)
        if (k == key)
            return v;
    return fallback;
}
