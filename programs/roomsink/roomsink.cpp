// SPDX-License-Identifier: GPL-3.0-or-later
// roomsink: the room correction as a PipeWire sink. It checks a correction
// filter as the roomfir plugin does and writes a drop-in for PipeWire's
// filter-chain module: a sink "Room correction" that convolves each channel
// with its own channel of the filter and plays the result on the default
// output. `roomsink --r` removes the drop-in again.
//
// The drop-in is the only file it replaces or removes, and it knows its own
// by the first line. PipeWire reads the filter itself (and resamples it to
// the graph's rate), so the filter must stay where it is.
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "audio/finite_samples.h"
#include "audio/sound.h"
#include "base/cmdline.h"
#include "base/decimal.h"
#include "base/fail.h"
#include "base/file_io.h"
#include "base/regular_file.h"
#include "base/safe_file.h"
#include "parametric_sink.h"

char* Procname = nullptr;
int Fmessage = 0;
int Fgain = 0;
int Fremove = 0;
int Fparametric = 0;
char* Ffilter = nullptr;
char* Fconfig = nullptr;
double GainDb = 0.0;

namespace {

constexpr std::array<std::string_view, 24> kUsage = {
    "Version 2026.12.17.01\n",
    "Syntax: %s [options] <Filter> [<Config>]\n",
    "        %s --q [options] <Filters> [<Config>]\n",
    "        %s --r [<Config>]\n",
    "    This program makes the room correction filter a PipeWire sink,\n",
    "    \"Room correction\": it writes a drop-in for PipeWire's filter-chain\n",
    "    that convolves every channel with its channel of the filter.\n",
    "Options:\n",
    "    --g <gain_dB> : gain of the sink in dB, -120 to 40 (default 0)\n",
    "    --q           : <Filters> is an Equalizer APO text of parametric\n",
    "                    filters (eqcalc --q), played by PipeWire's biquads\n",
    "    --r           : remove the drop-in that this program wrote\n",
    "    --m           : display progresing message\n",
    "Commandline parameters:\n",
    "    <Filter>   : the correction filter, a WAVE file of 1 to 8 channels\n",
    "                 (a one-channel filter corrects both channels of a\n",
    "                 stereo sink); it is read by PipeWire where it is\n",
    "    <Filters>  : with --q: the filters' text, copied into the drop-in\n",
    "    <Config>   : the drop-in to write or remove (default:\n",
    "                 $XDG_CONFIG_HOME/pipewire/pipewire.conf.d/\n",
    "                 60-roomtools-correction.conf, with ~/.config when\n",
    "                 XDG_CONFIG_HOME is not set)\n",
    "    <gain_dB>  : with --g: the gain in dB, a decimal number\n",
    "\n",
};
const std::array<cmdline_option, 4> kOptions = {
    {{'m', &Fmessage}, {'g', &Fgain}, {'r', &Fremove}, {'q', &Fparametric}}};
// The counts depend on the options; they are checked below.
const cmdline_program kProgram = {kUsage, kOptions, {}};

namespace msg {
constexpr const char* kNoSamples = "%s: the filter file %s holds no samples.\n";
constexpr const char* kNotFinite = "%s: the filter file %s holds samples that are not finite numbers.\n";
constexpr const char* kPathControl = "%s: the filter's path %s holds control characters, which PipeWire cannot read.\n";
constexpr const char* kPathLong =
    "%s: the filter's path %s is too long for PipeWire: with its quotes and escapes it takes %zu bytes, and "
    "PipeWire reads at most %d.\n";
constexpr const char* kPathNotUtf8 = "%s: the filter's path %s is not valid UTF-8, which PipeWire cannot read.\n";
constexpr const char* kFilterNotFile = "%s: the filter %s is not a regular file.\n";
constexpr const char* kBadGain = "%s: gain_dB must be a number of dB from -120 to 40, not \"%s\"\n";
constexpr const char* kNoFolder =
    "%s: neither XDG_CONFIG_HOME nor HOME names the folder for the drop-in; give <Config>.\n";
constexpr const char* kForeign = "%s: %s was not written by %s; it is left as it is and nothing was written.\n";
constexpr const char* kForeignRemove = "%s: %s was not written by %s; it is left as it is.\n";
constexpr const char* kNotFile = "%s: %s is not a file; nothing was written.\n";
constexpr const char* kUnreadable = "%s: cannot read %s: %s\n";
constexpr const char* kMakeFolder = "%s: cannot make the folder %s: %s\n";
constexpr const char* kWrite = "%s: cannot write %s: %s\n";
constexpr const char* kRemove = "%s: cannot remove %s: %s\n";
constexpr const char* kNothingToRemove = "%s: there is no drop-in %s; nothing was removed.\n";
constexpr const char* kFilter = "%s: %s: %d channels of %d samples at %d Hz.\n";
constexpr const char* kChannel = "%s: sink channel %s: filter channel %d.\n";
constexpr const char* kGain = "%s: gain %.2f dB.\n";
}  // namespace msg

// What the user does next, on standard output.
constexpr const char* kWritten =
    "Wrote %s\n"
    "Next:\n"
    "  1. restart PipeWire:  systemctl --user restart pipewire\n"
    "  2. choose \"Room correction\" as the sound output in the desktop's sound\n"
    "     settings, or make it the default: find its number under Sinks in\n"
    "     `wpctl status`, then  wpctl set-default <number>\n"
    "  3. or play into it by its node name, roomtools_correction, not by that number:\n"
    "       pw-play --target roomtools_correction music.wav\n"
    "     (a target PipeWire does not know plays uncorrected to the default output,\n"
    "     without a word)\n";
constexpr const char* kRemoved =
    "Removed %s\n"
    "Next: restart PipeWire:  systemctl --user restart pipewire\n";

// The drop-in's first line: the mark by which this program knows its own file.
constexpr std::string_view kHeader = "# roomtools: room correction sink, written by roomsink (roomsink --r removes it)";

constexpr const char* kDropInName = "pipewire/pipewire.conf.d/60-roomtools-correction.conf";

constexpr double kMinGainDb = -120.0;
constexpr double kMaxGainDb = 40.0;
// The longest string token, quotes and escapes included, that the convolver
// of PipeWire's filter-chain takes as its file name: it copies the name
// into 256 bytes and refuses a token that does not leave room for the NUL.
constexpr int kLongestToken = 255;
// A mono filter corrects a stereo sink.
constexpr int kMonoSinkChannels = 2;

// Where the filter's channels play: the order in which ALSA numbers the
// channels of a card, so that a filter made for roomfir on that card fits.
constexpr std::array<const char*, SOUND_MAX_CHANNELS> kPositions = {"FL", "FR", "RL", "RR", "FC", "LFE", "SL", "SR"};

[[noreturn]] void refuse_errno(const char* format, const std::string& name, int error)
{
    fail_refuse(format, Procname, name.c_str(), std::strerror(error));
}

// --g <gain_dB>: the word after the option word. A decimal number (the
// syntax of every number the suite reads), within the range.
void read_gain(int argc, char** argv, std::vector<char*>& parameters)
{
    if (Fgain > 1)
        cmdline_option_error(cmdline_option_word(argc, argv, 'g'), argv[0]);
    const char* word = cmdline_option_word(argc, argv, 'g');
    int at = 1;
    while (at < argc && argv[at] != word)
        ++at;
    char* value = at + 1 < argc ? argv[at + 1] : nullptr;
    auto it = parameters.begin();
    while (it != parameters.end() && *it != value)
        ++it;
    if (value == nullptr || it == parameters.end())
        cmdline_parameter_error(kProgram, argv[0]);
    parameters.erase(it);
    double db = 0.0;
    if (!decimal_number(value, db) || db < kMinGainDb || db > kMaxGainDb)
        fail_exit(EXIT_USAGE_ERROR, msg::kBadGain, Procname, value);
    GainDb = db;
}

std::string default_drop_in()
{
    // A relative XDG_CONFIG_HOME is to be ignored, as the XDG rules say.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/')
        return std::string(config) + "/" + kDropInName;
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.config/" + kDropInName;
    fail_refuse(msg::kNoFolder, Procname);
}

enum class DropIn { absent, ours, foreign };

// Whether the file at path is this program's drop-in. A file that exists but
// cannot be read, or is no regular file, ends the program.
DropIn examine(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return DropIn::absent;
        refuse_errno(msg::kUnreadable, path, errno);
    }
    if (!S_ISREG(st.st_mode))
        fail_refuse(msg::kNotFile, Procname, path.c_str());
    const file_ptr file(std::fopen(path.c_str(), "rb"));
    if (!file)
        refuse_errno(msg::kUnreadable, path, errno);
    std::string first(kHeader.size() + 1, '\0');
    const std::size_t got = std::fread(first.data(), 1, first.size(), file.get());
    if (std::ferror(file.get()))
        refuse_errno(msg::kUnreadable, path, EIO);
    first.resize(got);
    return first.size() == kHeader.size() + 1 && first.compare(0, kHeader.size(), kHeader) == 0 &&
                   first.back() == '\n'
               ? DropIn::ours
               : DropIn::foreign;
}

// The filter's path as PipeWire will open it: absolute, every symbolic
// link and ".." resolved, so that the file checked here is the file the
// drop-in names (a lexical "a/link/../f.wav" would name another).
std::string canonical_filter_path()
{
    char* resolved = realpath(Ffilter, nullptr);
    if (resolved == nullptr)
        refuse_errno(msg::kUnreadable, Ffilter, errno);
    std::string path(resolved);
    std::free(resolved);
    return path;
}

// The filter as roomfir takes it: a regular file (PipeWire opens it by its
// name; a FIFO would block here), a WAVE file the sound library reads (which
// refuses a malformed one, and more than 8 channels), with samples, all
// finite as floats.
sound_ptr read_filter(const std::string& path)
{
    const file_ptr file(regular_file_open(path.c_str()));
    if (!file && errno == REGULAR_FILE_NOT_REGULAR)
        fail_refuse(msg::kFilterNotFile, Procname, Ffilter);
    if (!file)
        refuse_errno(msg::kUnreadable, Ffilter, errno);
    sound_ptr filter(wave_read_stream(file.get(), Ffilter));
    if (filter->nchannel < 1 || filter->nsample < 1)
        fail_refuse(msg::kNoSamples, Procname, Ffilter);
    // PipeWire's convolver reads the filter as floats.
    if (!samples_finite_as_float(filter.get()))
        fail_refuse(msg::kNotFinite, Procname, Ffilter);
    return filter;
}

// Whether text is well-formed UTF-8: no stray continuation byte, no
// overlong form, no surrogate, nothing beyond U+10FFFF.
bool valid_utf8(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        std::size_t more = 0;
        unsigned low = 0x80, high = 0xBF;  // the range of the first continuation byte
        if (lead < 0x80)
            more = 0;
        else if (lead >= 0xC2 && lead <= 0xDF)
            more = 1;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else
            return false;
        if (more > text.size() - at - 1)
            return false;
        for (std::size_t k = 1; k <= more; ++k) {
            const auto c = static_cast<unsigned char>(text[at + k]);
            if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF))
                return false;
        }
        at += more + 1;
    }
    return true;
}

// A refused path as a message shows it: its control characters (and, where
// it is not UTF-8, every byte beyond ASCII) as \xNN, so that a terminal
// takes none of them for a command.
std::string shown(const std::string& path, bool ascii_only)
{
    std::string text;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte == 127 || (ascii_only && byte >= 128)) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            text += escaped;
        } else {
            text += c;
        }
    }
    return text;
}

// The filter's path written into the drop-in as a quoted string, with '"'
// and '\' escaped. PipeWire reads it as one token of its configuration's
// JSON, the quotes and escapes counted, into a buffer of kLongestToken + 1
// bytes; and its text must be UTF-8.
std::string quoted_filter_path(const std::string& path)
{
    std::string quoted = "\"";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte == 127)
            fail_refuse(msg::kPathControl, Procname, shown(path, !valid_utf8(path)).c_str());
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += "\"";
    if (!valid_utf8(path))
        fail_refuse(msg::kPathNotUtf8, Procname, shown(path, true).c_str());
    if (static_cast<int>(quoted.size()) > kLongestToken)
        fail_refuse(msg::kPathLong, Procname, path.c_str(), quoted.size(), kLongestToken);
    return quoted;
}

std::string format(const char* fmt, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

// The drop-in: PipeWire's filter-chain with one convolver per sink channel.
// Several convolvers in one graph need their inputs and outputs named, or
// the graph has no ports and stays silent.
std::string drop_in_text(const SOUND* filter, int channels, const std::string& path)
{
    const std::string gain = format("%.9g", std::pow(10.0, GainDb / 20.0));
    std::string nodes, inputs, outputs, positions;
    for (int c = 0; c < channels; ++c) {
        const std::string name = std::string("correction_") + kPositions[static_cast<std::size_t>(c)];
        const int from = filter->nchannel == 1 ? 0 : c;
        nodes += "                    { type = builtin label = convolver name = " + name + "\n";
        nodes += "                      config = { filename = " + path + " channel = " + std::to_string(from) +
                 " gain = " + gain + " } }\n";
        inputs += " \"" + name + ":In\"";
        outputs += " \"" + name + ":Out\"";
        positions += std::string(" ") + kPositions[static_cast<std::size_t>(c)];
    }
    std::string text(kHeader);
    text += "\n";
    text += "# The room correction filter as a PipeWire sink, \"Room correction\".\n";
    text += "# Filter: " + path + " (read by PipeWire at every start)\n";
    text += "# Gain: " + format("%.2f", GainDb) + " dB\n";
    text += "context.modules = [\n";
    text += "    {   name = libpipewire-module-filter-chain\n";
    text += "        args = {\n";
    text += "            node.description = \"Room correction\"\n";
    text += "            media.name = \"Room correction\"\n";
    text += "            filter.graph = {\n";
    text += "                nodes = [\n";
    text += nodes;
    text += "                ]\n";
    text += "                inputs = [" + inputs + " ]\n";
    text += "                outputs = [" + outputs + " ]\n";
    text += "            }\n";
    text += "            audio.channels = " + std::to_string(channels) + "\n";
    text += "            audio.position = [" + positions + " ]\n";
    text += "            capture.props = {\n";
    text += "                node.name = \"roomtools_correction\"\n";
    text += "                media.class = Audio/Sink\n";
    text += "                # The graph's quantum may not grow when a stream ends (a player\n";
    text += "                # asks for its own latency): PipeWire's convolver would lose\n";
    text += "                # the filter's tail beyond the first 4096 taps.\n";
    text += "                node.latency = 1024/48000\n";
    text += "            }\n";
    text += "            # No target: the corrected sound goes to the default output.\n";
    text += "            playback.props = {\n";
    text += "                node.name = \"roomtools_correction.output\"\n";
    text += "                node.passive = true\n";
    text += "            }\n";
    text += "        }\n";
    text += "    }\n";
    text += "]\n";
    return text;
}

void write_drop_in(const std::string& path, const std::string& text)
{
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code error;
    if (!folder.empty())
        std::filesystem::create_directories(folder, error);
    if (error)
        refuse_errno(msg::kMakeFolder, folder.string(), error.value());
    const int fd = safe_file_open(path.c_str());
    if (fd < 0)
        refuse_errno(msg::kWrite, path, errno);
    if (!file_write_all_at(fd, text.data(), text.size(), 0)) {
        const int write_error = errno;
        safe_file_discard(fd);
        refuse_errno(msg::kWrite, path, write_error);
    }
    if (!safe_file_commit(fd))
        refuse_errno(msg::kWrite, path, errno);
}

// --q: the drop-in of the parametric filters' text.
int install_parametric(const std::string& path)
{
    int channels = 0;
    const std::string text = std::string(kHeader) + "\n" + parametric_sink_text(Ffilter, GainDb, &channels, Procname);
    if (examine(path) == DropIn::foreign)
        fail_refuse(msg::kForeign, Procname, path.c_str(), "roomsink");
    if (Fmessage != 0)
        std::fprintf(stderr, msg::kGain, Procname, GainDb);
    write_drop_in(path, text);
    std::printf(kWritten, path.c_str());
    return 0;
}

int install(const std::string& path)
{
    if (Fparametric != 0)
        return install_parametric(path);
    const std::string filter_path = canonical_filter_path();
    const std::string quoted = quoted_filter_path(filter_path);
    const sound_ptr filter(read_filter(filter_path));
    const int channels = filter->nchannel == 1 ? kMonoSinkChannels : filter->nchannel;
    const std::string text = drop_in_text(filter.get(), channels, quoted);
    if (examine(path) == DropIn::foreign)
        fail_refuse(msg::kForeign, Procname, path.c_str(), "roomsink");
    if (Fmessage != 0) {
        std::fprintf(stderr, msg::kFilter, Procname, Ffilter, filter->nchannel, filter->nsample, filter->samplerate);
        for (int c = 0; c < channels; ++c)
            std::fprintf(stderr, msg::kChannel, Procname, kPositions[static_cast<std::size_t>(c)],
                         filter->nchannel == 1 ? 0 : c);
        std::fprintf(stderr, msg::kGain, Procname, GainDb);
    }
    write_drop_in(path, text);
    std::printf(kWritten, path.c_str());
    return 0;
}

int remove_drop_in(const std::string& path)
{
    switch (examine(path)) {
    case DropIn::absent:
        std::fprintf(stderr, msg::kNothingToRemove, Procname, path.c_str());
        return 0;
    case DropIn::foreign:
        fail_refuse(msg::kForeignRemove, Procname, path.c_str(), "roomsink");
    case DropIn::ours:
        break;
    }
    if (std::remove(path.c_str()) != 0)
        refuse_errno(msg::kRemove, path, errno);
    std::printf(kRemoved, path.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Procname = argv[0];
    std::vector<char*> parameters = cmdline_parse(argc, argv, kProgram);
    if (argc < 2)
        cmdline_parameter_error(kProgram, argv[0]);
    // Removing takes no filter and no gain.
    if (Fremove != 0 && Fgain != 0)
        cmdline_option_error(cmdline_option_word(argc, argv, 'g'), argv[0]);
    if (Fremove != 0 && Fparametric != 0)
        cmdline_option_error(cmdline_option_word(argc, argv, 'q'), argv[0]);
    if (Fgain != 0)
        read_gain(argc, argv, parameters);
    const std::size_t least = Fremove != 0 ? 0 : 1;
    if (parameters.size() < least || parameters.size() > least + 1)
        cmdline_parameter_error(kProgram, argv[0]);
    if (Fremove == 0)
        Ffilter = parameters[0];
    Fconfig = parameters.size() > least ? parameters[least] : nullptr;
    const std::string path = Fconfig != nullptr ? std::string(Fconfig) : default_drop_in();
    return Fremove != 0 ? remove_drop_in(path) : install(path);
}
