// SPDX-License-Identifier: GPL-3.0-or-later
#include "equalise/apo_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/decimal.h"

namespace {

// These words must stay the ones filter_line accepts, or written text could not be read back.
const char* kind_word(biquad_kind k)
{
    switch (k) {
    case biquad_kind::low_shelf:
        return "LSC";
    case biquad_kind::high_shelf:
        return "HSC";
    case biquad_kind::peaking:
        break;
    }
    return "PK";
}

// A format may use fewer than three values, since snprintf ignores surplus arguments. Text beyond
// 159 characters is cut.
std::string line_of(const char* fmt, double a, double b = 0.0, double c = 0.0)
{
    char text[160];
    std::snprintf(text, sizeof text, fmt, a, b, c);
    return text;
}

// "-0.0" would read back the same, but reads badly.
double tidy(double v) { return v == 0.0 ? 0.0 : v; }

// A carriage return separates words like a blank, so lines ending in CR LF read the same as those
// ending in LF alone.
std::vector<std::string> words_of(const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    for (const char c : line) {
        if (c == ' ' || c == '\t' || c == '\r') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(word);
    return words;
}

bool number(const std::string& word, double* v)
{
    // The suite's one number syntax: decimal only, as every text input.
    return decimal_number(word, *v);
}

// "Filter 3:" or "Filter:" then ON|OFF kind Fc f Hz Gain g dB Q q.
bool filter_line(const std::vector<std::string>& w, parametric_filter* f, bool* on)
{
    // Index of the ON or OFF word. "Filter 3:" is two words and puts it at 2, "Filter:" puts it at
    // 1. The text before the colon is not looked at, so filters keep the order of their lines
    // whatever their numbers.
    std::size_t at = 1;
    if (w[0] == "Filter" && w.size() > 1 && !w[1].empty() && w[1].back() == ':')
        at = 2;
    else if (w[0] != "Filter:")
        return false;
    // Ten words must follow the head, so 12 or 11 in all. This also keeps every index below within
    // the list.
    if (w.size() != at + 10)
        return false;
    if (w[at] != "ON" && w[at] != "OFF")
        return false;
    *on = w[at] == "ON";
    const std::string& kind = w[at + 1];
    if (kind == "PK")
        f->kind = biquad_kind::peaking;
    else if (kind == "LSC")
        f->kind = biquad_kind::low_shelf;
    else if (kind == "HSC")
        f->kind = biquad_kind::high_shelf;
    else
        return false;
    // Checks the form only; the ranges are left to apo_text_read. On false, f may be partly
    // filled.
    return w[at + 2] == "Fc" && number(w[at + 3], &f->frequency_hz) && w[at + 4] == "Hz" && w[at + 5] == "Gain" &&
           number(w[at + 6], &f->gain_db) && w[at + 7] == "dB" && w[at + 8] == "Q" && number(w[at + 9], &f->q);
}

// Returns false so that a caller can set the reason and leave in one statement.
bool fail_with(std::string* why, int line, const char* what)
{
    *why = "line " + std::to_string(line) + ": " + what;
    return false;
}

}  // namespace

// Values are rounded to the printed digits, so reading the text back gives those: a Q of 0.707 is
// written as 0.71.
std::string apo_text_write(const apo_text& text)
{
    std::string out = line_of("Preamp: %.1f dB\n", tidy(text.preamp_db));
    // A single channel gets no Channel line, so its commands stand for every channel when read.
    const bool several = text.channels.size() > 1;
    for (std::size_t c = 0; c < text.channels.size(); ++c) {
        const apo_channel& ch = text.channels[c];
        if (several)
            out += "Channel: " + std::to_string(c + 1) + "\n";
        if (text.alignment) {
            out += line_of("Delay: %.2f ms\n", tidy(ch.delay_ms));
            out += line_of("Preamp: %.1f dB\n", tidy(ch.gain_db));
        }
        for (std::size_t i = 0; i < ch.filters.size(); ++i) {
            const parametric_filter& f = ch.filters[i];
            out += "Filter " + std::to_string(i + 1) + ": ON " + kind_word(f.kind) +
                   line_of(" Fc %.0f Hz Gain %.1f dB Q %.2f\n", f.frequency_hz, tidy(f.gain_db), f.q);
        }
    }
    return out;
}

// The result is cleared first and filled along the way, so after a failure it may hold part of the
// text and should not be used.
bool apo_text_read(const std::string& text, apo_text* out, std::string* why)
{
    *out = apo_text{};
    if (text.find('\0') != std::string::npos)
        return fail_with(why, 1, "the file holds a NUL byte; it is not text");
    std::istringstream in(text);
    std::string line;
    int number_of_line = 0;
    // Before any Channel line, the commands are for every channel: they
    // are kept as channel 0 and become every channel's at the end.
    std::vector<apo_channel> channels(1);
    // One entry more than the highest channel number, so that the number itself is the index;
    // entry 0 stays unused.
    std::vector<bool> named(kApoMostChannels + 1, false);
    std::size_t current = 0;
    bool seen_channel = false;
    while (std::getline(in, line)) {
        // Blank and comment lines are counted too, so that the number in a message matches the
        // file.
        ++number_of_line;
        if (static_cast<int>(line.size()) > kApoLongestLine)
            return fail_with(why, number_of_line, "the line is too long");
        const std::vector<std::string> w = words_of(line);
        if (w.empty() || w[0][0] == '#')
            continue;
        double v = 0.0;
        parametric_filter f;
        bool on = true;
        // A line with the right keyword but a bad number or unit fails its whole condition, falls
        // through the other branches and ends in the last one as an unknown form.
        if (w[0] == "Preamp:" && w.size() == 3 && w[2] == "dB" && number(w[1], &v)) {
            if (std::fabs(v) > kApoGainLimitDb)
                return fail_with(why, number_of_line, "the preamp is beyond 40 dB either way");
            // Preamp lines add up: -3 and then -1.5 dB give -4.5 dB. Before a Channel line they go
            // to the overall preamp, after one to that channel's own gain.
            if (current == 0)
                out->preamp_db += v;
            else
                channels[current].gain_db += v;
        } else if (w[0] == "Channel:" && w.size() == 2 && number(w[1], &v)) {
            if (v != std::floor(v) || v < 1 || v > kApoMostChannels)
                return fail_with(why, number_of_line, "the channel is not a number from 1 to 8");
            const auto c = static_cast<std::size_t>(v);
            if (named[c])
                return fail_with(why, number_of_line, "the channel is named twice");
            // Only the first Channel line needs this test: current is at least 1 from then on, so
            // no later filter can land in entry 0.
            if (!seen_channel && !channels[0].filters.empty())
                return fail_with(why, number_of_line, "filters for every channel come before a Channel line");
            named[c] = true;
            seen_channel = true;
            // Channels may come in any order. Naming 3 first creates entries 1 and 2 as well, and
            // the check after the loop refuses the text if either is never named.
            if (channels.size() <= c)
                channels.resize(c + 1);
            current = c;
        } else if (w[0] == "Delay:" && w.size() == 3 && w[2] == "ms" && number(w[1], &v)) {
            if (v < 0.0 || v > kApoLongestDelayMs)
                return fail_with(why, number_of_line, "the delay is not from 0 to 1000 ms");
            channels[current].delay_ms += v;
            out->alignment = true;
        } else if (filter_line(w, &f, &on)) {
            // The negated comparisons also refuse a NaN, for which a plain "<= 0" would be false.
            if (!(f.frequency_hz > 0.0) || !(f.q > 0.0) || std::fabs(f.gain_db) > kApoGainLimitDb)
                return fail_with(why, number_of_line,
                                 "the filter's frequency or Q is not above 0, or its gain is beyond 40 dB");
            // A filter that is OFF must still be well formed and in range, but it is not kept and
            // does not count towards the limit.
            if (!on)
                continue;
            // Tested before adding, so the 64th filter is taken and the 65th refused.
            if (static_cast<int>(channels[current].filters.size()) >= kApoMostFilters)
                return fail_with(why, number_of_line, "a channel has more than 64 filters");
            channels[current].filters.push_back(f);
        } else {
            return fail_with(why, number_of_line, "not a Preamp, Channel, Delay or Filter line of this form");
        }
    }
    if (!seen_channel) {
        out->channels = {channels[0]};
        return true;
    }
    // Entries 1 up to the highest number must all have been named. Channels 1 and 3 alone fail at
    // 2, and the message carries the number of the last line read.
    for (std::size_t c = 1; c < channels.size(); ++c)
        if (!named[c])
            return fail_with(why, number_of_line, "the channels are not numbered 1, 2, ... in full");
    // Entry 0 is left out, so channel 1 of the text becomes element 0 of the result.
    out->channels.assign(channels.begin() + 1, channels.end());
    return true;
}
