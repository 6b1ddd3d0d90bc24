/*
 * Writes small patch files into a temporary directory, loads them with load_patch and compares the
 * resulting instrument, its samples and the recorded messages with expected values. A test usually
 * changes a few fields of a PatchSample, passes it through write and load, and reads the returned
 * record; damaged files are made by editing the raw bytes instead. Loaded instruments sit in
 * owning pointers, and because samples can share their data, the share count is checked as they
 * go. Messages pile up in the recorder until it is cleared, which matters where one test loads
 * several times.
 */
#include "instruments/patch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/settings.h"
#include "input/search_path.h"
#include "instruments/sample_cache.h"
#include "support/recorder.h"
#include "tools/fixtures/patch_writer.h"

namespace {

struct InstrumentDeleter {
    void operator()(Instrument* instrument) const { free_instrument(instrument); }
};
using OwnedInstrument = std::unique_ptr<Instrument, InstrumentDeleter>;

// The value -1 means that the caller has no wish: panning comes from the file, volume from the
// loudest point, and loop and envelope from the file and the loader's rules. For the strip options
// 1 removes and 0 keeps, so 0 is a request of its own, as it is for amplification and panning.
struct LoadOptions {
    int32_t panning = -1;
    int32_t amplification = -1;
    int32_t fixed_note = -1;
    int32_t strip_loop = -1;
    int32_t strip_envelope = -1;
    int32_t strip_tail = -1;
};

constexpr uint8_t LOOP_FLAGS = MODE_LOOP | MODE_BIDIR | MODE_REVERSE | MODE_SUSTAIN | MODE_ENVELOPE;

// The length is in fixed point, so the shift drops a fraction: a length of 20 and 9/16 points
// gives 20. The guard points behind the data are not included.
std::vector<int16_t> points_of(const Sample& sample) {
    int32_t count = sample.length >> FRACTION_BITS;
    return std::vector<int16_t>(sample.data, sample.data + count);
}

std::vector<int16_t> ramp(int32_t count, int16_t step) {
    std::vector<int16_t> points;
    for (int32_t i = 0; i < count; ++i) points.push_back(static_cast<int16_t>(i * step));
    return points;
}

PatchSample ramp_sample(int32_t count) {
    PatchSample sample;
    sample.points = ramp(count, 100);
    return sample;
}

class PatchTest : public ::testing::Test {
protected:
    RecordingScope recording;
    TempDir dir;

    std::string write(const PatchFile& patch, const std::string& name = "test.pat") {
        write_patch(dir.file(name), patch);
        return dir.file(name);
    }

    std::string write(const PatchSample& sample) { return write(single_sample_patch(sample)); }

    static OwnedInstrument load(const std::string& path, const LoadOptions& o = {}) {
        return OwnedInstrument(load_patch(path.c_str(), o.panning, o.amplification, o.fixed_note, o.strip_loop,
                                          o.strip_envelope, o.strip_tail));
    }

    // Loads a one-sample patch and hands back a copy of its sample record.
    Sample load_one(const PatchSample& sample, const LoadOptions& options = {}) {
        // The record returned is a copy, but its data pointer still belongs to `loaded`, so the
        // points can be read until the next load_one replaces that instrument. EXPECT is used here
        // because the ASSERT macros return without a value and do not compile in a function that
        // returns one.
        loaded = load(write(sample), options);
        EXPECT_NE(loaded, nullptr);
        if (!loaded) return Sample{};
        EXPECT_EQ(loaded->sample_count, 1);
        return loaded->samples[0];
    }

    bool has(const std::string& text) const { return recording.recorder.has_message(text); }

    const RecordedMessage* find(const std::string& text) const {
        for (const auto& m : recording.recorder.messages) {
            if (m.text == text) return &m;
        }
        return nullptr;
    }

    // Declared last and therefore destroyed first, so the instrument is freed while the recording
    // scope and the directory still exist.
    OwnedInstrument loaded;
};

TEST_F(PatchTest, NameWithoutExtensionFindsThePatFile) {
    write(single_sample_patch(ramp_sample(8)), "piano.pat");
    OwnedInstrument instrument = load(dir.file("piano"));
    ASSERT_NE(instrument, nullptr);
    EXPECT_EQ(instrument->kind, KIND_PATCH);
    const RecordedMessage* loading = find("Loading instrument " + dir.file("piano.pat"));
    ASSERT_NE(loading, nullptr);
    EXPECT_EQ(loading->kind, MSG_INFO);
    EXPECT_EQ(loading->level, LEVEL_NOISY);
}

TEST_F(PatchTest, MissingPatchIsReported) {
    std::string name = dir.file("nothing");
    EXPECT_EQ(load(name), nullptr);
    const RecordedMessage* missing = find("Instrument `" + name + "' can't be found.");
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->kind, MSG_ERROR);
    EXPECT_EQ(load_patch(nullptr, -1, -1, -1, -1, -1, -1), nullptr);
}

TEST_F(PatchTest, BothHeaderFormsAreAccepted) {
    for (bool old_header : {false, true}) {
        SCOPED_TRACE(old_header);
        PatchFile patch = single_sample_patch(ramp_sample(8));
        patch.old_header = old_header;
        OwnedInstrument instrument = load(write(patch));
        ASSERT_NE(instrument, nullptr);
        EXPECT_EQ(instrument->sample_count, 1);
    }
}

TEST_F(PatchTest, AnyOtherIdentificationIsNotAnInstrument) {
    struct Damage {
        size_t offset;
        uint8_t value;
    };
    // Each row changes one byte of an otherwise good file, which shows that a mismatch in a single
    // place is enough for refusal. The file made after the loop is one byte shorter than the
    // header and must give the same message, not a read error.
    const Damage damages[] = {{10, '2'}, {11, ' '}, {20, '3'}, {21, 'x'}, {0, 'g'}};
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.offset);
        std::vector<uint8_t> bytes = patch_bytes(single_sample_patch(ramp_sample(8)));
        bytes[damage.offset] = damage.value;
        dir.write("bad.pat", bytes);
        EXPECT_EQ(load(dir.file("bad.pat")), nullptr);
        EXPECT_TRUE(has(dir.file("bad.pat") + ": not an instrument"));
    }
    std::vector<uint8_t> bytes = patch_bytes(PatchFile{});
    bytes.resize(PATCH_HEADER_SIZE - 1);
    dir.write("short.pat", bytes);
    EXPECT_EQ(load(dir.file("short.pat")), nullptr);
    EXPECT_TRUE(has(dir.file("short.pat") + ": not an instrument"));
}

TEST_F(PatchTest, InstrumentAndLayerCountsAreChecked) {
    struct Case {
        uint8_t instruments;
        uint8_t layers;
        const char* error;  // null: loads
    };
    // Zero is accepted for both counts and the patch still loads, while 255 shows that the byte is
    // taken as unsigned. With 255 instruments and 0 layers the instrument count is the one
    // reported.
    const Case cases[] = {
        {2, 1, "Can't handle patches with 2 instruments"},
        {1, 2, "Can't handle instruments with 2 layers"},
        {255, 0, "Can't handle patches with 255 instruments"},
        {0, 0, nullptr},
        {1, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.instruments} << " " << int{c.layers});
        PatchFile patch = single_sample_patch(ramp_sample(8));
        patch.instruments = c.instruments;
        patch.layers = c.layers;
        OwnedInstrument instrument = load(write(patch));
        if (c.error) {
            EXPECT_EQ(instrument, nullptr);
            EXPECT_TRUE(has(c.error));
        } else {
            EXPECT_NE(instrument, nullptr);
        }
    }
}

TEST_F(PatchTest, PatchWithoutSamplesGivesAnEmptyInstrument) {
    OwnedInstrument instrument = load(write(PatchFile{}));
    ASSERT_NE(instrument, nullptr);
    EXPECT_EQ(instrument->kind, KIND_PATCH);
    EXPECT_EQ(instrument->sample_count, 0);
}

TEST_F(PatchTest, SeveralSamplesKeepTheirOwnFields) {
    PatchFile patch;
    PatchSample low = ramp_sample(10);
    low.low_frequency = 8176;
    low.high_frequency = 261626;
    low.root_frequency = 130813;
    low.sample_rate = 11025;
    PatchSample high = ramp_sample(20);
    // The ranges meet without a gap, 261626 then 261627 in thousandths of a hertz. The fields and
    // points of the second sample come out right only if the reader moved on by exactly the length
    // of the first one's data.
    high.low_frequency = 261627;
    high.high_frequency = 12543854;
    high.root_frequency = 523251;
    high.sample_rate = 44100;
    patch.samples = {low, high};
    OwnedInstrument instrument = load(write(patch));
    ASSERT_NE(instrument, nullptr);
    ASSERT_EQ(instrument->sample_count, 2);
    const Sample& a = instrument->samples[0];
    const Sample& b = instrument->samples[1];
    EXPECT_EQ(a.length, 10 << FRACTION_BITS);
    EXPECT_EQ(b.length, 20 << FRACTION_BITS);
    EXPECT_EQ(a.low_frequency, 8176);
    EXPECT_EQ(a.high_frequency, 261626);
    EXPECT_EQ(a.root_frequency, 130813);
    EXPECT_EQ(a.sample_rate, 11025);
    EXPECT_EQ(b.low_frequency, 261627);
    EXPECT_EQ(b.high_frequency, 12543854);
    EXPECT_EQ(b.root_frequency, 523251);
    EXPECT_EQ(b.sample_rate, 44100);
    EXPECT_EQ(points_of(b), ramp(20, 100));
}

TEST_F(PatchTest, Panning) {
    struct Case {
        uint8_t file_panning;
        int32_t argument;
        uint8_t expected;
    };
    // A file value p from 0 to 15 becomes 8 * p + 4, the middle of its share of 0 to 127: 7 gives
    // 60 and 15 gives 124. An argument replaces it and keeps its low seven bits, so 200 gives 72.
    const Case cases[] = {{0, -1, 4}, {7, -1, 60}, {15, -1, 124}, {3, 0, 0}, {3, 127, 127}, {3, 200, 72}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.file_panning} << " " << c.argument);
        PatchSample sample = ramp_sample(4);
        sample.panning = c.file_panning;
        EXPECT_EQ(load_one(sample, {.panning = c.argument}).panning, c.expected);
    }
}

TEST_F(PatchTest, StoredPointsBecomeSigned16Bit) {
    struct Case {
        const char* what;
        uint8_t modes;
        std::vector<uint8_t> stored;
        std::vector<int16_t> expected;
    };
    // An 8-bit value moves to the upper byte, so 0x7F becomes 0x7F00 = 32512. Unsigned data is
    // shifted down by half its range, which turns 0x80 into 0. Pairs of bytes are read low byte
    // first, and an odd last byte is dropped: five bytes give two points.
    const Case cases[] = {
        {"8-bit unsigned", MODE_UNSIGNED, {0x00, 0x80, 0xFF}, {-32768, 0, 32512}},
        {"8-bit signed", 0, {0x7F, 0x80, 0x01, 0xFF}, {32512, -32768, 256, -256}},
        {"16-bit signed", MODE_16BIT, {0x34, 0x12, 0x00, 0x80, 0xFF, 0xFF}, {0x1234, -32768, -1}},
        {"16-bit unsigned", MODE_16BIT | MODE_UNSIGNED, {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x80}, {-32768, 32767, 0}},
        {"16-bit odd byte count", MODE_16BIT, {0x01, 0x00, 0x02, 0x00, 0x09}, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PatchSample sample;
        sample.modes = c.modes;
        sample.raw_data = c.stored;
        Sample loaded_sample = load_one(sample, {.amplification = 100});
        EXPECT_EQ(points_of(loaded_sample), c.expected);
        EXPECT_EQ(loaded_sample.length, static_cast<int32_t>(c.expected.size()) << FRACTION_BITS);
    }
}

TEST_F(PatchTest, EightBitLoopPointsAreDoubled) {
    PatchSample sample;
    sample.modes = MODE_LOOP;
    // Steps of 256 leave the low byte 0, so storing the points in 8 bits loses nothing. The loop
    // must come back as points 2 and 6, although a 16-bit point takes twice the bytes of the
    // stored one.
    sample.points = ramp(10, 256);
    sample.loop_start = 2;
    sample.loop_end = 6;
    Sample loaded_sample = load_one(sample);
    EXPECT_EQ(loaded_sample.loop_start, 2 << FRACTION_BITS);
    EXPECT_EQ(loaded_sample.loop_end, 6 << FRACTION_BITS);
    EXPECT_EQ(loaded_sample.length, 10 << FRACTION_BITS);
    EXPECT_EQ(points_of(loaded_sample), ramp(10, 256));
}

TEST_F(PatchTest, ReversedSampleIsTurnedRoundWithItsLoop) {
    PatchSample sample = ramp_sample(50);  // 100 bytes
    sample.modes = MODE_16BIT | MODE_REVERSE;
    sample.loop_start = 5;  // bytes 10..30
    sample.loop_end = 15;
    Sample loaded_sample = load_one(sample);
    std::vector<int16_t> expected = ramp(50, 100);
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(points_of(loaded_sample), expected);
    // Turning the data round swaps the loop ends: the new start is 50 - 15 = 35 and the new end 50
    // - 5 = 45. The flag changes from reverse to a plain loop, since the data now runs that way.
    EXPECT_EQ(loaded_sample.loop_start, 35 << FRACTION_BITS);  // bytes 70..90
    EXPECT_EQ(loaded_sample.loop_end, 45 << FRACTION_BITS);
    EXPECT_TRUE(loaded_sample.mode_flags & MODE_LOOP);
    EXPECT_FALSE(loaded_sample.mode_flags & MODE_REVERSE);
    const RecordedMessage* warning = find("Reverse loop in " + dir.file("test.pat"));
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->kind, MSG_WARNING);
    EXPECT_EQ(warning->level, LEVEL_NORMAL);
}

TEST_F(PatchTest, LoopFractionNibblesGoIntoBits8To11) {
    PatchSample sample = ramp_sample(40);
    sample.modes = MODE_16BIT | MODE_LOOP;
    sample.loop_start = 10;
    sample.loop_end = 20;
    // The low nibble belongs to the loop start and the high nibble to the end, in sixteenths of a
    // point. Start 10 with nibble 3 is 40960 + 768 = 41728, or 10.1875 points.
    sample.loop_fractions = 0x93;
    Sample loaded_sample = load_one(sample);
    EXPECT_EQ(loaded_sample.loop_start, (10 << FRACTION_BITS) | (3 << 8));
    EXPECT_EQ(loaded_sample.loop_end, (20 << FRACTION_BITS) | (9 << 8));
    EXPECT_EQ(loaded_sample.length, 40 << FRACTION_BITS);
}

TEST_F(PatchTest, StripTailCutsTheDataAtTheLoopEnd) {
    PatchSample sample = ramp_sample(40);
    sample.modes = MODE_16BIT | MODE_LOOP;
    sample.loop_start = 10;
    sample.loop_end = 20;
    sample.loop_fractions = 0x93;
    Sample loaded_sample = load_one(sample, {.strip_tail = 1});
    // The length keeps the fraction of the loop end, 20 * 4096 + 2304 = 84224, so that the two
    // stay equal. Indexes 20 and 21 held ramp values before the cut and must now be copies of
    // point 19, as a read past the new end would otherwise find the old tail.
    EXPECT_EQ(loaded_sample.length, (20 << FRACTION_BITS) | (9 << 8));
    EXPECT_EQ(loaded_sample.length, loaded_sample.loop_end);
    EXPECT_TRUE(has(" - Stripping tail"));
    // The guard points follow the new end.
    EXPECT_EQ(loaded_sample.data[20], loaded_sample.data[19]);
    EXPECT_EQ(loaded_sample.data[21], loaded_sample.data[19]);
}

TEST_F(PatchTest, GuardPointsRepeatTheLastPoint) {
    Sample loaded_sample = load_one(ramp_sample(12));
    for (int32_t i = 0; i < SAMPLE_GUARD_POINTS; ++i) EXPECT_EQ(loaded_sample.data[12 + i], 1100);
}

TEST_F(PatchTest, LoopAndEnvelopeRules) {
    const std::array<uint8_t, 6> shaped{60, 60, 60, 40, 40, 40};
    const std::array<uint8_t, 6> flat{63, 63, 63, 63, 63, 63};
    struct Case {
        const char* what;
        uint8_t modes;
        std::array<uint8_t, 6> rates;
        uint8_t last_offset;
        int32_t strip_loop;
        int32_t strip_envelope;
        uint8_t expected;
        const char* message;  // null: none of the rule messages
    };
    // A forward loop brings sustain with it, a bidirectional one does not, and an envelope without
    // sustain is dropped. Six rates of 63 or a last offset of 100 also drop it. Stripping the loop
    // comes first, so a sample that loses it then falls under the no-loop rule. With
    // strip_envelope 0 these checks are passed over, which keeps even a flat envelope without a
    // loop.
    const Case cases[] = {
        {"loop without sustain bit keeps its envelope", MODE_LOOP | MODE_ENVELOPE, shaped, 0, -1, -1,
         MODE_LOOP | MODE_SUSTAIN | MODE_ENVELOPE, nullptr},
        {"bidirectional loop without sustain", MODE_BIDIR | MODE_ENVELOPE, shaped, 0, -1, -1, MODE_BIDIR,
         " - No sustain, removing envelope"},
        {"all rates 63", MODE_LOOP | MODE_ENVELOPE, flat, 0, -1, -1, MODE_LOOP | MODE_SUSTAIN,
         " - Weirdness, removing envelope"},
        {"last offset 100", MODE_LOOP | MODE_ENVELOPE, shaped, 100, -1, -1, MODE_LOOP | MODE_SUSTAIN,
         " - Weirdness, removing envelope"},
        {"no loop", MODE_SUSTAIN | MODE_ENVELOPE, shaped, 0, -1, -1, 0, " - No loop, removing sustain and envelope"},
        {"drum defaults", MODE_LOOP | MODE_BIDIR | MODE_ENVELOPE, shaped, 0, 1, 1, 0, " - Removing envelope"},
        {"strip loop only", MODE_LOOP | MODE_ENVELOPE, shaped, 0, 1, -1, 0,
         " - No loop, removing sustain and envelope"},
        {"keep envelope without loop", MODE_ENVELOPE, flat, 200, -1, 0, MODE_ENVELOPE, nullptr},
        {"keep loop", MODE_LOOP | MODE_ENVELOPE, shaped, 0, 0, -1, MODE_LOOP | MODE_SUSTAIN | MODE_ENVELOPE,
         nullptr},
    };
    const char* const rule_messages[] = {" - No sustain, removing envelope", " - Weirdness, removing envelope",
                                         " - No loop, removing sustain and envelope", " - Removing envelope"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recording.recorder.messages.clear();
        PatchSample sample = ramp_sample(20);
        sample.modes = MODE_16BIT | c.modes;
        sample.loop_start = 4;
        sample.loop_end = 16;
        sample.envelope_rates = c.rates;
        sample.envelope_offsets = {250, 250, 250, 10, 10, c.last_offset};
        Sample loaded_sample = load_one(sample, {.strip_loop = c.strip_loop, .strip_envelope = c.strip_envelope});
        EXPECT_EQ(loaded_sample.mode_flags & LOOP_FLAGS, c.expected);
        EXPECT_TRUE(loaded_sample.mode_flags & MODE_16BIT);
        for (const char* text : rule_messages) {
            // The null test has to come first, as building a std::string from null is undefined.
            // Checking the absent texts too proves that no second rule spoke.
            bool wanted = c.message && std::string(c.message) == text;
            EXPECT_EQ(has(text), wanted) << text;
        }
    }
}

TEST_F(PatchTest, StripLoopReportsRemovingLoop) {
    PatchSample sample = ramp_sample(20);
    sample.modes = MODE_16BIT | MODE_LOOP;
    load_one(sample, {.strip_loop = 1});
    EXPECT_TRUE(has(" - Removing loop and/or sustain"));
    recording.recorder.messages.clear();
    sample.modes = MODE_16BIT;
    load_one(sample, {.strip_loop = 1});
    EXPECT_FALSE(has(" - Removing loop and/or sustain"));
}

TEST_F(PatchTest, EnvelopeStagesAreConverted) {
    PatchSample sample = ramp_sample(20);
    sample.envelope_rates = {63, 0x7F, 0xCA, 0, 0x80 | 20, 1};
    sample.envelope_offsets = {255, 128, 1, 0, 64, 2};
    Sample loaded_sample = load_one(sample);
    // The low six bits are the value and the top two choose the scale, with a factor of 8 between
    // scales: 0x7F is 63 on the second scale and gives 1453326336 / 8 = 181665792. 0xCA is 10 on
    // the lowest scale, 1/512 of the first, which gives 450560. Levels are the offset shifted left
    // by 22.
    const int32_t rates[6] = {1453326336, 181665792, 450560, 0, 7208960, 1024 * 22 << 10};
    const int32_t levels[6] = {255 << 22, 128 << 22, 1 << 22, 0, 64 << 22, 2 << 22};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(loaded_sample.envelope_rates[k], rates[k]) << k;
        EXPECT_EQ(loaded_sample.envelope_levels[k], levels[k]) << k;
    }
}

TEST_F(PatchTest, ModulationConversions) {
    EXPECT_EQ(envelope_rate_from_patch(63), 1453326336);
    // With fast_decay off the rate is halved. The setting is global, so it is put back before the
    // other conversions run.
    engine_settings.fast_decay = 0;
    EXPECT_EQ(envelope_rate_from_patch(63), 726663168);
    engine_settings.fast_decay = 1;
    EXPECT_EQ(tremolo_sweep_from_patch(0), 0);
    EXPECT_EQ(tremolo_sweep_from_patch(10), 248);
    EXPECT_EQ(tremolo_sweep_from_patch(200), 12);
    EXPECT_EQ(tremolo_rate_from_patch(5), 4);
    EXPECT_EQ(tremolo_rate_from_patch(200), 172);
    EXPECT_EQ(vibrato_rate_from_patch(10), 1309);
    EXPECT_EQ(vibrato_rate_from_patch(3), 4364);
    EXPECT_EQ(vibrato_sweep_from_patch(0, 1309), 0);
    // The vibrato step also depends on the interval, the second argument, which comes from the
    // vibrato rate and so has to be converted first. An interval 4364 / 1309 times longer with a
    // sweep 20 times larger gives a sixth: 14784 / 6 = 2464.
    EXPECT_EQ(vibrato_sweep_from_patch(10, 1309), 14784);
    EXPECT_EQ(vibrato_sweep_from_patch(200, 4364), 2464);
    EXPECT_EQ(envelope_level_from_patch(255), 255 * 4194304);
}

TEST_F(PatchTest, EnvelopeRateSaturatesInsteadOfOverflowing) {
    // A low output rate and a long control interval both make the step per update larger; together
    // they push rate 63 beyond 32 bits. The result is held at INT32_MAX, where a wrapped value
    // could be negative and turn the envelope round.
    recording.output.rate = 8000;
    engine_settings.control_ratio = 255;
    EXPECT_EQ(envelope_rate_from_patch(63), INT32_MAX);
    EXPECT_EQ(envelope_rate_from_patch(0), 0);
}

TEST_F(PatchTest, TremoloAndVibrato) {
    PatchSample sample = ramp_sample(20);
    sample.tremolo_sweep = 10;
    sample.tremolo_rate = 5;
    sample.tremolo_depth = 20;
    sample.vibrato_sweep = 10;
    sample.vibrato_rate = 10;
    sample.vibrato_depth = 30;
    Sample loaded_sample = load_one(sample);
    EXPECT_EQ(loaded_sample.tremolo_sweep_step, 248);
    EXPECT_EQ(loaded_sample.tremolo_phase_step, 4);
    EXPECT_EQ(loaded_sample.tremolo_depth, 20);
    EXPECT_EQ(loaded_sample.vibrato_step_interval, 1309);
    EXPECT_EQ(loaded_sample.vibrato_sweep_step, 14784);
    EXPECT_EQ(loaded_sample.vibrato_depth, 30);
    EXPECT_TRUE(has(" * tremolo: sweep 248, phase 4, depth 20"));
    EXPECT_TRUE(has(" * vibrato: sweep 14784, ctl 1309, depth 30"));
}

TEST_F(PatchTest, ZeroRateOrDepthMeansNoModulation) {
    const std::pair<uint8_t, uint8_t> cases[] = {{0, 20}, {5, 0}};
    for (const auto& [rate, depth] : cases) {
        SCOPED_TRACE(testing::Message() << int{rate} << " " << int{depth});
        recording.recorder.messages.clear();
        PatchSample sample = ramp_sample(20);
        sample.tremolo_sweep = sample.vibrato_sweep = 10;
        sample.tremolo_rate = sample.vibrato_rate = rate;
        sample.tremolo_depth = sample.vibrato_depth = depth;
        Sample loaded_sample = load_one(sample);
        EXPECT_EQ(loaded_sample.tremolo_sweep_step, 0);
        EXPECT_EQ(loaded_sample.tremolo_phase_step, 0);
        EXPECT_EQ(loaded_sample.tremolo_depth, 0);
        EXPECT_EQ(loaded_sample.vibrato_sweep_step, 0);
        EXPECT_EQ(loaded_sample.vibrato_step_interval, 0);
        EXPECT_EQ(loaded_sample.vibrato_depth, 0);
        EXPECT_TRUE(has(" * no tremolo"));
        EXPECT_TRUE(has(" * no vibrato"));
    }
}

TEST_F(PatchTest, Volume) {
    struct Case {
        std::vector<int16_t> points;
        int32_t amplification;
        float expected;
    };
    // The automatic volume is 32768 divided by the largest magnitude: 16384 gives 2. Points of
    // -32768 are left out of that search, so data made of nothing else is treated as silent. A
    // given amplification is a percentage, and 0 is taken as real silence, not as a missing value.
    const Case cases[] = {
        {{100, -16384, 16000}, -1, 2.0f},
        {{-32768, 16384, -32768}, -1, 2.0f},  // -32768 never counts
        {{0, 0, 0}, -1, 1.0f},                // silent data stays at unity
        {{-32768, -32768}, -1, 1.0f},
        {{32767}, -1, static_cast<float>(32768.0 / 32767)},
        {{100, 200}, 150, 1.5f},
        {{100, 200}, 0, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amplification);
        PatchSample sample;
        sample.points = c.points;
        EXPECT_FLOAT_EQ(load_one(sample, {.amplification = c.amplification}).volume, c.expected);
    }
    EXPECT_TRUE(has(" * volume comp: 2.000000"));
}

TEST_F(PatchTest, FixedNoteWithoutLoopIsPreResampled) {
    PatchSample sample = ramp_sample(64);
    sample.modes = MODE_16BIT | MODE_LOOP | MODE_ENVELOPE;
    sample.loop_end = 32;
    sample.envelope_rates = {60, 60, 60, 40, 40, 40};
    sample.root_frequency = 261626;
    sample.sample_rate = 22050;
    // Drum defaults: fixed at the slot's note, loop and envelope removed.
    Sample drum = load_one(sample, {.fixed_note = 60, .strip_loop = 1, .strip_envelope = 1});
    EXPECT_EQ(drum.mode_flags & LOOP_FLAGS, 0);
    EXPECT_EQ(drum.fixed_note, 60);
    // A sample rate of 0 marks data that was already resampled to its fixed note. This happens to
    // the sample whose loop was stripped; the looped case below keeps its rate and length although
    // the same note is fixed.
    EXPECT_EQ(drum.sample_rate, 0);

    // A looped sample keeps its rate even with a fixed note.
    Sample looped = load_one(sample, {.fixed_note = 60});
    EXPECT_EQ(looped.fixed_note, 60);
    EXPECT_TRUE(looped.mode_flags & MODE_LOOP);
    EXPECT_EQ(looped.sample_rate, 22050);
    EXPECT_EQ(looped.length, 64 << FRACTION_BITS);

    EXPECT_EQ(load_one(sample).fixed_note, 0);
}

// Pre-resampling reads up to two points past the data: those are the guard
// points, copies of the last point, never whatever the allocator left there.
TEST_F(PatchTest, PreResamplingPastTheLastPointReadsCopiesOfIt) {
    PatchSample sample = ramp_sample(32);
    sample.root_frequency = 2 * 261626;  // note 60 at half the pitch: twice the points
    Sample drum = load_one(sample, {.fixed_note = 60, .strip_loop = 1, .strip_envelope = 1});
    ASSERT_EQ(drum.sample_rate, 0);
    const int32_t points = drum.length >> FRACTION_BITS;
    ASSERT_EQ(points, 64);
    // The source is spread over the output so that both ends line up: (131072 - 4096) / 63 = 2015
    // per point. For the output points checked, 60 to 62, that gives source points 29, 30 and 30,
    // and the last two reach index 32, the first one past the data.
    const int32_t source_step = (32 * 4096 - 4096) / (points - 1);
    auto source = [&](int32_t i) { return static_cast<double>(sample.points[static_cast<size_t>(std::min(i, 31))]); };
    for (int32_t k = points - 4; k < points - 1; ++k) {
        const int32_t p = k * source_step;
        const int32_t i = p >> FRACTION_BITS;
        const double x = (p & 4095) / 4096.0;
        const double pm = source(i - 1), p0 = source(i), p1 = source(i + 1), p2 = source(i + 2);
        const double value = p0 + (x / 6.0) * (x * (x * (p2 - pm + 3.0 * (p0 - p1)) + 3.0 * (pm - 2.0 * p0 + p1)) +
                                                (6.0 * p1 - p2 - 2.0 * pm - 3.0 * p0));
        EXPECT_EQ(drum.data[k], static_cast<int16_t>(value)) << "point " << k << " reads source point " << i + 2;
    }
}

TEST_F(PatchTest, LoopPointsOutsideTheDataAreLimitedToIt) {
    PatchSample sample = ramp_sample(50);
    sample.modes = MODE_16BIT | MODE_LOOP;
    // Loop points far outside the 50 points of data are pulled in to 0 and 50. For a reverse loop
    // the whole range maps onto itself when turned round, 50 - 50 = 0 and 50 - 0 = 50, so the same
    // limits are expected.
    sample.loop_start = -10;
    sample.loop_end = 1000;
    Sample loaded_sample = load_one(sample);
    EXPECT_EQ(loaded_sample.loop_start, 0);
    EXPECT_EQ(loaded_sample.loop_end, 50 << FRACTION_BITS);

    sample.modes = MODE_16BIT | MODE_REVERSE;
    loaded_sample = load_one(sample);
    EXPECT_EQ(loaded_sample.loop_start, 0);
    EXPECT_EQ(loaded_sample.loop_end, 50 << FRACTION_BITS);
}

TEST_F(PatchTest, LoopEndFractionNeverReachesPastTheData) {
    PatchSample sample = ramp_sample(32);
    sample.modes = MODE_16BIT | MODE_LOOP;
    sample.loop_start = 8;
    sample.loop_end = 32;
    // The high nibble would put the loop end at 32 and 15/16, past the 32 points, so the end loses
    // its fraction. The start at 8 and 2/16 lies inside and keeps it.
    sample.loop_fractions = 0xF2;
    Sample looped = load_one(sample);
    EXPECT_EQ(looped.loop_start, (8 << FRACTION_BITS) | (2 << 8));
    EXPECT_EQ(looped.loop_end, 32 << FRACTION_BITS);

    // Pre-resampled to twice the length, then cut at the loop end.
    sample.root_frequency = 2 * 261626;
    // The loop flags are stripped, but the loop end remains, is scaled with the data from 32 to 64
    // points, and still serves for the tail cut. The guard point after the cut must match the last
    // point of the resampled data.
    Sample drum = load_one(sample, {.fixed_note = 60, .strip_loop = 1, .strip_envelope = 1, .strip_tail = 1});
    EXPECT_EQ(drum.sample_rate, 0);
    EXPECT_EQ(drum.length, 64 << FRACTION_BITS);
    EXPECT_LE(drum.loop_end, drum.length);
    EXPECT_EQ(drum.length, drum.loop_end);
    int32_t points = drum.length >> FRACTION_BITS;
    EXPECT_EQ(drum.data[points], drum.data[points - 1]);
}

TEST_F(PatchTest, DataLongerThanTheFileIsAReadError) {
    struct Case {
        const char* what;
        int32_t stored_length;
    };
    // The sample holds 40 bytes, so 42 asks for a single point too many. 1 << 21 bytes are 1048576
    // points, and shifted left by 12 that is 2^32, which no int32_t length can hold.
    const Case cases[] = {
        {"a little past the end", 42},
        {"far past the end", 0x7FFFFFF0},
        {"negative", -2},
        {"too long for the fixed-point length", 1 << 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recording.recorder.messages.clear();
        PatchSample sample = ramp_sample(20);
        sample.stored_data_length = c.stored_length;
        EXPECT_EQ(load(write(sample)), nullptr);
        const RecordedMessage* error = find("Error reading sample 0");
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->kind, MSG_ERROR);
    }
}

// Requests that reach the allocator, to show that no request follows a size the
// file does not back.
std::vector<size_t> allocations;
void* recording_allocator(size_t size) {
    allocations.push_back(size);
    return std::malloc(size);
}

TEST_F(PatchTest, ClaimedLengthIsNotAllocatedBeforeItArrives) {
    PatchSample sample = ramp_sample(20);
    sample.stored_data_length = 1000000;
    std::string path = write(sample);
    allocations.clear();
    BlockAllocator previous = set_block_allocator(recording_allocator);
    OwnedInstrument instrument = load(path);
    // The allocator is put back before the checks, so that a failed assertion cannot leave it in
    // place for other tests. The list must be known to be non-empty before max_element is
    // dereferenced; its largest entry has to stay far below the 1000000 bytes claimed for 40 bytes
    // of data.
    set_block_allocator(previous);
    EXPECT_EQ(instrument, nullptr);
    ASSERT_FALSE(allocations.empty());
    EXPECT_LT(*std::max_element(allocations.begin(), allocations.end()), size_t{65536});
}

TEST_F(PatchTest, LaterSampleFailingReleasesEverything) {
    PatchFile patch;
    patch.samples = {ramp_sample(20), ramp_sample(20)};
    std::vector<uint8_t> bytes = patch_bytes(patch);
    bytes.resize(bytes.size() - 10);  // the second sample's data ends early
    dir.write("cut.pat", bytes);
    EXPECT_EQ(load(dir.file("cut.pat")), nullptr);
    EXPECT_TRUE(has("Error reading sample 1"));
    // Checked before the second cut, which is meant to produce this very message; the recorder is
    // not cleared in between.
    EXPECT_FALSE(has("Error reading sample 0"));

    bytes.resize(PATCH_HEADER_SIZE + 30);  // the first sample's header ends early
    dir.write("cut.pat", bytes);
    EXPECT_EQ(load(dir.file("cut.pat")), nullptr);
    EXPECT_TRUE(has("Error reading sample 0"));
}

TEST_F(PatchTest, FixtureSamplesLoadAsDescribed) {
    PatchSample constant = constant_patch_sample(1000, 300);
    Sample flat = load_one(constant, {.amplification = 100});
    EXPECT_EQ(flat.length, 300 << FRACTION_BITS);
    EXPECT_EQ(flat.mode_flags & LOOP_FLAGS, 0);
    EXPECT_TRUE(std::all_of(flat.data, flat.data + 300, [](int16_t p) { return p == 1000; }));

    PatchSample sine = sine_patch_sample(48, 4, 16000, true);
    // 22050 * 1000 / 48 = 459375, one period of 48 points expressed in thousandths of a hertz.
    // Four periods make the 192 points of the loop, with peaks at points 12 and 60 and a trough at
    // 36.
    EXPECT_EQ(sine.root_frequency, 459375);
    Sample looped = load_one(sine);
    EXPECT_EQ(looped.mode_flags & LOOP_FLAGS, MODE_LOOP | MODE_SUSTAIN | MODE_ENVELOPE);
    EXPECT_EQ(looped.loop_end, 192 << FRACTION_BITS);
    EXPECT_EQ(looped.data[0], 0);
    EXPECT_EQ(looped.data[12], 16000);  // a quarter period in
    EXPECT_EQ(looped.data[36], -16000);
    EXPECT_EQ(looped.data[48 + 12], 16000);
}

// Slots and drum keys that load one file the same way hold its data once;
// a slot whose options change the points, or a file whose points differ under
// the same name, gets data of its own. The last one to go frees it.
TEST_F(PatchTest, SlotsLoadingOneFileTheSameWayShareItsData) {
    PatchSample sample = ramp_sample(64);
    sample.modes = MODE_16BIT | MODE_LOOP;
    sample.loop_start = 20;
    sample.loop_end = 100;
    const std::string path = write(sample);
    const int32_t before = shared_sample_count();
    OwnedInstrument first = load(path, {.amplification = 150});
    // The panning differs but does not touch the points, so the data is still shared while the
    // record around it is the slot's own.
    OwnedInstrument second = load(path, {.panning = 10, .amplification = 150});
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->samples[0].data, second->samples[0].data);
    EXPECT_FLOAT_EQ(second->samples[0].volume, 1.5f);
    EXPECT_EQ(second->samples[0].loop_end, first->samples[0].loop_end);
    EXPECT_EQ(shared_sample_count(), before + 1);

    // Cutting the tail moves the guard points: other data, the same points before the cut.
    OwnedInstrument cut = load(path, {.amplification = 150, .strip_tail = 1});
    ASSERT_TRUE(cut);
    EXPECT_NE(cut->samples[0].data, first->samples[0].data);
    EXPECT_EQ(cut->samples[0].length, first->samples[0].loop_end);
    EXPECT_EQ(shared_sample_count(), before + 2);

    // The same name over other points is another sample.
    sample.points = ramp(64, 90);
    write(sample);
    OwnedInstrument rewritten = load(path, {.amplification = 150});
    ASSERT_TRUE(rewritten);
    EXPECT_NE(rewritten->samples[0].data, first->samples[0].data);
    EXPECT_EQ(rewritten->samples[0].data[1], 90);
    EXPECT_EQ(first->samples[0].data[1], 100);

    first.reset();
    EXPECT_EQ(second->samples[0].data[1], 100);  // still held by the second slot
    second.reset();
    cut.reset();
    rewritten.reset();
    EXPECT_EQ(shared_sample_count(), before);
}

// What preparing the points says is said for a slot that takes them shared, too.
TEST_F(PatchTest, SharedDataKeepsTheMessagesAndTheAutomaticVolume) {
    PatchSample sample;
    sample.points = {100, -16384, 16000, 5};
    sample.modes = MODE_16BIT | MODE_REVERSE;
    const std::string path = write(sample);
    OwnedInstrument first = load(path);
    // Clearing here leaves only the messages of the second load to be found; those of the first
    // would otherwise satisfy the checks below.
    recording.recorder.messages.clear();
    OwnedInstrument second = load(path);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->samples[0].data, second->samples[0].data);
    // The loudest point is -16384, giving 32768 / 16384 = 2. The record for shared data must carry
    // this volume and the same flags as the first, because the points it takes have been turned
    // round already.
    EXPECT_FLOAT_EQ(second->samples[0].volume, 2.0f);
    EXPECT_EQ(second->samples[0].mode_flags, first->samples[0].mode_flags);
    EXPECT_TRUE(has("Reverse loop in " + path));
    EXPECT_TRUE(has(" * volume comp: 2.000000"));
}

}  // namespace
