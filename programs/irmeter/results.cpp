// SPDX-License-Identifier: GPL-3.0-or-later
// The result files, held open from before the measurement to their writing.
#include "results.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include <sys/stat.h>

#include "audio/wave_info.h"
#include "base/cmdline.h"
#include "base/fail.h"
#include "settings.h"

namespace {

constexpr int kBlockFrames = 4096;
constexpr std::size_t kFiles = 7;

// The open files, null where the settings ask for none; each is closed, and
// forgotten, once written.
std::array<WAVE_OUT*, kFiles> open_files{};

std::string details;

std::size_t index_of(Result file) { return static_cast<std::size_t>(file); }

namespace msg {
constexpr const char* kFolder = "%s: %s is a folder; name a file to write the result to.\n";
}  // namespace msg

void create(Result file, const char* name, int nchannel, int nsample)
{
    // The writer copies a finished file into a destination that is not a
    // regular file, such as a device; a folder would only fail then, after
    // the measurement.
    struct stat st {};
    if (stat(name, &st) == 0 && S_ISDIR(st.st_mode))
        fail_exit(EXIT_USAGE_ERROR, msg::kFolder, Procname, name);
    open_files[index_of(file)] = wave_out_open(name, nchannel, nsample, Sampling, kBlockFrames);
}

}  // namespace

void results_create(int period, int short_length, int sweep_length, int inverse_sweep_length)
{
    if (Firmeter != 0)
        create(Result::Sweep, "Irmeter.wav", 1, sweep_length);
    create(Result::Response, FIrmeterResponse, Noutput, period);
    if (Firmeter != 0)
        create(Result::InverseSweep, "IrmeterInverse.wav", 1, inverse_sweep_length);
    create(Result::Impulse, FImpulseResponse, Noutput, period);
    create(Result::Inverse, FInverseResponse, Noutput, period);
    if (FShortImpulse != nullptr) {
        create(Result::ShortImpulse, FShortImpulse, Noutput, short_length);
        create(Result::ShortInverse, FShortInverse, Noutput, short_length);
    }
}

void results_details(const std::string& text) { details = text; }

void results_write(Result file, SOUND* sound)
{
    WAVE_OUT* out = open_files[index_of(file)];
    open_files[index_of(file)] = nullptr;
    const int nchannel = sound->nchannel;
    for (int c = 0; c < nchannel; ++c)
        for (int i = 0; i < sound->nsample; ++i)
            sound->buffs[c][i] = std::clamp(sound->buffs[c][i], -1.0, 1.0);
    std::array<const double*, SOUND_MAX_CHANNELS> block{};
    for (int first = 0; first < sound->nsample; first += kBlockFrames) {
        const int count = std::min(kBlockFrames, sound->nsample - first);
        for (int c = 0; c < nchannel; ++c)
            block[static_cast<std::size_t>(c)] = sound->buffs[c] + first;
        wave_out_frames(out, block.data(), 0, count);
        wave_out_next(out, count);
    }
    wave_out_info(out, details);
    wave_out_close(out);
}
