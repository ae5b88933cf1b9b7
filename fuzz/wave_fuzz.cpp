// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target for the WAVE reader, the details chunk's reader and the
// headerless readers: every input is fed to all four from memory. A refusal is an ordinary outcome; a crash, a
// sanitizer report or a leak is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/fail.h"
#include "audio/internal/sound_stream.h"

namespace {

struct Refusal {};
void refuse(int) { throw Refusal{}; }

template <typename Read>
void feed(const std::uint8_t* data, std::size_t size, Read read)
{
    std::FILE* f = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (f == nullptr)
        return;
    try {
        sound_delete(read(f));
    } catch (const Refusal&) {
    }
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fail_set_hook(refuse);
    feed(data, size, [](std::FILE* f) { return wave_read_stream(f, "fuzz"); });
    if (std::FILE* f = fmemopen(const_cast<std::uint8_t*>(data), size, "rb")) {
        wave_info_read_stream(f, static_cast<long long>(size));
        std::fclose(f);
    }
    feed(data, size, [](std::FILE* f) { return pcm_read_stream(f, "fuzz", 48000, 1); });
    feed(data, size, [](std::FILE* f) { return double_read_stream(f, "fuzz", 48000, 1); });
    return 0;
}
