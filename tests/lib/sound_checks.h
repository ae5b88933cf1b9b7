// SPDX-License-Identifier: GPL-3.0-or-later
// What the tests of the sound module share: refusals caught through the
// fatal hook, and WAVE files assembled byte by byte.
#ifndef ROOMTOOLS_TESTS_SOUND_CHECKS_H
#define ROOMTOOLS_TESTS_SOUND_CHECKS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "base/fail.h"

namespace sound_checks {

using Bytes = std::vector<std::uint8_t>;

// A refusal seen through the fatal hook instead of the end of the process.
struct Refusal {
    int status;
};
// Throwing leaves the refusing function at once, as exiting would, but the stack unwinds and the
// test can go on.
inline void throw_refusal(int status) { throw Refusal{status}; }

// The hook is in place only while a test of this fixture runs; tests outside it see the real end
// of the process.
class HookedSound : public ::testing::Test {
protected:
    void SetUp() override { fail_set_hook(throw_refusal); }
    void TearDown() override { fail_set_hook(nullptr); }

    // Runs f, which must be refused; returns the status and what was printed.
    template <typename F>
    std::pair<int, std::string> refusal(F f)
    {
        ::testing::internal::CaptureStderr();
        // Stays -1 when f returns normally, so a missing refusal shows up as a wrong status.
        int status = -1;
        try {
            f();
        } catch (const Refusal& r) {
            status = r.status;
        }
        // Fetching the text also ends the capture, which must happen before another one can start.
        return {status, ::testing::internal::GetCapturedStderr()};
    }
    TempDir dir;
};

// Bits above the low 16 are dropped; 0xFFFE is stored as FE FF.
inline void le16(Bytes& b, unsigned v)
{
    b.push_back(static_cast<std::uint8_t>(v & 0xff));
    b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
}
inline void le32(Bytes& b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
}
// Copies exactly four bytes and no terminator, so a shorter ID must be padded, as in "fmt ".
inline void tag(Bytes& b, const char* id) { b.insert(b.end(), id, id + 4); }

// The stated size may disagree with the body, and no pad byte is added, so a test can build a
// chunk that claims more than it holds.
inline Bytes chunk(const char* id, const Bytes& body, std::uint32_t stated)
{
    Bytes b;
    tag(b, id);
    le32(b, stated);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
inline Bytes chunk(const char* id, const Bytes& body)
{
    Bytes b = chunk(id, body, static_cast<std::uint32_t>(body.size()));
    // The pad byte is not part of the stated size: a body of 3 bytes states 3 and occupies 4.
    if (body.size() % 2 != 0)
        b.push_back(0);
    return b;
}

inline Bytes fmt_body(unsigned code, unsigned channels, std::uint32_t rate, unsigned bits)
{
    Bytes b;
    le16(b, code);
    le16(b, channels);
    le32(b, rate);
    // Unsigned arithmetic, so the product wraps for the extreme rates some tests use.
    le32(b, rate * channels * bits / 8);
    le16(b, channels * bits / 8);
    le16(b, bits);
    return b;
}

// Gives 40 bytes: 16 of plain format, the length 22, then 2 + 4 + 2 + 14. The subformat starts at
// byte 24 and the tail ends at byte 39, offsets that tests overwrite.
inline Bytes extensible_body(unsigned subformat, unsigned channels, std::uint32_t rate, unsigned bits)
{
    Bytes b = fmt_body(0xFFFE, channels, rate, bits);
    le16(b, 22);
    le16(b, bits);
    le32(b, 0);
    le16(b, subformat);
    const std::uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    b.insert(b.end(), tail, tail + 14);
    return b;
}

inline Bytes riff(const std::vector<Bytes>& chunks)
{
    Bytes body;
    tag(body, "WAVE");
    for (const auto& c : chunks)
        body.insert(body.end(), c.begin(), c.end());
    Bytes b;
    tag(b, "RIFF");
    // The size counts "WAVE" and the chunks but not the 8 bytes of this header.
    le32(b, static_cast<std::uint32_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Negative values become two's complement: -200 is 0xFF38, stored as 38 FF.
inline Bytes pcm16(const std::vector<int>& values)
{
    Bytes b;
    for (int v : values)
        le16(b, static_cast<unsigned>(v) & 0xffff);
    return b;
}

inline std::uint32_t u32_at(const Bytes& b, std::size_t at)
{
    // The top byte is widened first because a byte of 0x80 or more, shifted by 24 as an int, would
    // not fit. The caller must ensure that four bytes exist at this offset.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
inline unsigned u16_at(const Bytes& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }

}  // namespace sound_checks

#endif
