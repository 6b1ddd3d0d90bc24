// A stereo sample pair of a SoundFont (a left and a right sample of one
// sound, on zones panned hard left and hard right) sounds with each half on
// its own side, balanced, however the bank lays its pan out; a channel pan
// message moves the pair as a whole.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "input/soundfont_file.h"
#include "support/recorder.h"
#include "tools/fixtures/midi_writer.h"
#include "tools/fixtures/soundfont_writer.h"

namespace {

using namespace sf_writer;

constexpr int32_t TPQ = 480;
constexpr uint16_t SAMPLE_LEFT = 4;
constexpr uint16_t SAMPLE_RIGHT = 2;

// A looped sine of `amplitude`, 100 points a period at 44.1 kHz (441 Hz).
std::vector<int16_t> sine(double amplitude) {
    std::vector<int16_t> points(4410);
    for (size_t i = 0; i < points.size(); ++i)
        points[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * static_cast<double>(i) / 100)));
    return points;
}

// How the bank sets the two zones' pan.
enum class PanLayout {
    EACH_ZONE,         // -50 % on the left zone, +50 % on the right one
    GLOBAL_THEN_RIGHT,  // -50 % in the instrument's global zone, +50 % on the right zone
    PRESET_GLOBAL,      // as EACH_ZONE, with a preset global zone that sets pan and attenuation
};

// Program 0: a left sample of `left` amplitude and a right one of `right`,
// linked to each other, on two zones of one instrument.
std::vector<uint8_t> stereo_pair_bank(PanLayout layout, double left, double right) {
    Font font;
    uint16_t l = add_sample(font, "pair L", sine(left), 44100, 69, 0, 4400);
    uint16_t r = add_sample(font, "pair R", sine(right), 44100, 69, 0, 4400);
    font.samples[l].type = SAMPLE_LEFT;
    font.samples[l].link = r;
    font.samples[r].type = SAMPLE_RIGHT;
    font.samples[r].link = l;
    Instrument pair{"pair", {}};
    Zone left_zone;
    left_zone.set(SF_GEN_SAMPLE_MODES, 1).set(SF_GEN_SAMPLE, l);
    Zone right_zone;
    right_zone.set(SF_GEN_SAMPLE_MODES, 1).set(SF_GEN_PAN, 500).set(SF_GEN_SAMPLE, r);
    if (layout == PanLayout::GLOBAL_THEN_RIGHT) {
        Zone global;
        global.set(SF_GEN_PAN, -500).set(SF_GEN_ATTENUATION, 30);
        right_zone.set(SF_GEN_ATTENUATION, 30);
        pair.zones.push_back(global);
    } else {
        left_zone.generators.insert(left_zone.generators.begin(), {SF_GEN_PAN, -500});
    }
    pair.zones.push_back(left_zone);
    pair.zones.push_back(right_zone);
    font.instruments.push_back(pair);
    Preset piano{"Stereo piano", 0, 0, {}};
    if (layout == PanLayout::PRESET_GLOBAL) {
        Zone global;
        global.set(SF_GEN_PAN, 200).set(SF_GEN_ATTENUATION, 20);
        piano.zones.push_back(global);
        Zone zone;
        zone.set(SF_GEN_PAN, 0).set(SF_GEN_INSTRUMENT, 0);
        piano.zones.push_back(zone);
    } else {
        Zone zone;
        zone.set(SF_GEN_INSTRUMENT, 0);
        piano.zones.push_back(zone);
    }
    font.presets.push_back(piano);
    return write_soundfont(font);
}

// One long note on channel 1, after a pan message when `pan` >= 0.
std::vector<uint8_t> one_note(int pan) {
    MidiTrack track;
    track.program(0, 0, 0);
    if (pan >= 0) track.controller(0, 0, 10, pan);
    track.note_on(0, 0, 69, 100).note_off(2 * TPQ, 0, 69).end();
    return build_midi_file(0, TPQ, {track});
}

struct Sides {
    double left;
    double right;
};

// RMS of each channel over the held note.
Sides sides_of(const WavInfo& wav) {
    double sums[2] = {0, 0};
    const size_t frames = std::min<size_t>(wav.data.size() / 4, 44100);
    for (size_t f = 0; f < frames; ++f)
        for (int c = 0; c < 2; ++c) {
            auto v = static_cast<int16_t>(wav.data[4 * f + 2 * c] | wav.data[4 * f + 2 * c + 1] << 8);
            sums[c] += static_cast<double>(v) * v;
        }
    return {std::sqrt(sums[0] / frames), std::sqrt(sums[1] / frames)};
}

double decibels(double a, double b) { return 20 * std::log10(a / b); }

class StereoPairTest : public ::testing::Test {
protected:
    Sides render(const std::vector<uint8_t>& bank, int pan, const std::vector<std::string>& options = {}) {
        dir.write("pair.sf2", bank);
        dir.write("note.mid", one_note(pan));
        std::vector<std::string> args = {"-f", "pair.sf2", "-g", "20", "--reverb=0"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"-o", "note.wav", "note.mid"});
        ProgramRun r = run_sonivera_program(dir.path(), args, "", isolated_environment(dir.path()));
        EXPECT_EQ(r.status, 0) << r.err;
        WavInfo wav = read_wav(dir.file("note.wav"));
        EXPECT_TRUE(wav.valid) << r.err;
        return sides_of(wav);
    }

    TempDir dir;
};

// The reverb has no bypass: even at level 0 its filter lets a little of each
// side into the other, some 30 dB down.
bool only_on_one_side(double side, double other) { return side > 300 && other < side / 25; }

TEST_F(StereoPairTest, EachHalfSoundsOnItsOwnSideHoweverTheBankLaysOutItsPan) {
    struct Case {
        const char* name;
        PanLayout layout;
    };
    const Case cases[] = {{"each zone its own pan", PanLayout::EACH_ZONE},
                          {"a global pan the right zone overrides", PanLayout::GLOBAL_THEN_RIGHT},
                          {"a preset global zone the preset zone overrides", PanLayout::PRESET_GLOBAL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Equal halves are balanced.
        Sides equal = render(stereo_pair_bank(c.layout, 12000, 12000), -1);
        ASSERT_GT(equal.left, 300);
        EXPECT_NEAR(decibels(equal.left, equal.right), 0.0, 0.5) << equal.left << " " << equal.right;
        // Each half keeps to its own side.
        Sides only_left = render(stereo_pair_bank(c.layout, 12000, 0), -1);
        EXPECT_TRUE(only_on_one_side(only_left.left, only_left.right)) << only_left.left << " " << only_left.right;
        Sides only_right = render(stereo_pair_bank(c.layout, 0, 12000), -1);
        EXPECT_TRUE(only_on_one_side(only_right.right, only_right.left)) << only_right.left << " " << only_right.right;
    }
}

// A pan message moves both halves toward the side it leans to, as a balance
// control does (positions 0..127, centre 64): the pair stays apart until the
// channel is hard left or right, instead of collapsing to the channel's one
// position.
TEST_F(StereoPairTest, AChannelPanMovesThePairAsAWhole) {
    const std::vector<uint8_t> only_left = stereo_pair_bank(PanLayout::EACH_ZONE, 12000, 0);
    const std::vector<uint8_t> only_right = stereo_pair_bank(PanLayout::EACH_ZONE, 0, 12000);
    const Sides left_alone = render(only_left, -1);
    const Sides right_alone = render(only_right, -1);
    struct Case {
        int pan;
        const char* left_half;   // where the left half sounds: "left", "centre" or "right"
        const char* right_half;
    };
    const Case cases[] = {{64, "left", "right"},  {96, "centre", "right"}, {127, "right", "right"},
                          {32, "left", "centre"}, {0, "left", "left"}};
    auto check = [](const Sides& got, const Sides& alone, const std::string& where) {
        const double level = std::max(alone.left, alone.right);
        const std::string seen = std::to_string(got.left) + " " + std::to_string(got.right);
        if (where == "left") {
            EXPECT_TRUE(only_on_one_side(got.left, got.right)) << seen;
        } else if (where == "right") {
            EXPECT_TRUE(only_on_one_side(got.right, got.left)) << seen;
        } else {
            EXPECT_NEAR(decibels(got.left, got.right), 0.0, 0.5) << seen;
        }
        // A hard side is as loud as before; the centre shares it between both.
        if (where != "centre") {
            EXPECT_NEAR(std::max(got.left, got.right), level, level * 0.02) << seen;
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("pan " + std::to_string(c.pan));
        {
            SCOPED_TRACE("left half");
            check(render(only_left, c.pan), left_alone, c.left_half);
        }
        {
            SCOPED_TRACE("right half");
            check(render(only_right, c.pan), right_alone, c.right_half);
        }
    }
}

}  // namespace
