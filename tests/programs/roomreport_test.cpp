// SPDX-License-Identifier: GPL-3.0-or-later
// roomreport as users run it: the report of real WAVE files, its size for
// the largest input it is made for, and the refusals of bad input, which
// leave no report (and no temporary file) behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "process.h"
#include "program_checks.h"
#include "wave_files.h"

namespace {

// A room: the direct sound at 5 ms, then noise decaying by 60 dB in rt60
// seconds, down to a floor 80 dB below the peak.
std::vector<double> room(int rate, double seconds, double rt60, unsigned seed)
{
    const int n = static_cast<int>(seconds * rate);
    std::vector<double> x(static_cast<std::size_t>(n));
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    const int direct = rate / 200;
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(i - direct) / rate;
        const double decay = i < direct ? 0.0 : 0.2 * std::pow(10.0, -3.0 * t / rt60);
        x[static_cast<std::size_t>(i)] = decay * noise(random) + 1e-4 * noise(random);
    }
    x[static_cast<std::size_t>(direct)] = 0.9;
    return x;
}

// A short correction filter: a pulse with a little ringing.
std::vector<double> filter_kernel(int taps, unsigned seed)
{
    std::vector<double> h(static_cast<std::size_t>(taps));
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (int i = 0; i < taps; ++i)
        h[static_cast<std::size_t>(i)] = 0.05 * noise(random) * std::exp(-8.0 * i / taps);
    h[0] = 0.5;
    return h;
}

std::string read_text(const std::string& path)
{
    const std::vector<std::uint8_t> bytes = read_file_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

std::size_t count_of(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// Whether `word` stands in text on its own, in any case, as a number
// printed as "nan" or "inf" would ("dominant-baseline" is one word).
bool holds_word(const std::string& text, const std::string& word)
{
    const auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
    for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
        bool same = true;
        for (std::size_t k = 0; k < word.size() && same; ++k)
            same = std::tolower(static_cast<unsigned char>(text[at + k])) == word[k];
        if (same && (at == 0 || !letter(text[at - 1])) &&
            (at + word.size() == text.size() || !letter(text[at + word.size()])))
            return true;
    }
    return false;
}

void write_text(const std::string& path, const std::string& text)
{
    write_file_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::set<std::string> files_in(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

class RoomReport : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_wave(dir.file("impulse.wav"), {room(48000, 0.5, 0.4, 1), room(48000, 0.5, 0.25, 2)});
        write_wave(dir.file("filter1.wav"), {filter_kernel(1024, 3)});
        write_wave(dir.file("filter2.wav"), {filter_kernel(1024, 3), filter_kernel(1024, 4)});
    }
    std::string report() const { return dir.file("report.html"); }
    TempDir dir;
};

// Nine plots per channel (impulse, energy-time, magnitude, phase, group
// delay, step response, spectral decay, Schroeder curves, reverberation
// times), and above the channels every measured response, with a filter
// every corrected one and the filters themselves.
TEST_F(RoomReport, WritesOnePagePerResponseWithNinePlotsPerChannel)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{dir.file("impulse.wav"), report()},
          {dir.file("impulse.wav"), report(), dir.file("filter1.wav")},
          {"--m", dir.file("impulse.wav"), report(), dir.file("filter2.wav")}}) {
        std::filesystem::remove(report());
        const RunResult r = run_built("roomreport", args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string page = read_text(report());
        EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
        const bool filtered = args.size() == 3 || args.size() == 4;
        EXPECT_EQ(count_of(page, "<svg"), filtered ? 21u : 19u);
        EXPECT_EQ(count_of(page, "<table class=\"parameters\">"), 2u);
        for (const char* heading : {"<h2>Measurement</h2>", "<h2>Magnitude</h2>", "<figcaption>Phase and group delay</figcaption>",
                                    "<figcaption>Step response</figcaption>", "<figcaption>Spectral decay</figcaption>",
                                    "<h2>Channel L</h2>", "<h2>Channel R</h2>"})
            EXPECT_NE(page.find(heading), std::string::npos) << heading;
        EXPECT_EQ(page.find("<h2>Correction filter</h2>") != std::string::npos, filtered);
        EXPECT_EQ(page.find("<h2>Distortion</h2>"), std::string::npos);
        EXPECT_NE(page.find("The impulse file carries no details of its measurement."), std::string::npos);
        EXPECT_EQ(count_of(page, "<script"), 0u);
        EXPECT_EQ(count_of(page, "http"), 0u);
        EXPECT_EQ(count_of(page, "<title>corrected (predicted), 1/3 octave</title>") > 0, filtered);
        EXPECT_EQ(files_in(dir.path()).count("report.html"), 1u);
        EXPECT_EQ(files_in(dir.path()).size(), 4u) << "a temporary file was left";
        if (args[0] == "--m") {
            EXPECT_NE(r.err.find(": wrote " + report() + " ("), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
}

// Eight channels of two seconds at 48 kHz, each with its own filter: the
// largest report it is made for stays within 2 MB, its channels named in
// ALSA's order.
TEST_F(RoomReport, EightLongChannelsStayWithinTwoMegabytes)
{
    Channels impulse, filter;
    for (unsigned c = 0; c < 8; ++c) {
        impulse.push_back(room(48000, 2.0, 0.3 + 0.1 * c, 10 + c));
        filter.push_back(filter_kernel(8192, 20 + c));
    }
    write_wave(dir.file("eight.wav"), impulse);
    write_wave(dir.file("filter8.wav"), filter);
    const RunResult r = run_built("roomreport", {dir.file("eight.wav"), report(), dir.file("filter8.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string page = read_text(report());
    EXPECT_LE(page.size(), 2000000u);
    EXPECT_EQ(count_of(page, "<svg"), 8u * 9u + 3u);
    EXPECT_EQ(count_of(page, "<section class=\"channel\""), 8u);
    for (const char* name : {"FL", "FR", "RL", "RR", "FC", "LFE", "SL", "SR"})
        EXPECT_NE(page.find(std::string("<h2>Channel ") + name + "</h2>"), std::string::npos) << name;
}

// A silent channel has no onset, no decay and no parameters, but its
// section is there, with every plot.
TEST_F(RoomReport, ShowsASilentChannelAsSilent)
{
    write_wave(dir.file("half.wav"), {room(48000, 0.5, 0.4, 1), std::vector<double>(24000, 0.0)});
    const RunResult r = run_built("roomreport", {dir.file("half.wav"), report()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string page = read_text(report());
    EXPECT_EQ(count_of(page, "<svg"), 19u);
    EXPECT_NE(page.find("<td>none (silent)</td>"), std::string::npos);
    EXPECT_NE(page.find("<tr><td>63</td><td>-</td><td>-</td><td>-</td><td>-</td><td>-</td><td>-</td></tr>"),
              std::string::npos);
    EXPECT_FALSE(holds_word(page, "nan"));
    EXPECT_FALSE(holds_word(page, "inf"));
}

// Names are written as text, never as markup.
TEST_F(RoomReport, EscapesTheFileNames)
{
    const std::string odd = dir.file("a<b>&\"c'.wav");
    std::filesystem::copy_file(dir.file("impulse.wav"), odd);
    const RunResult r = run_built("roomreport", {odd, report()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string page = read_text(report());
    EXPECT_NE(page.find("a&lt;b&gt;&amp;&quot;c&#39;.wav"), std::string::npos);
    EXPECT_EQ(page.find("a<b>"), std::string::npos);

    // A control character and bytes that are not UTF-8 become U+FFFD; a
    // well-formed character stays as it is.
    const std::string bytes = dir.file("r\x01\xff\xc3(\xc3\xa9.wav");
    std::filesystem::copy_file(dir.file("impulse.wav"), bytes);
    ASSERT_EQ(run_built("roomreport", {bytes, report()}).status, 0);
    const std::string page2 = read_text(report());
    EXPECT_NE(page2.find("r\uFFFD\uFFFD\uFFFD(\u00e9.wav"), std::string::npos);
    EXPECT_EQ(page2.find('\x01'), std::string::npos);
    EXPECT_EQ(page2.find('\xff'), std::string::npos);
}

// --e: irmeter's table as it prints it, H2 and H3 of both channels.
TEST_F(RoomReport, PlotsTheDistortionTable)
{
    write_text(dir.file("distortion.txt"),
               "# channel 0\n# freq_Hz H2_dB H3_dB H4_dB H5_dB THD_pct\n100 -40.2 -50.0 - - 1.05\n"
               "1000 -45.5 -60.1 - - 0.53\n# channel 1\n# freq_Hz H2_dB H3_dB H4_dB H5_dB THD_pct\n"
               "100 -38.0 - - - 1.26\n200 -42.0 -55.5 - - 0.80\n");
    const RunResult r = run_built("roomreport", {"--e", dir.file("distortion.txt"), dir.file("impulse.wav"), report()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string page = read_text(report());
    EXPECT_NE(page.find("<h2>Distortion</h2>"), std::string::npos);
    EXPECT_EQ(count_of(page, "<svg"), 20u);
    for (const char* curve : {"<title>L H2</title>", "<title>L H3</title>", "<title>R H2</title>"})
        EXPECT_NE(page.find(curve), std::string::npos) << curve;
}

// The correction's details (eqcalc --c, then --ca) are shown, and the
// summary gives each channel's stated attenuation beside the raise of its
// corrected curves; the impulse has no details and says so.
TEST_F(RoomReport, ShowsTheCorrectionsDetails)
{
    for (const char* option : {"--c", "--ca"}) {
        ASSERT_EQ(run_built("eqcalc", {option, "--m", dir.file("impulse.wav"), dir.file("correction.wav")}).status, 0);
        const RunResult r = run_built("roomreport", {dir.file("impulse.wav"), report(), dir.file("correction.wav")});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string page = read_text(report());
        EXPECT_NE(page.find("The impulse file carries no details of its measurement."), std::string::npos);
        EXPECT_EQ(page.find("The filter file carries no details"), std::string::npos);
        EXPECT_NE(page.find(std::string(option) == "--c" ? "eqcalc --c (room correction)"
                                                        : "eqcalc --ca (room correction, loudspeakers aligned"),
                  std::string::npos)
            << option;
        EXPECT_EQ(count_of(page, "; the filter's stated attenuation is "), 2u) << option;
        EXPECT_NE(page.find("<th scope=\"col\">Filter gain</th>"), std::string::npos);
    }
}

// A response that someone else's program tagged with a LIST chunk (before
// the data and after it) reads as the plain one, without details.
TEST_F(RoomReport, ReadsFilesWithForeignListChunks)
{
    const std::vector<std::uint8_t> plain = read_file_bytes(dir.file("impulse.wav"));
    std::vector<std::uint8_t> list = {'L', 'I', 'S', 'T', 26, 0, 0, 0, 'I', 'N', 'F', 'O', 'I', 'C', 'M', 'T', 14, 0, 0, 0};
    for (char c : std::string("program=sox\n"))
        list.push_back(static_cast<std::uint8_t>(c));
    list.push_back(0);
    list.push_back(0);
    std::vector<std::uint8_t> tagged;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        if (i == 36)  // between "fmt " and "data"
            for (std::uint8_t b : list)
                tagged.push_back(b);
        tagged.push_back(plain[i]);
    }
    for (std::uint8_t b : list)
        tagged.push_back(b);
    write_file_bytes(dir.file("tagged.wav"), tagged);
    ASSERT_EQ(run_built("roomreport", {dir.file("impulse.wav"), dir.file("plain.html")}).status, 0);
    const RunResult r = run_built("roomreport", {dir.file("tagged.wav"), report()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string page = read_text(report());
    EXPECT_NE(page.find("The impulse file carries no details of its measurement."), std::string::npos);
    for (std::size_t at; (at = page.find("tagged.wav")) != std::string::npos;)
        page.replace(at, 10, "impulse.wav");
    EXPECT_TRUE(page == read_text(dir.file("plain.html")));
}

struct Refusal {
    const char* name;
    std::vector<std::string> args;  // "DIR/" stands for the test's folder
    int status;
    std::string message;  // the first line on standard error; "%s" is the program
};

// Each refusal prints its message, fails, and leaves neither a report nor a
// temporary file; a report that was there before stays as it was.
TEST_F(RoomReport, RefusesBadInputAndLeavesNoReport)
{
    write_wave(dir.file("nan.wav"), {room(48000, 0.5, 0.4, 1)});
    patch_float_sample(dir.file("nan.wav"), 100, std::numeric_limits<float>::quiet_NaN());
    write_wave(dir.file("inf_filter.wav"), {filter_kernel(256, 3)});
    patch_float_sample(dir.file("inf_filter.wav"), 7, std::numeric_limits<float>::infinity());
    write_wave(dir.file("empty.wav"), Channels{std::vector<double>{}});
    write_wave(dir.file("short.wav"), {room(48000, 0.04, 0.4, 1)});
    write_wave(dir.file("filter44.wav"), {filter_kernel(256, 3)}, 44100);
    write_wave(dir.file("filter3.wav"), {filter_kernel(256, 3), filter_kernel(256, 4), filter_kernel(256, 5)});
    write_file_bytes(dir.file("text.wav"), {'n', 'o', 't', ' ', 'a', ' ', 'w', 'a', 'v', 'e'});
    write_text(dir.file("d3.txt"), "# channel 3\n100 -40.0 -50.0 - - 1.05\n");

    const std::vector<Refusal> cases = {
        {"missing response", {"DIR/none.wav", "DIR/report.html"}, 255, "SOUND LIB: Can not open file ... DIR/none.wav"},
        {"not a WAVE file", {"DIR/text.wav", "DIR/report.html"}, 255, ""},
        {"NaN in the response",
         {"DIR/nan.wav", "DIR/report.html"},
         1,
         "%s: DIR/nan.wav holds samples that are not finite numbers"},
        {"no samples", {"DIR/empty.wav", "DIR/report.html"}, 1, "%s: DIR/empty.wav holds no samples"},
        {"shorter than 50 ms",
         {"DIR/short.wav", "DIR/report.html"},
         1,
         "%s: the response is shorter than 50 ms; the room-acoustic parameters need a longer one ... DIR/short.wav"},
        {"missing filter", {"DIR/impulse.wav", "DIR/report.html", "DIR/none.wav"}, 255, ""},
        {"filter at another rate",
         {"DIR/impulse.wav", "DIR/report.html", "DIR/filter44.wav"},
         1,
         "%s: the filter's rate (44100 Hz) differs from the response's (48000 Hz)"},
        {"filter of three channels for two",
         {"DIR/impulse.wav", "DIR/report.html", "DIR/filter3.wav"},
         1,
         "%s: the filter must have one channel or as many as the response (filter 3, response 2)"},
        {"infinity in the filter",
         {"DIR/impulse.wav", "DIR/report.html", "DIR/inf_filter.wav"},
         1,
         "%s: DIR/inf_filter.wav holds samples that are not finite numbers"},
        {"the filter where the report belongs",
         {"DIR/impulse.wav", "DIR/filter1.wav"},
         1,
         "%s: DIR/filter1.wav is a WAVE file; the report is not written over it"},
        {"the response as its own report",
         {"DIR/impulse.wav", "DIR/impulse.wav"},
         1,
         "%s: DIR/impulse.wav is a WAVE file; the report is not written over it"},
        {"missing distortion table",
         {"--e", "DIR/none.txt", "DIR/impulse.wav", "DIR/report.html"},
         1,
         "%s: can not read the distortion table DIR/none.txt (No such file or directory)"},
        {"not a distortion table",
         {"DIR/impulse.wav", "--e", "DIR/text.wav", "DIR/report.html"},
         1,
         "%s: the distortion table DIR/text.wav is not irmeter --e's: line 1: a row comes before any \"# channel\" "
         "line"},
        {"distortion of a channel the response lacks",
         {"--e", "DIR/d3.txt", "DIR/impulse.wav", "DIR/report.html"},
         1,
         "%s: the distortion table DIR/d3.txt has channel 3; the response has 2 channels"},
        {"report in a missing folder",
         {"DIR/impulse.wav", "DIR/no/report.html"},
         1,
         "%s: can not write the report DIR/no/report.html (No such file or directory)"},
    };
    const std::string program = program_path("roomreport");
    auto expand = [&](std::string s) {
        for (std::size_t at; (at = s.find("DIR/")) != std::string::npos;)
            s.replace(at, 4, dir.path() + "/");
        return with_program(s, program);
    };
    for (const bool existing : {false, true}) {
        for (const Refusal& c : cases) {
            if (existing)
                write_file_bytes(report(), {'o', 'l', 'd'});
            else
                std::filesystem::remove(report());
            const std::set<std::string> before = files_in(dir.path());
            const std::vector<std::uint8_t> impulse = read_file_bytes(dir.file("impulse.wav"));
            const std::vector<std::uint8_t> filter = read_file_bytes(dir.file("filter1.wav"));
            std::vector<std::string> args;
            for (const std::string& a : c.args)
                args.push_back(expand(a));
            const RunResult r = run_built("roomreport", args);
            EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
            const std::vector<std::string> lines = split_lines(r.err);
            ASSERT_FALSE(lines.empty()) << c.name;
            if (!c.message.empty()) {
                EXPECT_EQ(lines[0], expand(c.message)) << c.name;
            }
            EXPECT_EQ(files_in(dir.path()), before) << c.name;
            EXPECT_TRUE(read_file_bytes(dir.file("impulse.wav")) == impulse) << c.name;
            EXPECT_TRUE(read_file_bytes(dir.file("filter1.wav")) == filter) << c.name;
            if (existing) {
                EXPECT_EQ(read_text(report()), "old") << c.name;
            }
        }
    }
}

// A pipe takes the report as it is written; nothing is read from it first,
// which would wait for ever (the README's "roomreport imp.wav /dev/stdout").
TEST_F(RoomReport, WritesIntoAPipeWithoutReadingIt)
{
    const std::string program = program_path("roomreport");
    const RunResult piped = run_program({program, dir.file("impulse.wav"), "/dev/stdout"}, {}, 20.0);
    EXPECT_FALSE(piped.timed_out);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(count_of(piped.out, "</html>"), 1u);
    EXPECT_EQ(piped.out.rfind("<!DOCTYPE html>", 0), 0u) << piped.out.substr(0, 80);

    const std::string fifo = dir.file("report.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reader, as a browser or a shell would be on the other end.
    std::future<std::string> read = std::async(std::launch::async, [&] {
        std::ifstream in(fifo, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    });
    const RunResult r = run_program({program, dir.file("impulse.wav"), fifo}, {}, 20.0);
    if (r.timed_out) {
        // The reader still waits for a writer: give it one, so that it ends.
        std::ofstream(fifo, std::ios::binary).put('\n');
    }
    const std::string page = read.get();
    EXPECT_FALSE(r.timed_out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(page, "</html>"), 1u);
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"impulse.wav", "filter1.wav", "filter2.wav", "report.fifo"}));
}

}  // namespace
