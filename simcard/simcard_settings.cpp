// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated card's settings, from the configuration node "simcard", and
// the checks of the PCM definition that names it.
#include "simcard_card.h"

#include "audio/sound.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace simcard {

namespace {

// Only tests that the file can be opened for reading. The content stays unjudged, so a file that
// passes may still be malformed.
bool readable(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::fclose(f);
    return true;
}

// Takes one integer, a compound of integers or a string of numbers separated by white space, and
// leaves the rates ascending without duplicates: "96000 48000 96000" becomes 48000, 96000. The old
// list is cleared first, so after a failure neither the defaults nor a complete new list is there.
int parse_rates(snd_config_t* node, std::vector<unsigned int>& rates)
{
    rates.clear();
    long value = 0;
    // A string node fails this call even when its text is a number, and goes on to the last
    // branch.
    if (snd_config_get_integer(node, &value) >= 0) {
        rates.push_back(static_cast<unsigned int>(value));
    } else if (snd_config_get_type(node) == SND_CONFIG_TYPE_COMPOUND) {
        snd_config_iterator_t i, next;
        snd_config_for_each(i, next, node)
        {
            if (snd_config_get_integer(snd_config_iterator_entry(i), &value) < 0)
                return -EINVAL;
            rates.push_back(static_cast<unsigned int>(value));
        }
    } else {
        const char* text = nullptr;
        if (snd_config_get_string(node, &text) < 0)
            return -EINVAL;
        std::istringstream words(text);
        long long r = 0;
        while (words >> r)
            rates.push_back(static_cast<unsigned int>(r));
        // The loop stops at the end of the text or at a word that is not a number. In "48000 abc"
        // the second read fails with text still left, so the whole setting is refused instead of
        // being cut to 48000.
        if (!words.eof())
            return -EINVAL;
    }
    // A compound without entries or a blank string gets this far with nothing in the list.
    if (rates.empty())
        return -EINVAL;
    // The values are unsigned by now: a -1 has become 4294967295 and falls to the upper bound.
    for (unsigned int r : rates)
        if (r < 1000 || r > 768000)
            return -EINVAL;
    std::sort(rates.begin(), rates.end());
    // unique() drops only equal neighbours, so the sort has to come first.
    rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
    return 0;
}

int get_path(snd_config_t* node, std::string& path)
{
    const char* text = nullptr;
    if (snd_config_get_string(node, &text) < 0)
        return -EINVAL;
    // Copied, because the text belongs to the configuration node.
    path = text;
    return 0;
}

}  // namespace

// The sound library ends the process on a malformed file; a missing or
// unreadable one is refused here first, so that the open fails instead.
int load_wave(const std::string& path, const char* what, Wave& wave)
{
    // No file is set: wave keeps its empty channel list, which configure_path() takes as no room
    // or no external source.
    if (path.empty())
        return 0;
    if (!readable(path)) {
        SNDERR(msg_unreadable, what, path.c_str());
        return -ENOENT;
    }
    SOUND* s = wave_read(path.c_str());
    wave.samplerate = s->samplerate;
    wave.channels.assign(static_cast<size_t>(s->nchannel), {});
    // Each channel is copied into a vector of its own, so nothing in wave points into the sound
    // when it is deleted below.
    for (int c = 0; c < s->nchannel; ++c)
        wave.channels[static_cast<size_t>(c)].assign(s->buffs[c], s->buffs[c] + s->nsample);
    sound_delete(s);
    return 0;
}

// Reads the top-level node "simcard"; a missing node leaves the defaults.
int read_settings(snd_config_t* root, Settings& settings)
{
    snd_config_t* top = nullptr;
    if (snd_config_search(root, "simcard", &top) < 0)
        return 0;
    if (snd_config_get_type(top) != SND_CONFIG_TYPE_COMPOUND) {
        SNDERR(msg_bad_value, "simcard");
        return -EINVAL;
    }
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, top)
    {
        snd_config_t* node = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(node, &id) < 0)
            continue;
        const std::string key = id;
        // Each branch leaves its result in err, and the check after the chain reports a negative
        // one under the setting's name. Some branches store the value even when it is refused, so
        // settings is fit for use only after a return of 0.
        int err = 0;
        if (key == "rates") {
            err = parse_rates(node, settings.rates);
        } else if (key == "latency") {
            long v = 0;
            err = snd_config_get_integer(node, &v);
            // The upper bound is ten seconds at 768000 Hz, the highest rate parse_rates() takes.
            if (err >= 0 && (v < 0 || v > 10 * 768000))
                err = -EINVAL;
            settings.latency = v;
        } else if (key == "buffer_max") {
            long v = 0;
            err = snd_config_get_integer(node, &v);
            // The lower bound is 2048 / 4 = 512 stereo frames: two periods of 256.
            if (err >= 0 && (v < static_cast<long>(min_buffer_bytes / stereo_frame_bytes) || v > largest_buffer_max))
                err = -EINVAL;
            settings.buffer_max = v;
        } else if (key == "buffer_min") {
            long v = 0;
            err = snd_config_get_integer(node, &v);
            if (err >= 0 && (v < 0 || v > largest_buffer_max))
                err = -EINVAL;
            settings.buffer_min = v;
        } else if (key == "noise") {
            double v = 0;
            err = snd_config_get_ireal(node, &v);
            // Written as a negated range so that NaN, which fails every comparison, is refused
            // too.
            if (err >= 0 && !(v >= 0.0 && v <= 1.0))
                err = -EINVAL;
            settings.noise = v;
        } else if (key == "distortion_a2" || key == "distortion_a3") {
            double v = 0;
            err = snd_config_get_ireal(node, &v);
            if (err >= 0 && !(std::fabs(v) <= largest_distortion))
                err = -EINVAL;
            (key == "distortion_a2" ? settings.distortion_a2 : settings.distortion_a3) = v;
        } else if (key == "capture_ppm" || key == "mic_ppm") {
            double v = 0;
            err = snd_config_get_ireal(node, &v);
            if (err >= 0 && !(std::fabs(v) <= kLargestClockOffsetPpm))
                err = -EINVAL;
            (key == "capture_ppm" ? settings.capture_ppm : settings.mic_ppm) = v;
        } else if (key == "format" || key == "mic_format") {
            const char* text = nullptr;
            err = snd_config_get_string(node, &text);
            // An unknown name leaves the format as it was. The err test comes first because text
            // is set only when the read succeeded.
            if (err >= 0 && !sample_format_named(text, key == "format" ? settings.format : settings.mic_format))
                err = -EINVAL;
        } else if (key == "playback_channels" || key == "capture_channels" || key == "mic_channels" ||
                   key == "mic_input") {
            long v = 0;
            err = snd_config_get_integer(node, &v);
            // Zero is refused here, so a 0 in these fields can only mean that nothing was set.
            // mic_input shares the range because it is a channel number counted from 1.
            if (err >= 0 && (v < 1 || v > largest_channels_set))
                err = -EINVAL;
            const auto n = static_cast<unsigned int>(v);
            if (key == "playback_channels")
                settings.playback_channels = n;
            else if (key == "capture_channels")
                settings.capture_channels = n;
            else if (key == "mic_channels")
                settings.mic_channels = n;
            else
                settings.mic_input = n;
        } else if (key == "noise_seed") {
            long v = 0;
            err = snd_config_get_integer(node, &v);
            settings.noise_seed = static_cast<unsigned long long>(v);
        } else if (key == "room") {
            err = get_path(node, settings.room);
        } else if (key == "external") {
            err = get_path(node, settings.external);
        } else if (key == "external_loop") {
            // The call returns 0 or 1 for the value and a negative number for failure, so err
            // carries both; a 1 passes the check below.
            err = snd_config_get_bool(node);
            settings.external_loop = err > 0;
        } else if (key == "tap") {
            err = get_path(node, settings.tap);
        } else {
            // Refused rather than skipped, so that a misspelt name does not quietly leave a
            // default in force.
            SNDERR(msg_bad_setting, id);
            return -EINVAL;
        }
        if (err < 0) {
            SNDERR(msg_bad_value, id);
            return -EINVAL;
        }
    }
    return 0;
}

// Checks the card and device named by the PCM definition ("hw:0" passes
// card "0", device 0, subdevice -1; "hw:1" card "1").
int check_address(snd_config_t* conf, int& card)
{
    card = room_card;
    // Only noted in the loop and reported after it: the message names the card, and the card field
    // may come after the device field.
    bool no_device = false;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t* node = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(node, &id) < 0)
            continue;
        const std::string key = id;
        if (key == "comment" || key == "type" || key == "hint")
            continue;
        if (key == "card") {
            char* text = nullptr;
            // Gives the text of an integer node as well as of a string, so card 0 and card "0"
            // match alike. The text is allocated for the caller, who must free it.
            if (snd_config_get_ascii(node, &text) < 0)
                return -EINVAL;
            const std::string name = text;
            std::free(text);
            if (name == "0" || name == "simcard") {
                card = room_card;
            } else if (name == "1" || name == "simcard_mic") {
                card = microphone_card;
            } else {
                SNDERR(msg_no_card, name.c_str());
                return -ENODEV;
            }
        } else if (key == "device" || key == "subdevice") {
            long v = 0;
            if (snd_config_get_integer(node, &v) < 0)
                return -EINVAL;
            // A subdevice of -1 leaves the choice open and is accepted; a device must be 0.
            if (v != 0 && !(key == "subdevice" && v == -1))
                no_device = true;
        } else {
            SNDERR(msg_bad_field, id);
            return -EINVAL;
        }
    }
    if (no_device) {
        SNDERR(msg_no_device, card);
        return -ENOENT;
    }
    return 0;
}

}  // namespace simcard
