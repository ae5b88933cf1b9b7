// SPDX-License-Identifier: GPL-3.0-or-later
// roomsink as users run it: the drop-in it writes, where it writes it, the
// filters and files it refuses, and --r. The sink itself, in a running
// PipeWire, is checked by roomsink_pipewire_test.py.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/sound.h"
#include "process.h"
#include "wave_files.h"

namespace {

constexpr const char* kDropIn = "pipewire/pipewire.conf.d/60-roomtools-correction.conf";
constexpr const char* kHeader = "# roomtools: room correction sink, written by roomsink (roomsink --r removes it)\n";

std::string text_of(const std::string& path)
{
    const std::vector<std::uint8_t> bytes = read_file_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

void write_text(const std::string& path, const std::string& text)
{
    write_file_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A short decaying filter per channel, each channel different.
Channels filter_channels(int channels)
{
    Channels h(static_cast<std::size_t>(channels), std::vector<double>(64));
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < 64; ++i)
            h[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] = std::exp(-0.1 * i) * (i % (c + 2) == 0 ? 0.5 : -0.2);
    return h;
}

class Roomsink : public ::testing::Test {
protected:
    RunResult run(std::vector<std::string> args, std::vector<std::string> env = {})
    {
        args.insert(args.begin(), program_path("roomsink"));
        // The user's own folders stay out of reach.
        env.insert(env.begin(), {"HOME=" + dir.file("home"), "XDG_CONFIG_HOME=" + dir.file("config")});
        return run_program(args, env, 30.0, dir.path());
    }
    std::string drop_in() const { return dir.file("config/") + kDropIn; }
    TempDir dir;
};

TEST_F(Roomsink, DropInHasOneConvolverPerChannelTheGainAndTheSink)
{
    write_wave(dir.file("stereo.wav"), filter_channels(2));
    // A relative name goes into the drop-in as an absolute one; the folders
    // are made.
    const RunResult r = run({"--g", "-6", "stereo.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string text = text_of(drop_in());
    EXPECT_EQ(text.rfind(kHeader, 0), 0u) << text;
    const std::string file = "filename = \"" + dir.file("stereo.wav") + "\"";
    // -6 dB as the convolver's linear factor.
    for (const std::string& part :
         {file + " channel = 0 gain = 0.501187234 }", file + " channel = 1 gain = 0.501187234 }",
          std::string("libpipewire-module-filter-chain"), std::string("label = convolver"),
          std::string("inputs = [ \"correction_FL:In\" \"correction_FR:In\" ]"),
          std::string("outputs = [ \"correction_FL:Out\" \"correction_FR:Out\" ]"),
          std::string("audio.channels = 2\n"), std::string("audio.position = [ FL FR ]\n"),
          std::string("node.name = \"roomtools_correction\"\n"), std::string("node.description = \"Room correction\"\n"),
          std::string("media.class = Audio/Sink\n")})
        EXPECT_TRUE(contains(text, part)) << part << "\n" << text;
    // The output follows the default output: no target of its own.
    EXPECT_FALSE(contains(text, "target.object")) << text;
    EXPECT_TRUE(contains(r.out, "Wrote " + drop_in() + "\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "systemctl --user restart pipewire")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"Room correction\"")) << r.out;
    EXPECT_TRUE(contains(r.out, "wpctl set-default")) << r.out;
    // The sink's node name, the only target pw-play finds it by.
    EXPECT_TRUE(contains(r.out, "pw-play --target roomtools_correction")) << r.out;

    // Its own drop-in is replaced by the next run.
    const RunResult again = run({"stereo.wav"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(contains(text_of(drop_in()), file + " channel = 1 gain = 1 }")) << text_of(drop_in());
    EXPECT_TRUE(other_files(dir.file("config/pipewire/pipewire.conf.d"), {drop_in()}).empty());
}

TEST_F(Roomsink, ChannelsOfTheSinkFollowTheFilter)
{
    const struct {
        int filter_channels;
        std::string positions;
        std::vector<int> channels;  // the filter's channel of each convolver
    } cases[] = {
        // A one-channel filter corrects both channels of a stereo sink.
        {1, "FL FR", {0, 0}},
        {4, "FL FR RL RR", {0, 1, 2, 3}},
        {8, "FL FR RL RR FC LFE SL SR", {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const auto& c : cases) {
        write_wave(dir.file("filter.wav"), filter_channels(c.filter_channels));
        const std::string config = dir.file("sink.conf");
        const RunResult r = run({"filter.wav", config});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string text = text_of(config);
        const int n = static_cast<int>(c.channels.size());
        EXPECT_TRUE(contains(text, "audio.channels = " + std::to_string(n) + "\n")) << text;
        EXPECT_TRUE(contains(text, "audio.position = [ " + c.positions + " ]\n")) << text;
        // Channel k of the sink: its convolver, reading channel k of the
        // filter (or its only one), in the graph's inputs and outputs.
        std::string inputs = "inputs = [", outputs = "outputs = [", position;
        std::istringstream positions(c.positions);
        for (int k = 0; k < n && positions >> position; ++k) {
            const std::string name = "correction_" + position;
            EXPECT_TRUE(contains(text, "name = " + name + "\n                      config = { filename = \"" +
                                           dir.file("filter.wav") + "\" channel = " +
                                           std::to_string(c.channels[static_cast<std::size_t>(k)]) + " gain = 1 }"))
                << name << "\n" << text;
            inputs += " \"" + name + ":In\"";
            outputs += " \"" + name + ":Out\"";
        }
        EXPECT_TRUE(contains(text, inputs + " ]\n")) << text;
        EXPECT_TRUE(contains(text, outputs + " ]\n")) << text;
        std::size_t convolvers = 0;
        for (std::size_t at = text.find("label = convolver"); at != std::string::npos;
             at = text.find("label = convolver", at + 1))
            ++convolvers;
        EXPECT_EQ(convolvers, c.channels.size()) << text;
        EXPECT_FALSE(file_exists(drop_in()));
    }
}

TEST_F(Roomsink, DefaultDropInFollowsXdgConfigHomeThenHome)
{
    write_wave(dir.file("f.wav"), filter_channels(2));
    const std::string in_home = dir.file("home/.config/") + kDropIn;
    const struct {
        std::string xdg_config_home;
        std::string where;
    } cases[] = {
        {dir.file("xdg"), dir.file("xdg/") + kDropIn},
        // Unset, empty or relative: ~/.config.
        {"", in_home},
        {"relative/folder", in_home},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir.file("home"));
        const RunResult r = run({"f.wav"}, {"XDG_CONFIG_HOME=" + c.xdg_config_home});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(text_of(c.where).rfind(kHeader, 0), 0u) << c.where;
        EXPECT_FALSE(file_exists(dir.file("relative")));
    }
}

// A 9-channel WAVE file: the sound library takes at most 8.
void write_nine_channels(const std::string& path)
{
    std::vector<std::uint8_t> bytes(WAVE_HEADER_BYTES + 9 * 4 * 16, 0);
    wave_header(bytes.data(), 9, 48000, 9 * 4 * 16, 3);
    write_file_bytes(path, bytes);
}

TEST_F(Roomsink, RefusedFiltersAndGainsWriteNothing)
{
    write_wave(dir.file("good.wav"), filter_channels(2));
    write_text(dir.file("garbage.wav"), "this is no WAVE file at all, only text\n");
    write_wave(dir.file("nan.wav"), filter_channels(2));
    patch_float_sample(dir.file("nan.wav"), 5, std::nanf(""));
    write_wave(dir.file("inf.wav"), filter_channels(1));
    patch_float_sample(dir.file("inf.wav"), 0, INFINITY);
    write_wave(dir.file("empty.wav"), Channels{{}, {}});
    write_nine_channels(dir.file("nine.wav"));
    // Finite as doubles, but PipeWire reads the filter as floats: infinities.
    Channels huge = filter_channels(2);
    huge[1][3] = 1e300;
    write_double_wave(dir.file("huge.wav"), huge);
    // A FIFO that no one writes: reading it would wait for ever.
    ASSERT_EQ(mkfifo(dir.file("fifo.wav").c_str(), 0600), 0);
    const std::string roomsink = program_path("roomsink");
    // A path longer than 255 bytes, made of names of ordinary length.
    std::string long_name = "deep";
    while (long_name.size() < 260)
        long_name += "/" + std::string(30, 'x');
    std::filesystem::create_directories(dir.file(long_name));
    long_name += "/f.wav";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;  // the start of standard error; "%s" is the program
    } cases[] = {
        {{"missing.wav"}, 1, "%s: cannot read missing.wav: No such file or directory\n"},
        {{"garbage.wav"}, 255, "SOUND LIB: "},
        {{"nine.wav"}, 255, "SOUND LIB: "},
        {{"nan.wav"}, 1, "%s: the filter file nan.wav holds samples that are not finite numbers.\n"},
        {{"inf.wav"}, 1, "%s: the filter file inf.wav holds samples that are not finite numbers.\n"},
        {{"empty.wav"}, 1, "%s: the filter file empty.wav holds no samples.\n"},
        {{"huge.wav"}, 1, "%s: the filter file huge.wav holds samples that are not finite numbers.\n"},
        {{"fifo.wav"}, 1, "%s: the filter fifo.wav is not a regular file.\n"},
        {{"--g", "0x10", "good.wav"}, 2, "%s: gain_dB must be a number of dB from -120 to 40, not \"0x10\"\n"},
        {{"--g", "inf", "good.wav"}, 2, "%s: gain_dB must be a number of dB from -120 to 40, not \"inf\"\n"},
        {{"--g", "x", "good.wav"}, 2, "%s: gain_dB must be a number of dB from -120 to 40, not \"x\"\n"},
        {{"--g", "41", "good.wav"}, 2, "%s: gain_dB must be a number of dB from -120 to 40, not \"41\"\n"},
        {{"--g", "-120.5", "good.wav"}, 2, "%s: gain_dB must be a number of dB from -120 to 40, not \"-120.5\"\n"},
        {{"--g", "nan", "good.wav"}, 2, "%s: gain_dB must be a number of dB from -120 to 40, not \"nan\"\n"},
        {{"--g", "3dB", "good.wav"}, 2, "%s: gain_dB must be a number of dB from -120 to 40, not \"3dB\"\n"},
        {{"good.wav", "--g"}, 2, "%s: Parameter error!!\n"},
        {{"--r", "--g", "3"}, 2, "Option errors in \"--g\"\n"},
        {{"good.wav", "a.conf", "b.conf"}, 2, "%s: Parameter error!!\n"},
    };
    for (const auto& c : cases) {
        const RunResult r = run(c.args);
        std::string want = c.err;
        if (want.rfind("%s", 0) == 0)
            want.replace(0, 2, roomsink);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
        EXPECT_EQ(r.err.rfind(want, 0), 0u) << c.args[0] << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_FALSE(file_exists(dir.file("config"))) << c.args[0];
    }
    // PipeWire reads no longer file name than this; nor control characters
    // (DEL among them), nor text that is not UTF-8 (a Latin-1 "e acute", a
    // stray continuation byte, an overlong "/").
    for (const std::string& name : {long_name, std::string("line\nbreak.wav"), std::string("tab\tname.wav"),
                                    std::string("del\x7f.wav"), std::string("caf\xe9.wav"),
                                    std::string("stray\x80.wav"), std::string("overlong\xc0\xaf.wav")}) {
        write_wave(dir.file(name), filter_channels(1));
        const RunResult r = run({name});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "PipeWire")) << r.err;
        // The message shows the path's bytes, sends none of them to the terminal.
        EXPECT_TRUE(std::all_of(r.err.begin(), r.err.end() - 1, [](char c) {
            return static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) < 127;
        })) << r.err;
        EXPECT_FALSE(file_exists(dir.file("config")));
    }
    // A gain in range, as a decimal number, written as its factor.
    const RunResult gain = run({"good.wav", "--g", "+2.5", dir.file("g.conf")});
    ASSERT_EQ(gain.status, 0) << gain.err;
    EXPECT_TRUE(contains(text_of(dir.file("g.conf")), " gain = 1.33352143 }")) << text_of(dir.file("g.conf"));
}

TEST_F(Roomsink, ForeignFilesAreLeftAlone)
{
    write_wave(dir.file("f.wav"), filter_channels(2));
    const std::string foreign = dir.file("foreign.conf");
    const std::vector<std::string> texts = {
        "context.modules = [ ]\n",
        // The mark must be the whole first line.
        std::string(kHeader).substr(0, std::string(kHeader).size() - 1) + " (edited)\n",
        std::string(kHeader).substr(0, 20),
        "",
    };
    const std::string roomsink = program_path("roomsink");
    for (const std::string& text : texts) {
        write_text(foreign, text);
        const RunResult r = run({"f.wav", foreign});
        EXPECT_EQ(r.status, 1) << text;
        EXPECT_EQ(r.err, roomsink + ": " + foreign + " was not written by roomsink; it is left as it is and nothing was written.\n");
        EXPECT_EQ(text_of(foreign), text);
        const RunResult remove = run({"--r", foreign});
        EXPECT_EQ(remove.status, 1) << text;
        EXPECT_EQ(remove.err, roomsink + ": " + foreign + " was not written by roomsink; it is left as it is.\n");
        EXPECT_EQ(text_of(foreign), text);
    }
    // Nor is a folder replaced.
    std::filesystem::create_directories(dir.file("folder.conf"));
    const RunResult r = run({"f.wav", dir.file("folder.conf")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("folder.conf")));
    EXPECT_TRUE(other_files(dir.path(), {dir.file("f.wav"), foreign, dir.file("folder.conf")}).empty());
}

TEST_F(Roomsink, RemoveTakesOnlyItsOwnDropIn)
{
    write_wave(dir.file("f.wav"), filter_channels(2));
    ASSERT_EQ(run({"f.wav"}).status, 0);
    ASSERT_TRUE(file_exists(drop_in()));
    const std::string roomsink = program_path("roomsink");
    const RunResult r = run({"--r"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(file_exists(drop_in()));
    EXPECT_TRUE(contains(r.out, "Removed " + drop_in() + "\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "systemctl --user restart pipewire")) << r.out;
    // Nothing left to remove is no failure: the sink is gone either way.
    const RunResult twice = run({"--r"});
    EXPECT_EQ(twice.status, 0);
    EXPECT_EQ(twice.err, roomsink + ": there is no drop-in " + drop_in() + "; nothing was removed.\n");
    // A drop-in given by name.
    ASSERT_EQ(run({"f.wav", dir.file("other.conf")}).status, 0);
    EXPECT_EQ(run({"--r", dir.file("other.conf")}).status, 0);
    EXPECT_FALSE(file_exists(dir.file("other.conf")));
}

// The drop-in names the filter as PipeWire reads it: one quoted token of at
// most 255 bytes, '"' and '\' escaped, counted with their escapes.
TEST_F(Roomsink, FilterPathsAreWrittenAsPipeWireReadsThem)
{
    const std::string folder = std::filesystem::canonical(dir.path()).string() + "/";
    // A name that makes the absolute path `length` bytes long, with `quotes`
    // '"' in it.
    auto name_of = [&](std::size_t length, int quotes) {
        std::string name = std::string(static_cast<std::size_t>(quotes), '"') + "f.wav";
        return std::string(length - folder.size() - name.size(), 'n') + name;
    };
    const struct {
        std::string name;
        bool written;
        std::string token;  // as the drop-in holds it, when written
    } cases[] = {
        // 253 bytes and its quotes are the longest token; 254 and 255 do not fit.
        {name_of(253, 0), true, "\"" + folder + name_of(253, 0) + "\""},
        {name_of(254, 0), false, ""},
        {name_of(255, 0), false, ""},
        // Each '"' takes one byte more.
        {name_of(251, 2), true, "\"" + folder + std::string(251 - folder.size() - 7, 'n') + "\\\"\\\"f.wav\""},
        {name_of(252, 2), false, ""},
        {"a\"b\\c.wav", true, "\"" + folder + "a\\\"b\\\\c.wav\""},
        // UTF-8 passes as it is.
        {"caf\xc3\xa9 \xe2\x82\xac.wav", true, "\"" + folder + "caf\xc3\xa9 \xe2\x82\xac.wav\""},
    };
    const std::string roomsink = program_path("roomsink");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " (" + std::to_string(folder.size() + c.name.size()) + " bytes)");
        std::filesystem::remove_all(dir.file("config"));
        write_wave(dir.file(c.name), filter_channels(2));
        const RunResult r = run({c.name});
        if (!c.written) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err.rfind(roomsink + ": the filter's path " + folder + c.name + " is too long for PipeWire: ", 0),
                      0u) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(file_exists(dir.file("config")));
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string text = text_of(drop_in());
        EXPECT_TRUE(contains(text, "config = { filename = " + c.token + " channel = 0 gain = 1 }")) << text;
    }
}

// The drop-in names the file that was checked: every link and ".." resolved
// as the system resolves them, never by the path's text alone.
TEST_F(Roomsink, TheDropInNamesTheFileThatWasChecked)
{
    const std::string folder = std::filesystem::canonical(dir.path()).string() + "/";
    std::filesystem::create_directories(dir.file("real/sub"));
    // "link/.." is "real", not the working folder, as "link/../f.wav" reads.
    std::filesystem::create_directory_symlink(dir.file("real/sub"), dir.file("link"));
    Channels bad = filter_channels(2);
    bad[0][7] = std::nan("");
    const struct {
        std::string given;
        bool real_is_good;  // real/f.wav good and ./f.wav bad, or the other way round
        std::string named;  // what the drop-in names; empty: refused
    } cases[] = {
        {"link/../f.wav", true, folder + "real/f.wav"},
        {"link/../f.wav", false, ""},
        {"real/sub/../../f.wav", false, folder + "f.wav"},
        // A link to the filter is written as the file it names.
        {"f_link.wav", true, folder + "real/f.wav"},
    };
    std::filesystem::create_symlink(dir.file("real/f.wav"), dir.file("f_link.wav"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        std::filesystem::remove_all(dir.file("config"));
        write_double_wave(dir.file("real/f.wav"), c.real_is_good ? filter_channels(2) : bad);
        write_double_wave(dir.file("f.wav"), c.real_is_good ? bad : filter_channels(2));
        const RunResult r = run({c.given});
        if (c.named.empty()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(contains(r.err, "holds samples that are not finite numbers")) << r.err;
            EXPECT_FALSE(file_exists(dir.file("config")));
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string text = text_of(drop_in());
        EXPECT_TRUE(contains(text, "filename = \"" + c.named + "\" channel = 0")) << text;
        EXPECT_FALSE(contains(text, "..")) << text;
    }
}

TEST_F(Roomsink, RemoveTakesOneDropInAtMost)
{
    write_wave(dir.file("f.wav"), filter_channels(2));
    ASSERT_EQ(run({"f.wav", dir.file("a.conf")}).status, 0);
    const std::string before = text_of(dir.file("a.conf"));
    const RunResult r = run({"--r", dir.file("a.conf"), dir.file("b.conf")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind(program_path("roomsink") + ": Parameter error!!\n", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(text_of(dir.file("a.conf")), before);
}

}  // namespace
