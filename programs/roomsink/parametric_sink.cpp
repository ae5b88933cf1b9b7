// SPDX-License-Identifier: GPL-3.0-or-later
#include "parametric_sink.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/fail.h"
#include "base/regular_file.h"
#include "equalise/apo_text.h"

namespace {

namespace msg {
constexpr const char* kUnreadable = "%s: cannot read %s: %s\n";
constexpr const char* kTooLarge = "%s: %s is larger than %ld bytes; it is no file of parametric filters.\n";
constexpr const char* kRefused = "%s: %s is no Equalizer APO text of parametric filters: %s.\n";
constexpr const char* kRange =
    "%s: %s: channel %d, filter %d: the frequency must be from 1 to 20000 Hz and Q from 0.01 to 100.\n";
}  // namespace msg

// The index is the sink channel, so channel 2 plays as RL; the table must cover every channel
// count that apo_text_read lets through.
constexpr std::array<const char*, 8> kPositions = {"FL", "FR", "RL", "RR", "FC", "LFE", "SL", "SR"};
constexpr int kStereo = 2;
constexpr double kQLow = 0.01, kQHigh = 100.0;

// unique_ptr calls its deleter only for a non-null pointer, so fclose never receives the null of a
// failed open.
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Returns the file's whole contents, or ends the program through fail_refuse; the caller never
// sees a partial text.
std::string read_text(const char* path, const char* procname)
{
    // A FIFO or a device would block the open or the first read for ever.
    const std::unique_ptr<std::FILE, FileClose> file(regular_file_open(path));
    // REGULAR_FILE_NOT_REGULAR is a value of errno that strerror is not asked about, so it gets
    // its own wording. Nothing may come between the open and this test that could change errno.
    if (!file)
        fail_refuse(msg::kUnreadable, procname, path,
                    errno == REGULAR_FILE_NOT_REGULAR ? "it is not a regular file" : std::strerror(errno));
    std::string text;
    std::array<char, 65536> block{};
    for (;;) {
        const std::size_t got = std::fread(block.data(), 1, block.size(), file.get());
        text.append(block.data(), got);
        // Tested after every block, so at most one block beyond the limit is held in memory. A
        // file of exactly kParametricSinkLargest bytes still passes.
        if (static_cast<long>(text.size()) > kParametricSinkLargest)
            fail_refuse(msg::kTooLarge, procname, path, kParametricSinkLargest);
        // A short read means either the end of the file or an error, and ferror below tells them
        // apart. A file of 70000 bytes gives 65536, then 4464, and stops.
        if (got < block.size())
            break;
    }
    if (std::ferror(file.get()))
        fail_refuse(msg::kUnreadable, procname, path, std::strerror(EIO));
    return text;
}

// fmt must take exactly one double. The decimal point follows the C locale in force, and the
// drop-in needs a point, not a comma.
std::string number(const char* fmt, double v)
{
    char text[64];
    std::snprintf(text, sizeof text, fmt, v);
    return text;
}

// Peaking leaves the switch for the final return, so every path yields a label.
const char* label_of(biquad_kind k)
{
    switch (k) {
    case biquad_kind::low_shelf:
        return "bq_lowshelf";
    case biquad_kind::high_shelf:
        return "bq_highshelf";
    case biquad_kind::peaking:
        break;
    }
    return "bq_peaking";
}

}  // namespace

// Works in two passes: the text is read and every filter checked first, then the node, link and
// port lists are built channel by channel and set into the template. The header line that marks
// the drop-in is not included; install_parametric puts it in front.
std::string parametric_sink_text(const char* path, double gain_db, int* channels, const char* procname)
{
    apo_text text;
    std::string why;
    if (!apo_text_read(read_text(path, procname), &text, &why))
        fail_refuse(msg::kRefused, procname, path, why.c_str());
    // A single set of filters feeds both channels of a stereo sink; otherwise each set gets its
    // own sink channel.
    const bool shared = text.channels.size() == 1;
    *channels = shared ? kStereo : static_cast<int>(text.channels.size());
    for (std::size_t c = 0; c < text.channels.size(); ++c)
        for (std::size_t i = 0; i < text.channels[c].filters.size(); ++i) {
            const parametric_filter& f = text.channels[c].filters[i];
            // Both ends of each range are allowed. The message counts channels from 0 but filters
            // from 1, as the eq_ node names do.
            if (f.frequency_hz < 1.0 || f.frequency_hz > kParametricSinkTopHz || f.q < kQLow || f.q > kQHigh)
                fail_refuse(msg::kRange, procname, path, static_cast<int>(c), static_cast<int>(i + 1));
        }
    // One delayed channel is enough to give every channel a delay node, those with 0 ms included.
    double longest_delay = 0.0;
    for (const apo_channel& ch : text.channels)
        longest_delay = std::max(longest_delay, ch.delay_ms);

    std::string nodes, links, inputs, outputs, positions;
    for (int c = 0; c < *channels; ++c) {
        const apo_channel& ch = text.channels[shared ? 0 : static_cast<std::size_t>(c)];
        const std::string pos = kPositions[static_cast<std::size_t>(c)];
        // A peaking section of Q 0 is a constant gain (the cookbook's limit,
        // which PipeWire's biquads take); the mixer's gain control is not
        // applied by every PipeWire that has it.
        const double gain = text.preamp_db + ch.gain_db + gain_db;
        // The name of the chain's tail so far; the next node is linked behind it.
        std::string last = "gain_" + pos;
        // The three gains are in dB and so add up: a preamp of -6, a channel gain of 1.5 and a
        // sink gain of 2 give "Gain" = -2.5.
        nodes += "                    { type = builtin label = bq_peaking name = " + last +
                 " control = { \"Freq\" = 1000 \"Q\" = 0 \"Gain\" = " + number("%.9g", gain) + " } }\n";
        inputs += " \"" + last + ":In\"";
        // Links the tail's output to the named node and makes that node the new tail, so calls
        // must follow the signal's order: gain_FL, delay_FL, eq_FL_1, eq_FL_2.
        auto chain = [&](const std::string& name) {
            links += "                    { output = \"" + last + ":Out\" input = \"" + name + ":In\" }\n";
            last = name;
        };
        if (longest_delay > 0.0) {
            const std::string name = "delay_" + pos;
            // The text's milliseconds become seconds here. The maximum is 10 ms above the longest
            // delay, which also absorbs its rounding to six digits: 12 ms gives 0.022 and a delay
            // of 0.012.
            nodes += "                    { type = builtin label = delay name = " + name + " config = { \"max-delay\" = " +
                     number("%.6g", longest_delay / 1000.0 + 0.01) + " } control = { \"Delay (s)\" = " +
                     number("%.9g", ch.delay_ms / 1000.0) + " } }\n";
            chain(name);
        }
        for (std::size_t i = 0; i < ch.filters.size(); ++i) {
            const parametric_filter& f = ch.filters[i];
            const std::string name = "eq_" + pos + "_" + std::to_string(i + 1);
            nodes += "                    { type = builtin label = " + std::string(label_of(f.kind)) + " name = " + name +
                     " control = { \"Freq\" = " + number("%.9g", f.frequency_hz) + " \"Q\" = " + number("%.9g", f.q) +
                     " \"Gain\" = " + number("%.9g", f.gain_db) + " } }\n";
            chain(name);
        }
        // Without delay and filters the tail is still the gain node, which then serves as both
        // input and output.
        outputs += " \"" + last + ":Out\"";
        positions += " " + pos;
    }
    // Inputs, outputs and positions were filled in the same loop, so the nth entry of each belongs
    // to the same channel; that order has to be kept.
    std::string out;
    out += "# The parametric room correction as a PipeWire sink, \"Room correction\".\n";
    out += std::string("# Parametric filters ") + (shared ? "for every channel" : "per channel") +
           ", as the Equalizer APO text held them when this was written\n";
    out += "# Gain: " + number("%.2f", gain_db) + " dB\n";
    out += "context.modules = [\n";
    out += "    {   name = libpipewire-module-filter-chain\n";
    out += "        args = {\n";
    out += "            node.description = \"Room correction\"\n";
    out += "            media.name = \"Room correction\"\n";
    out += "            filter.graph = {\n";
    out += "                nodes = [\n" + nodes + "                ]\n";
    out += "                links = [\n" + links + "                ]\n";
    out += "                inputs = [" + inputs + " ]\n";
    out += "                outputs = [" + outputs + " ]\n";
    out += "            }\n";
    out += "            audio.channels = " + std::to_string(*channels) + "\n";
    out += "            audio.position = [" + positions + " ]\n";
    out += "            capture.props = {\n";
    // The instructions that roomsink prints name this node as the target for pw-play, so both must
    // change together.
    out += "                node.name = \"roomtools_correction\"\n";
    out += "                media.class = Audio/Sink\n";
    out += "            }\n";
    out += "            # No target: the corrected sound goes to the default output.\n";
    out += "            playback.props = {\n";
    out += "                node.name = \"roomtools_correction.output\"\n";
    out += "                node.passive = true\n";
    out += "            }\n";
    out += "        }\n";
    out += "    }\n";
    out += "]\n";
    return out;
}
