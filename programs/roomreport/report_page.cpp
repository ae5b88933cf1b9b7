// SPDX-License-Identifier: GPL-3.0-or-later
#include "report_page.h"

#include <cmath>
#include <cstdio>

#include "acoustics/room_parameters_text.h"

namespace {

// Light only: the plots' colours were chosen against white. On a phone the
// plots shrink to its width, and their text grows to stay legible.
constexpr const char* kStyle = R"(:root{color-scheme:light}
*{box-sizing:border-box}
body{margin:0 auto;max-width:84rem;padding:1rem 1.2rem 2rem;background:#fff;color:#1b1b1b;
font:16px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif}
h1{font-size:1.7rem;margin:.3rem 0 .5rem}
h2{font-size:1.35rem;margin:1.8rem 0 .7rem;padding-top:.7rem;border-top:2px solid #d4d4d4}
h3{font-size:1rem;margin:0 0 .3rem}
p{margin:.3rem 0}
code{font-family:ui-monospace,"SFMono-Regular",Menlo,Consolas,monospace;font-size:.92em;overflow-wrap:anywhere}
nav a{margin-right:1rem}
a{color:#0b5394}
.plots{display:grid;grid-template-columns:repeat(auto-fill,minmax(min(100%,32rem),1fr));gap:1.2rem 1.8rem;margin-top:1rem}
figure{margin:0;min-width:0}
figcaption{font-weight:600;margin-bottom:.3rem}
svg.plot{display:block;width:100%;height:auto}
svg text{font-family:system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;font-size:14px;fill:#222}
svg .axis-label{font-size:15px}
svg .note{font-size:18px;fill:#666}
svg .grid line{stroke:#cdcdcd;stroke-width:1}
svg .minor line{stroke:#ececec;stroke-width:1}
svg .frame{fill:none;stroke:#555;stroke-width:1}
table{border-collapse:collapse;font-variant-numeric:tabular-nums}
.parameters-block{min-width:0}
.summary th{text-align:left;font-weight:600;padding:.15rem 1.2rem .15rem 0}
.summary td{padding:.15rem 0}
.table-wrap{overflow-x:auto;max-width:100%}
.parameters caption{caption-side:bottom;text-align:left;color:#555;font-size:.9rem;padding-top:.4rem}
.parameters th,.parameters td{padding:.3rem .5rem;text-align:right;border-bottom:1px solid #dcdcdc;white-space:nowrap}
.parameters thead th{border-bottom:2px solid #888}
.parameters th:first-child,.parameters td:first-child{text-align:left}
.parameters tbody tr:last-child td{font-weight:600}
.details th,.details td{padding:.3rem .6rem;text-align:left;border-bottom:1px solid #dcdcdc;white-space:nowrap}
.details thead th{border-bottom:2px solid #888}
.measurement{margin-bottom:.8rem}
figure.group .pair{display:grid;grid-template-columns:1fr;gap:.6rem}
footer{margin-top:2rem;color:#555;font-size:.9rem}
@media print{figure,.parameters-block{break-inside:avoid}nav{display:none}}
@media (max-width:40rem){body{padding:.6rem}svg text,svg .axis-label{font-size:19px}
.parameters th,.parameters td{padding:.25rem .45rem;font-size:.9rem}}
)";

// The pattern must hold exactly one conversion, and that for a double. snprintf cuts the result to
// the buffer, 63 characters and the terminator, so a long pattern loses its end rather than
// overrunning.
std::string format(const char* pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// Picks the noun by the count, so 1 gives "1 channel" while 0 and 2 give "0 channels" and "2
// channels".
std::string plural(int count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Divides by the rate, which must not be zero; main refuses a rate of zero or less before it fills
// the record. The cast to double keeps the fraction of a second: 72000 samples at 48000 Hz give
// 1.500 s, where integer division would give 1. File names come from the command line and are
// escaped, since they may hold characters that HTML reads as markup.
std::string sources_text(const report_sources& s)
{
    std::string text = "<p>Impulse response <code>" + html_escape(s.impulse) + "</code>: " +
                       plural(s.nchannel, "channel", "channels") + " at " + std::to_string(s.rate) + " Hz, " +
                       plural(s.nsample, "sample", "samples") + " (" +
                       format("%.3f", static_cast<double>(s.nsample) / s.rate) + " s).</p>\n";
    // An empty filter name is the sign that no filter was given; the channel and tap counts are
    // then not looked at. With a filter, main has already made sure that it has one channel or as
    // many as the response, so the two wordings below cover both cases.
    if (!s.filter.empty())
        text += "<p>Correction filter <code>" + html_escape(s.filter) + "</code>: " +
                plural(s.filter_channels, "channel", "channels") + ", " + plural(s.filter_taps, "tap", "taps") +
                (s.filter_channels == 1 ? ", for every channel" : ", one for each channel") +
                ". The magnitude plots add the response it would give, raised so that its reference band (200 Hz to "
                "2 kHz) lines up with the measured one.</p>\n";
    return text;
}

// Returns one channel's key figures as a table of two columns. The rate and length are the file's
// and repeat in each channel's table; onset, peak and raise are the channel's own.
std::string summary_table(const report_sources& s, const channel_section& c)
{
    // Milliseconds per sample: at 48000 Hz an onset at sample 480 reads 10.000 ms.
    const double ms = 1000.0 / s.rate;
    // Tests for a negative index, not for zero, because an onset at sample 0 is valid and means
    // that the sound starts with the file.
    std::string onset = c.onset < 0 ? std::string("none (silent)")
                                    : format("%.3f ms", c.onset * ms) + " (sample " + std::to_string(c.onset) + ")";
    // A peak of 0 has no logarithm and is named in words instead. A peak of 1.0 reads 0.00 dBFS,
    // and 0.5 reads about 6.02 dB below it.
    std::string peak = c.peak > 0.0 ? format("%.2f dBFS", 20.0 * std::log10(c.peak)) : std::string("silent");
    // Swaps printf's hyphen for the typographic minus sign. Both branches above give text that is
    // not empty, so reading its first character is valid, and "silent" passes through unchanged.
    if (peak[0] == '-')
        peak = "\u2212" + peak.substr(1);
    // The raise text goes in without escaping, so whoever fills it must supply valid HTML; main
    // builds it from fixed words and numbers. Its row is left out when the text is empty.
    return "<table class=\"summary\"><tbody>\n"
           "<tr><th scope=\"row\">Sampling rate</th><td>" + std::to_string(s.rate) + " Hz</td></tr>\n"
           "<tr><th scope=\"row\">Length</th><td>" + format("%.3f s", static_cast<double>(s.nsample) / s.rate) + " (" +
           plural(s.nsample, "sample", "samples") + ")</td></tr>\n"
           "<tr><th scope=\"row\">Onset</th><td>" + onset + "</td></tr>\n"
           "<tr><th scope=\"row\">Peak level</th><td>" + peak + "</td></tr>\n" +
           (c.raise.empty() ? std::string() : "<tr><th scope=\"row\">Corrected curves</th><td>" + c.raise + "</td></tr>\n") +
           "</tbody></table>\n";
}

// Headings and cells come from two separate functions and are matched by position alone, so both
// must keep the same number and order of columns.
std::string parameters_table(const channel_section& c)
{
    std::string t = "<div class=\"table-wrap\"><table class=\"parameters\">\n<caption>By octave band, then the whole "
                    "response (all): times in seconds, C50 and C80 in dB, D50 in percent; - where a value could not "
                    "be measured. The same figures as <code>decaycurve --r</code>.</caption>\n<thead><tr>";
    for (const char* heading : room_parameters_headings())
        t += std::string("<th scope=\"col\">") + heading + "</th>";
    t += "</tr></thead>\n<tbody>\n";
    // The order of the rows matters: the style sheet sets the last row in bold, and the caption
    // says that the whole response comes last.
    for (const room_parameters_row& row : c.rows) {
        t += "<tr>";
        for (const std::string& cell : room_parameters_cells(row))
            t += "<td>" + html_escape(cell) + "</td>";
        t += "</tr>\n";
    }
    t += "</tbody></table></div>\n";
    return t;
}

// Wraps the plots in one figure under an escaped caption. The SVG is put in as svg_plot returns
// it, so the escaping of text inside a plot is not done here.
std::string figure_html(const figure& f)
{
    std::string html = std::string("<figure") + (f.plots.size() > 1 ? " class=\"group\"" : "") + ">\n<figcaption>" +
                       html_escape(f.caption) + "</figcaption>\n";
    for (const plot& p : f.plots)
        html += svg_plot(p);
    return html + "</figure>\n";
}

}  // namespace

// Builds the page in memory from start to end and writes no file; the caller stores the text. The
// navigation and the body run through the same two lists in the same order, so the links follow
// the page.
std::string report_page(const report_sources& sources, const std::vector<page_section>& top,
                        const std::vector<channel_section>& channels)
{
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                       "<title>Room report: " + html_escape(sources.impulse) + "</title>\n<style>\n" + kStyle +
                       "</style>\n</head>\n<body>\n<header>\n<h1>Room report</h1>\n" + sources_text(sources);
    page += "<nav>";
    // The link's target must equal the id that the section gets further down. Ids are not escaped
    // in either place, so they must be plain words fit for an attribute and differ from each other
    // and from the "channel-" ids.
    for (const page_section& s : top)
        page += "<a href=\"#" + s.id + "\">" + html_escape(s.heading) + "</a>";
    // The anchor uses the channel's index and the visible text its name, so the first channel is
    // "channel-0" whatever it is called.
    for (const channel_section& c : channels)
        page += "<a href=\"#channel-" + std::to_string(c.channel) + "\">" + html_escape(c.name) + "</a>";
    page += "</nav>\n</header>\n<main>\n";
    for (const page_section& s : top) {
        page += "<section class=\"overview\" id=\"" + s.id + "\">\n<h2>" + html_escape(s.heading) + "</h2>\n" + s.html;
        // A section of text or tables alone, such as the measurement's, gets no empty grid.
        if (!s.figures.empty()) {
            page += "<div class=\"plots\">\n";
            for (const figure& f : s.figures)
                page += figure_html(f);
            page += "</div>\n";
        }
        page += "</section>\n";
    }
    for (const channel_section& c : channels) {
        // The grid opened here stays open past the figures, so that the parameters block becomes
        // its last cell. The two closing div tags at the end belong to the block and to the grid.
        page += "<section class=\"channel\" id=\"channel-" + std::to_string(c.channel) + "\">\n<h2>Channel " +
                html_escape(c.name) + "</h2>\n" + summary_table(sources, c) + "<div class=\"plots\">\n";
        for (const figure& f : c.figures)
            page += figure_html(f);
        page += "<div class=\"parameters-block\">\n<h3>Room-acoustic parameters</h3>\n" + parameters_table(c) +
                "</div>\n</div>\n</section>\n";
    }
    // The gate times and the 1/24 octave named here repeat constants of response_views.cpp as
    // plain text. Nothing ties them together, so a change there must be made here too.
    page += "</main>\n<footer><p>Written by roomreport of roomtools. Onset: the first sample within 20 dB of the "
            "loudest. Decay curves: Schroeder integrals by octave band, from each band's onset to where its decay "
            "meets the noise. Phase and group delay: the response from 1 ms before its onset to 100 ms after it "
            "(half-Hann flanks over the first 1 ms and the last 50 ms), 1/24 octave; the phase with the onset's "
            "delay taken out, the group delay from the file's start. Spectral decay: the spectrum of 250 ms from "
            "each time after the onset on.</p></footer>\n</body>\n</html>\n";
    return page;
}
