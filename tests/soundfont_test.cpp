/*
 * Exercises the SoundFont loader from end to end. A test describes a bank as Font and Zone values,
 * the writer turns it into bytes in a temporary directory, and opening that file fills the global
 * soundfont_state and the tone and drum tables. The checks then read the preset nodes with their
 * sample records, the names left in the tables, the recorded messages, or instruments loaded from
 * the open file. Exclusion and order rules have to be added before opening, since the nodes are
 * made then. The later tests play notes through the engine and try an installed General MIDI bank.
 */
#include <gtest/gtest.h>

#include <optional>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/channel.h"
#include "engine/play.h"
#include "engine/settings.h"
#include "engine/voice.h"
#include "input/search_path.h"
#include "instruments/banks.h"
#include "instruments/instrument.h"
#include "instruments/soundfont.h"
#include "support/bank_tables.h"
#include "support/instrument_builder.h"
#include "support/recorder.h"
#include "tools/fixtures/patch_writer.h"
#include "tools/fixtures/soundfont_writer.h"

using sf_writer::Font;
using sf_writer::Zone;

namespace {

// The writer input and the expected sizes both depend on this: 200 points are 400 bytes, and the
// loop 20..180 that layered_font sets has to lie inside them.
constexpr int32_t RAMP_POINTS = 200;

// Point i holds i * scale - 10000, so a single value shows which source point was read. At scale
// 100 the 200 points run from -10000 to 9900, and 1500 points at scale 10 end at 4990. Count and
// scale have to keep the result inside int16_t, because the cast would change a larger value.
std::vector<int16_t> ramp(int32_t count, int32_t scale = 100) {
    std::vector<int16_t> points;
    for (int32_t i = 0; i < count; ++i) points.push_back(static_cast<int16_t>(i * scale - 10000));
    return points;
}

// One preset over one instrument over one sample (200 points at 22050 Hz, root
// key 60, loop 20..180); the zones are the caller's (the instrument's last zone
// should name sample 0, the preset's last zone instrument 0).
Font layered_font(uint16_t version, std::vector<Zone> preset_zones, std::vector<Zone> instrument_zones,
                  uint16_t bank = 0, uint16_t preset = 0) {
    Font font;
    font.version_major = version;
    // Version 1 fonts are marked 1.0 and version 2 fonts 2.1; the slot and node test reads the 2
    // and the 1 back.
    font.version_minor = version == 1 ? 0 : 1;
    // Being the first entry added, this sample has index 0, as do the instrument and the preset
    // below. That is the index uses_sample and uses_instrument put into a zone.
    sf_writer::add_sample(font, "ramp", ramp(RAMP_POINTS), 22050, 60, 20, 180);
    font.instruments.push_back({"Inst", std::move(instrument_zones)});
    font.presets.push_back({"Pre", preset, bank, std::move(preset_zones)});
    return font;
}

// Takes the zone by value and hands back a changed copy, so a caller can go on using the zone it
// passed in.
Zone uses_instrument(Zone zone = Zone()) { return zone.set(SF_GEN_INSTRUMENT, 0); }
// The index goes in behind the generators the zone already has: in
// uses_sample(Zone().key_range(30, 40)) the range is generators[0] and the sample index
// generators[1]. The cases that spoil a font overwrite amounts by these positions.
Zone uses_sample(Zone zone = Zone()) { return zone.set(SF_GEN_SAMPLE, 0); }

// Walks the global list. A melodic preset adds one node, however many zones it has, while a
// percussion preset adds one for each key that sounds.
int32_t count_nodes() {
    int32_t n = 0;
    for (const SfPresetNode* p = soundfont_state.presets; p; p = p->next) ++n;
    return n;
}

// Melodic nodes have key -1, the default here, while a node in bank 128 is found only by its own
// key. Null means that the loader made no such node, which is what the tests of skipped and
// excluded presets look for.
const SfPresetNode* node_of(int32_t bank, int32_t preset, int32_t key = -1) {
    for (const SfPresetNode* p = soundfont_state.presets; p; p = p->next)
        if (p->bank == bank && p->preset == preset && p->key == key) return p;
    return nullptr;
}

// Gives each test a recorder, fresh bank tables and a directory of its own, with helpers that
// write, open and look up. The SoundFont state itself is global, so a test that opens several
// fonts has to close each one before the next.
class SoundFontTest : public ::testing::Test {
protected:
    explicit SoundFontTest(int32_t rate = 44100) : scope(rate) {}
    // The destructor body runs before the members are destroyed, so the SoundFont is closed while
    // the directory, the tables and the recorder still exist.
    ~SoundFontTest() override { close_soundfont(); }

    std::string write(const Font& font, const std::string& name = "bank.sf2") {
        dir.write(name, sf_writer::write_soundfont(font));
        return dir.file(name);
    }
    void open(const Font& font, int32_t default_order = 0) {
        open_soundfont(write(font).c_str(), default_order);
    }
    // Takes finished bytes instead of a Font, for tests that damage or cut the file after it was
    // written.
    void open_bytes(const std::vector<uint8_t>& bytes) {
        dir.write("bank.sf2", bytes);
        open_soundfont(dir.file("bank.sf2").c_str(), 0);
    }
    // The sample record of a node that must hold exactly one.
    const SfSampleRecord& only_record(int32_t bank = 0, int32_t preset = 0, int32_t key = -1) {
        const SfPresetNode* node = node_of(bank, preset, key);
        // The gtest ASSERT macros need a function that returns void, so a missing node is reported
        // by throwing, which fails the running test instead of following a null pointer.
        if (!node) throw std::runtime_error("no node");
        // A wrong count fails the test but does not stop it; the first record is still returned.
        EXPECT_EQ(node->sample_count, 1);
        return *node->samples;
    }
    const Sample& only_sample(int32_t bank = 0, int32_t preset = 0, int32_t key = -1) {
        return only_record(bank, preset, key).sample;
    }
    // Looks for part of the text in warnings of the verbose level only, so the same words in an
    // error or at another level do not count.
    bool warned(const std::string& part) const {
        for (const RecordedMessage& m : scope.recorder.messages)
            if (m.kind == MSG_WARNING && m.level == LEVEL_VERBOSE && m.text.find(part) != std::string::npos)
                return true;
        return false;
    }

    // Members are destroyed in reverse order: the directory first, then the tables, and the
    // recorder last.
    RecordingScope scope;
    BankTablesScope banks;
    TempDir dir;
};

// ---- rules -------------------------------------------------------------------

TEST_F(SoundFontTest, ExclusionsMatchBankThenAnyOrEqualPresetAndKey) {
    // In a rule, -1 matches any preset or key. The reverse does not hold: a query for key -1 does
    // not match the rule for key 36, as the row {128, 0, -1, false} shows. The bank always has to
    // be equal.
    add_font_exclusion(0, 5, -1);
    add_font_exclusion(128, 0, 36);
    add_font_exclusion(8, -1, -1);
    struct Query {
        int32_t bank, preset, key;
        bool excluded;
    } queries[] = {
        {0, 5, -1, true},    {0, 5, 60, true},    {0, 6, -1, false},  {1, 5, -1, false},
        {128, 0, 36, true},  {128, 0, 38, false}, {128, 0, -1, false}, {128, 1, 36, false},
        {8, 99, -1, true},   {8, 3, 40, true},
    };
    for (const Query& q : queries)
        EXPECT_EQ(is_font_excluded(q.bank, q.preset, q.key), q.excluded) << q.bank << " " << q.preset << " " << q.key;
}

// Rules are not ranked by how exact they are. For bank 0 preset 5 both the bank-wide order 3 and
// the later order 1 match, and the later one wins until order 4 is added for the same preset. With
// no matching rule the answer is -1.
TEST_F(SoundFontTest, OrderLookupTakesTheNewestMatchingRule) {
    EXPECT_EQ(font_order_for(0, 5, -1), -1);
    add_font_order(0, -1, -1, 3);
    add_font_order(0, 5, -1, 1);
    add_font_order(128, 0, 36, 2);
    EXPECT_EQ(font_order_for(0, 5, -1), 1);
    EXPECT_EQ(font_order_for(0, 6, -1), 3);
    EXPECT_EQ(font_order_for(128, 0, 36), 2);
    EXPECT_EQ(font_order_for(128, 0, 37), -1);
    EXPECT_EQ(font_order_for(1, 5, -1), -1);
    add_font_order(0, 5, -1, 4);
    EXPECT_EQ(font_order_for(0, 5, -1), 4);
}

// ---- opening -----------------------------------------------------------------

TEST_F(SoundFontTest, OpeningAMissingFileLeavesNoSoundFont) {
    // The path is kept because both messages contain it in full.
    std::string name = dir.file("missing.sf2");
    open_soundfont(name.c_str(), 0);
    EXPECT_TRUE(scope.recorder.has_message("can't open soundfont file " + name));
    EXPECT_TRUE(scope.recorder.has_message("init soundfonts `" + name + "'"));
    EXPECT_EQ(soundfont_state.presets, nullptr);
    EXPECT_EQ(soundfont_state.stream, nullptr);
    // Loading after a failed open has to return null and not touch the missing stream.
    EXPECT_EQ(load_soundfont_instrument(0, 0, 0, -1), nullptr);
}

TEST_F(SoundFontTest, EveryPresetGetsANamedSlotAndANode) {
    Font font = layered_font(2, {uses_instrument()}, {uses_sample()}, 3, 7);
    font.presets.push_back({"Other", 9, 0, {uses_instrument()}});
    // The slot's name is a writable char pointer, so it is given a heap copy and not the literal
    // itself.
    static const char configured[] = "configured";
    tone_bank_at(0)->entries[9].name = static_cast<char*>(std::malloc(sizeof configured));
    std::memcpy(tone_banks[0]->entries[9].name, configured, sizeof configured);
    open(font);
    ASSERT_NE(tone_banks[3], nullptr);
    // The slot takes the name of the instrument, "Inst", and not that of the preset, "Pre".
    EXPECT_STREQ(tone_banks[3]->entries[7].name, "Inst");
    // Preset 9 also uses "Inst", but a slot that already has a name keeps it. The preset still
    // gets its node, so the count below is 2.
    EXPECT_STREQ(tone_banks[0]->entries[9].name, "configured");
    EXPECT_EQ(count_nodes(), 2);
    ASSERT_NE(node_of(3, 7), nullptr);
    EXPECT_EQ(node_of(3, 7)->order, 0);
    EXPECT_EQ(soundfont_state.version_major, 2);
    EXPECT_EQ(soundfont_state.version_minor, 1);
    EXPECT_GT(soundfont_state.sample_data_position, 0);
    // Each point takes 2 bytes, and the writer leaves 46 points of padding behind the sample: 2 *
    // (200 + 46) = 492 bytes.
    EXPECT_EQ(soundfont_state.sample_data_size, 2 * (RAMP_POINTS + 46));
    EXPECT_NE(soundfont_state.stream, nullptr);
}

TEST_F(SoundFontTest, SlotsItNamesHaveEveryPatchOptionUnsetAndConfiguredSlotsKeepTheirs) {
    Font font = layered_font(2, {uses_instrument()}, {uses_sample()}, 0, 4);
    font.presets.push_back({"Other", 9, 0, {uses_instrument()}});
    ToneBankEntry& configured = tone_bank_at(0)->entries[9];
    configured.name = static_cast<char*>(std::malloc(4));
    std::memcpy(configured.name, "cfg", 4);
    configured.amplification = 50;
    // Zero is a real value here and differs from the unset -1, so the loader must not take it for
    // an empty field and overwrite it.
    configured.fixed_note = 0;
    configured.strip_tail = 1;
    open(font);
    const ToneBankEntry& named = tone_banks[0]->entries[4];
    ASSERT_STREQ(named.name, "Inst");
    // An unset option is -1. Zero would be a setting of its own, such as note 0 as the fixed note,
    // and would then apply to whatever is loaded for the slot.
    EXPECT_EQ(named.fixed_note, -1);
    EXPECT_EQ(named.amplification, -1);
    EXPECT_EQ(named.panning, -1);
    EXPECT_EQ(named.strip_loop, -1);
    EXPECT_EQ(named.strip_envelope, -1);
    EXPECT_EQ(named.strip_tail, -1);
    EXPECT_STREQ(configured.name, "cfg");
    EXPECT_EQ(configured.amplification, 50);
    EXPECT_EQ(configured.fixed_note, 0);
    EXPECT_EQ(configured.strip_tail, 1);
}

// Under order 1 the loader tries a patch of the slot's name before the SoundFont:
// it must sound at the level and place its own file gives.
TEST_F(SoundFontTest, APatchLoadedForASlotItNamedKeepsItsOwnLevelAndPanning) {
    PatchSample wave = sine_patch_sample(32, 4, 12000, true);
    wave.panning = 3;
    // The file has to be called "Inst", because that is the name the loader gives to slot 0, and
    // the patch is looked up by it in the search directory.
    write_patch(dir.file("Inst.pat"), single_sample_patch(wave));
    add_search_directory(dir.path().c_str());
    open(layered_font(2, {uses_instrument()}, {uses_sample()}), 1);
    ToneBankEntry& slot = tone_banks[0]->entries[0];
    ASSERT_STREQ(slot.name, "Inst");
    // Marks the slot as wanted, so that fill_bank loads something for it; the result 0 means that
    // nothing failed.
    slot.instrument = INSTRUMENT_TO_LOAD;
    EXPECT_EQ(fill_bank(false, 0), 0);
    ASSERT_TRUE(is_loaded(slot.instrument));
    ASSERT_EQ(slot.instrument->kind, KIND_PATCH);
    ASSERT_EQ(slot.instrument->sample_count, 1);
    const Sample& sample = slot.instrument->samples[0];
    EXPECT_GT(sample.volume, 0.0f);
    // The patch's panning of 3 becomes 3 * 8 + 4 = 28. The checks on volume, panning and loop flag
    // together show that none of the slot's unset options replaced what the file says.
    EXPECT_EQ(sample.panning, 3 * 8 + 4);
    EXPECT_NE(sample.mode_flags & MODE_LOOP, 0);
}

// A global zone holds defaults that a zone's own generators replace; the
// preset zone's amounts add to the instrument zone's.
TEST_F(SoundFontTest, PanIsScaledByVersionGlobalZonesAreDefaultsAndPresetZonesAdd) {
    // In version 2 the expected values follow (sum + 500) * 127 / 1000, rounded down: 50 + 100
    // gives 650 * 127 / 1000 = 82, and sums beyond -500..500 end at 0 or 127. Version 1 keeps the
    // low byte, limited to 127: 0x150 becomes 0x50, and 200 becomes 127. If global amounts were
    // added instead of replaced, the first row would give 82 and not 69.
    struct Case {
        uint16_t version;
        std::optional<int32_t> preset_global;
        std::optional<int32_t> preset_pan;  // unset: the preset zone sets no pan
        std::optional<int32_t> instrument_global;
        int32_t instrument_pan;
        int32_t expected;
    } cases[] = {
        {2, 100, 50, {}, 0, 69},       // the zone's 50 replaces the global 100
        {2, 100, {}, {}, 0, 76},       // the global 100 stands for the zone
        {2, {}, 50, {}, 100, 82},      // 50 + 100
        {2, {}, {}, -500, 500, 127},   // a stereo pair's right half over a global left
        {2, {}, {}, -500, 0, 63},
        {2, {}, 0, {}, -500, 0},       {2, {}, 0, {}, 500, 127},
        {2, {}, 3000, {}, 0, 127},     {2, {}, -3000, {}, 0, 0},
        {1, {}, 0x150, {}, 0, 0x50},   {1, {}, 200, {}, 0, 127},
    };
    for (const Case& c : cases) {
        std::vector<Zone> preset_zones;
        // A global zone comes first in its list and names no instrument or sample; that is how it
        // differs from the zones that sound.
        if (c.preset_global) preset_zones.push_back(Zone().set(SF_GEN_PAN, *c.preset_global));
        Zone preset_zone;
        // An unset pan adds no generator at all, which is not the same as a pan of 0: a 0 replaces
        // the global amount, an absent one lets it through.
        if (c.preset_pan) preset_zone.set(SF_GEN_PAN, *c.preset_pan);
        preset_zones.push_back(uses_instrument(preset_zone));
        std::vector<Zone> instrument_zones;
        if (c.instrument_global) instrument_zones.push_back(Zone().set(SF_GEN_PAN, *c.instrument_global));
        instrument_zones.push_back(uses_sample(Zone().set(SF_GEN_PAN, c.instrument_pan)));
        open(layered_font(c.version, preset_zones, instrument_zones));
        EXPECT_EQ(only_sample().panning, c.expected)
            << c.version << " " << c.preset_pan.value_or(-1) << " " << c.instrument_pan;
        // The next case writes to the same file name, so the SoundFont reading it is closed first.
        close_soundfont();
    }
}

// With no pan generator in any zone the result is 64, while pan amounts that add up to 0 give 63
// through the scaling in the test above.
TEST_F(SoundFontTest, UnsetPanIsCentre) {
    open(layered_font(2, {uses_instrument()}, {uses_sample()}));
    EXPECT_EQ(only_sample().panning, 64);
}

// Preset zones and instrument zones are combined by intersection, but a global zone and the zones
// of its own list by replacement. Were the global 0..60 intersected as well, the first preset
// would end at 60 and not at 90.
TEST_F(SoundFontTest, KeyRangesOfPresetAndInstrumentIntersectAndAGlobalRangeIsADefault) {
    Zone global = Zone().key_range(0, 60);
    Font font = layered_font(2, {global, uses_instrument(Zone().key_range(40, 100))},
                             {uses_sample(Zone().key_range(0, 90))});
    // Both presets use instrument 0, so only their preset zones make their ranges differ.
    font.presets.push_back({"NoRange", 1, 0, {global, uses_instrument()}});
    open(font);
    // The zone's own 40..100 replaces the global 0..60; the instrument zone's
    // 0..90 narrows it.
    EXPECT_EQ(only_sample(0, 0).low_frequency, note_frequencies[40]);
    // Ranges are stored as frequencies from note_frequencies and not as key numbers, so the
    // expected keys go through the same table.
    EXPECT_EQ(only_sample(0, 0).high_frequency, note_frequencies[90]);
    // The preset zone sets no range: the global zone's is its range.
    EXPECT_EQ(only_sample(0, 1).low_frequency, note_frequencies[0]);
    EXPECT_EQ(only_sample(0, 1).high_frequency, note_frequencies[60]);
}

// The preset's 30..90 narrows each instrument zone separately: no range gives 30..90, 20..40 gives
// 30..40 and 80..100 gives 80..90. A range worked out for one zone must not carry over to the
// next.
TEST_F(SoundFontTest, APresetKeyRangeOverInstrumentZonesWithoutOneKeepsTheirOwnKeys) {
    Font font = layered_font(2, {uses_instrument(Zone().key_range(30, 90))},
                             {uses_sample(), uses_sample(Zone().key_range(20, 40)),
                              uses_sample(Zone().key_range(80, 100))});
    open(font);
    const SfPresetNode* node = node_of(0, 0);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->sample_count, 3);
    // Newest first: 80..100, 20..40, then the zone without a range.
    const int32_t expected[3][2] = {{80, 90}, {30, 40}, {30, 90}};
    const SfSampleRecord* record = node->samples;
    for (const auto& range : expected) {
        EXPECT_EQ(record->sample.low_frequency, note_frequencies[range[0]]) << range[0];
        EXPECT_EQ(record->sample.high_frequency, note_frequencies[range[1]]) << range[1];
        record = record->next;
    }
}

TEST_F(SoundFontTest, KeyRangesWorkAlikeInThePercussionBank) {
    Zone global = Zone().key_range(0, 60);
    Font font = layered_font(2, {global, uses_instrument(Zone().key_range(40, 100))},
                             {uses_sample(Zone().key_range(0, 90))}, 128, 0);
    font.presets.push_back({"NoRange", 1, 128, {global, uses_instrument()}});
    open(font);
    // Both presets are checked over all 128 keys, so a range that is off by one at either end
    // shows up with its key.
    for (int32_t key = 0; key <= 127; ++key) {
        EXPECT_EQ(node_of(128, 0, key) != nullptr, key >= 40 && key <= 90) << key;
        EXPECT_EQ(node_of(128, 1, key) != nullptr, key <= 60) << key;
    }
    EXPECT_EQ(only_sample(128, 0, 40).fixed_note, 40);
    // Keys 40..90 make 51 nodes and keys 0..60 make 61, so together 112.
    EXPECT_EQ(count_nodes(), 51 + 61);
}
// In version 1 the preset's 20 takes the place of the instrument's 10, giving 20 * 2 / 255, about
// 0.157. In version 2 the two add up to 30, giving 10^(-30 / 2000), about 0.966.
TEST_F(SoundFontTest, AttenuationIsCopiedInVersion1AndAddedInVersion2) {
    for (uint16_t version : {1, 2}) {
        open(layered_font(version, {uses_instrument(Zone().set(SF_GEN_ATTENUATION, 20))},
                          {uses_sample(Zone().set(SF_GEN_ATTENUATION, 10))}));
        float expected = version == 1 ? static_cast<float>(20 * 2.0 / 255.0)
                                      : static_cast<float>(std::pow(10.0, -30 / 2000.0));
        EXPECT_FLOAT_EQ(only_sample().volume, expected) << version;
        close_soundfont();
    }
}

// The single key 36 and the range 38..40 make 1 + 3 = 4 nodes. Each has one record whose fixed
// note is its key, and the drum slot of that key gets the instrument's name.
TEST_F(SoundFontTest, PercussionZonesMakeOneNodePerKeyOfTheirRange) {
    Font font = layered_font(2, {uses_instrument()},
                             {uses_sample(Zone().key_range(36, 36)), uses_sample(Zone().key_range(38, 40))},
                             128, 0);
    font.instruments[0].name = "Kit";
    open(font);
    EXPECT_EQ(count_nodes(), 4);
    for (int32_t key : {36, 38, 39, 40}) {
        const Sample& sample = only_sample(128, 0, key);
        EXPECT_EQ(sample.fixed_note, key);
        // Every key shares the zone's range and its tuning.
        EXPECT_EQ(sample.low_frequency, note_frequencies[key == 36 ? 36 : 38]) << key;
        EXPECT_EQ(sample.high_frequency, note_frequencies[key == 36 ? 36 : 40]) << key;
        EXPECT_EQ(sample.root_frequency, note_frequencies[60]) << key;
        EXPECT_STREQ(drum_sets[0]->entries[key].name, "Kit") << key;
    }
    // Key 37 lies in the gap between the zones and 41 just past the last one; their slots stay
    // without a name.
    EXPECT_EQ(drum_sets[0]->entries[37].name, nullptr);
    EXPECT_EQ(drum_sets[0]->entries[41].name, nullptr);
}

// One zone covers 35..37, yet each key meets the rules by itself: 35 takes the default order 0, 36
// is excluded and leaves its slot unnamed, and 37 gets order 1 from its rule.
TEST_F(SoundFontTest, ExclusionsAndOrdersOfADrumRangeGoByEachKey) {
    Font font = layered_font(2, {uses_instrument()}, {uses_sample(Zone().key_range(35, 37))}, 128, 0);
    add_font_exclusion(128, 0, 36);
    add_font_order(128, 0, 37, 1);
    open(font);
    ASSERT_NE(node_of(128, 0, 35), nullptr);
    EXPECT_EQ(node_of(128, 0, 35)->order, 0);
    EXPECT_EQ(node_of(128, 0, 36), nullptr);
    EXPECT_EQ(drum_sets[0]->entries[36].name, nullptr);
    ASSERT_NE(node_of(128, 0, 37), nullptr);
    EXPECT_EQ(node_of(128, 0, 37)->order, 1);
}

// A range of a single key does not make a drum: outside bank 128 the fixed note stays 0, and the
// sample follows the note that is played.
TEST_F(SoundFontTest, MelodicSamplesHaveNoFixedNote) {
    open(layered_font(2, {uses_instrument()}, {uses_sample(Zone().key_range(36, 36))}));
    EXPECT_EQ(only_sample().fixed_note, 0);
}

// One way of setting a sample's root. The expected root frequency is that of key, raised by the
// entry bend_index of bend_fine; index 0 leaves it as it is.
struct RootCase {
    const char* what;
    uint16_t version;
    int8_t pitch_correction;
    std::vector<sf_writer::Generator> generators;
    int32_t key;
    int32_t bend_index;
};

// Names the case in test listings.
void PrintTo(const RootCase& c, std::ostream* os) { *os << c.what; }

// Joins the fixture to the parameter interface, so each case runs with its own scope, tables and
// directory.
class SoundFontRootFrequency : public SoundFontTest, public ::testing::WithParamInterface<RootCase> {};

// The sample's root is key 60 unless a generator changes it. Tuning a sample upwards lowers its
// root frequency, so a coarse tune of -1 on root 64 gives 65, and a pitch correction of +10 gives
// key 59 plus 90 hundredths of a semitone.
TEST_P(SoundFontRootFrequency, FollowsKeyAndTune) {
    const RootCase& c = GetParam();
    Zone zone;
    zone.generators = c.generators;
    Font font = layered_font(c.version, {uses_instrument()}, {uses_sample(zone)});
    font.samples[0].pitch_correction = c.pitch_correction;
    open(font);
    // Built from the same float product and truncation, so that an exact comparison is possible.
    auto expected = static_cast<int32_t>(static_cast<float>(note_frequencies[c.key]) * bend_fine[c.bend_index]);
    EXPECT_EQ(only_sample().root_frequency, expected);
}

// The bend index matches hundredths of a semitone * 255 / 100, rounded down: 10 gives 25, 50 gives
// 127 and 90 gives 229. Tuning 6150 means key 61 and 50 hundredths; in 6130 the 30 is halved to 15
// by the scale tuning, giving 38. Root 100 above a range ending at 30 is lowered by 60 to 40. The
// names become parts of test names, so they hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    , SoundFontRootFrequency,
    ::testing::Values(
        RootCase{"v2_correction_down", 2, -10, {}, 60, 25},
        RootCase{"v2_correction_up", 2, 10, {}, 59, 229},
        RootCase{"v2_override_and_tune", 2, 0, {{SF_GEN_ROOT_KEY, 64}, {SF_GEN_COARSE_TUNE, -1}, {SF_GEN_FINE_TUNE, -50}}, 65, 127},
        RootCase{"v2_high_key_range", 2, 0, {{SF_GEN_ROOT_KEY, 100}, {SF_GEN_KEY_RANGE, 30 << 8}}, 40, 0},
        RootCase{"v1_tuning_half_rounds_up", 1, 0, {{SF_GEN_VERSION1_TUNING, 6150}}, 61, 127},
        RootCase{"v1_tuning_scaled", 1, 0, {{SF_GEN_VERSION1_TUNING, 6130}, {SF_GEN_SCALE_TUNING, 1}}, 61, 38},
        RootCase{"v1_root_key_shift", 1, 0, {{SF_GEN_ROOT_KEY, 62}, {SF_GEN_COARSE_TUNE, 1}}, 61, 0}),
    [](const auto& info) { return std::string(info.param.what); });

// Version 2 keeps the amount as given and uses 100 if there is none. Version 1 treats it as a
// switch: a nonzero amount such as 7 gives 50, and 0 gives 100.
TEST_F(SoundFontTest, ScaleTuningIsKeptPerRecord) {
    struct Case {
        uint16_t version;
        bool set;
        int32_t amount;
        int32_t expected;
    } cases[] = {{2, false, 0, 100}, {2, true, 50, 50}, {1, true, 7, 50}, {1, true, 0, 100}};
    for (const Case& c : cases) {
        Zone zone;
        if (c.set) zone.set(SF_GEN_SCALE_TUNING, c.amount);
        open(layered_font(c.version, {uses_instrument()}, {uses_sample(zone)}));
        EXPECT_EQ(only_record().scale_tuning, c.expected) << c.version << " " << c.amount;
        close_soundfont();
    }
}

TEST_F(SoundFontTest, ExcludedPresetsAndKeysMakeNothing) {
    Font melodic = layered_font(2, {uses_instrument()}, {uses_sample()}, 0, 5);
    melodic.presets.push_back({"Six", 6, 0, {uses_instrument()}});
    add_font_exclusion(0, 5, -1);
    open(melodic);
    EXPECT_EQ(node_of(0, 5), nullptr);
    EXPECT_EQ(tone_banks[0]->entries[5].name, nullptr);
    EXPECT_NE(node_of(0, 6), nullptr);
    close_soundfont();
    // The rules are kept apart from the open SoundFont, so they are cleared separately before the
    // second half adds its own.
    clear_font_rules();

    Font kit = layered_font(2, {uses_instrument()},
                            {uses_sample(Zone().key_range(36, 36)), uses_sample(Zone().key_range(38, 38))}, 128, 0);
    add_font_exclusion(128, 0, 36);
    open(kit);
    EXPECT_EQ(node_of(128, 0, 36), nullptr);
    // An excluded key leaves its slot unnamed as well, so the slot does not promise a sound that
    // has no node behind it.
    EXPECT_EQ(drum_sets[0]->entries[36].name, nullptr);
    EXPECT_NE(node_of(128, 0, 38), nullptr);
}

TEST_F(SoundFontTest, OrderRulesAndTheDefaultOrderReachTheNodes) {
    Font font = layered_font(2, {uses_instrument()}, {uses_sample()}, 0, 5);
    font.presets.push_back({"Six", 6, 0, {uses_instrument()}});
    add_font_order(0, 5, -1, 1);
    // The default order 2 goes to preset 6, which no rule matches; preset 5 takes the 1 from its
    // rule.
    open(font, 2);
    ASSERT_NE(node_of(0, 5), nullptr);
    EXPECT_EQ(node_of(0, 5)->order, 1);
    EXPECT_EQ(node_of(0, 6)->order, 2);
    // An order-1 instrument is found only when asked for with order 1.
    EXPECT_EQ(load_soundfont_instrument(0, 0, 5, -1), nullptr);
    Instrument* second = load_soundfont_instrument(1, 0, 5, -1);
    ASSERT_NE(second, nullptr);
    free_instrument(second);
}

// A ROM sample's sound is in a device's memory and not in the file's data, so there is nothing to
// load. Its zone was the only one, so neither a node nor a slot name remains.
TEST_F(SoundFontTest, RomSamplesNeverBecomeRecords) {
    Font font = layered_font(2, {uses_instrument()}, {uses_sample()});
    font.samples[0].type = SF_SAMPLE_ROM;
    open(font);
    EXPECT_EQ(count_nodes(), 0);
    EXPECT_EQ(tone_banks[0]->entries[0].name, nullptr);
}

// The sounding length is the loop end plus one point, 1001, while data_length still covers all
// 1500 points, or 3000 bytes.
TEST_F(SoundFontTest, SampleMode3EndsAtTheLoopEndButReadsTheWholeSample) {
    Font font;
    sf_writer::add_sample(font, "long", ramp(1500, 10), 44100, 60, 100, 1000);
    font.instruments.push_back({"Inst", {uses_sample(Zone().set(SF_GEN_SAMPLE_MODES, 3))}});
    font.presets.push_back({"Pre", 0, 0, {uses_instrument()}});
    open(font);
    const SfSampleRecord& record = only_record();
    EXPECT_EQ(record.sample.length, 1001 << FRACTION_BITS);
    EXPECT_EQ(record.sample.loop_start, 100 << FRACTION_BITS);
    EXPECT_EQ(record.sample.loop_end, 1000 << FRACTION_BITS);
    EXPECT_EQ(record.data_length, 1500 * 2);
    EXPECT_EQ(record.sample.mode_flags, MODE_16BIT | MODE_LOOP | MODE_SUSTAIN | MODE_ENVELOPE);
    Instrument* instrument = load_soundfont_instrument(0, 0, 0, -1);
    ASSERT_NE(instrument, nullptr);
    // Point 1400 lies beyond the sounding length of 1001; finding 1400 * 10 - 10000 = 4000 there
    // shows that the rest of the sample was read too.
    EXPECT_EQ(instrument->samples[0].data[1400], 1400 * 10 - 10000);
    free_instrument(instrument);
}

// The record's positions count from the moved start. The length is 200 - 10 - 10 = 180, the loop
// start 20 + 5 - 10 = 15 and the loop end 180 - 5 - 10 = 165. Ten skipped points move data_offset
// by 20 bytes.
TEST_F(SoundFontTest, OffsetsMoveThePositionsInsideTheSample) {
    Zone zone = Zone()
                    .set(SF_GEN_START_OFFSET, 10)
                    .set(SF_GEN_END_OFFSET, -10)
                    .set(SF_GEN_LOOP_START_OFFSET, 5)
                    .set(SF_GEN_LOOP_END_OFFSET, -5)
                    .set(SF_GEN_SAMPLE_MODES, 1);
    open(layered_font(2, {uses_instrument()}, {uses_sample(zone)}));
    const SfSampleRecord& record = only_record();
    EXPECT_EQ(record.sample.length, 180 << FRACTION_BITS);
    EXPECT_EQ(record.sample.loop_start, 15 << FRACTION_BITS);
    EXPECT_EQ(record.sample.loop_end, 165 << FRACTION_BITS);
    EXPECT_EQ(record.data_offset, soundfont_state.sample_data_position + 20);
    EXPECT_EQ(record.data_length, 360);
    EXPECT_EQ(record.sample.sample_rate, 22050);
    Instrument* instrument = load_soundfont_instrument(0, 0, 0, -1);
    ASSERT_NE(instrument, nullptr);
    // The first point read is number 10 of the ramp, with the value -9000.
    EXPECT_EQ(instrument->samples[0].data[0], 10 * 100 - 10000);
    free_instrument(instrument);
}

// A coarse offset counts in steps of 32768 points, so 3 puts the end 98304 points too far and 5
// does the same to the loop end. Both are cut back to the data chunk, 492 / 2 = 246 points with
// the padding included.
TEST_F(SoundFontTest, PositionsOutsideTheSampleDataAreLimitedToIt) {
    // The end lies far past the data and the loop past the end.
    Zone zone = Zone().set(SF_GEN_END_COARSE_OFFSET, 3).set(SF_GEN_LOOP_END_COARSE_OFFSET, 5).set(SF_GEN_SAMPLE_MODES, 1);
    open(layered_font(2, {uses_instrument()}, {uses_sample(zone)}));
    const SfSampleRecord& record = only_record();
    int32_t data_points = soundfont_state.sample_data_size / 2;
    EXPECT_EQ(record.sample.length, data_points << FRACTION_BITS);
    EXPECT_EQ(record.sample.loop_end, record.sample.length);
    EXPECT_EQ(record.data_length, soundfont_state.sample_data_size);
}

// A zone needs at least one point. A start offset of 32768 lies beyond the 246 points in the file,
// an end offset of -300 puts the end at -100, and -200 makes the end equal to the start. Each case
// has to warn and leave no node.
TEST_F(SoundFontTest, AZoneWithoutSampleDataIsSkipped) {
    struct Case {
        const char* what;
        Zone zone;
    } cases[] = {
        {"start past the data", Zone().set(SF_GEN_START_COARSE_OFFSET, 1)},
        {"end before the start", Zone().set(SF_GEN_END_OFFSET, -300)},
        {"empty", Zone().set(SF_GEN_END_OFFSET, -RAMP_POINTS)},
    };
    for (const Case& c : cases) {
        open(layered_font(2, {uses_instrument()}, {uses_sample(c.zone)}));
        EXPECT_EQ(count_nodes(), 0) << c.what;
        EXPECT_TRUE(warned("no sample data")) << c.what;
        close_soundfont();
    }
}

// Version 2 times are powers of two: an amount t means 2^(t / 1200) seconds, so -1200 is half a
// second and 1200 is two.
TEST_F(SoundFontTest, LoopingSamplesGetTheEnvelopeTable) {
    Zone zone = Zone()
                    .set(SF_GEN_SAMPLE_MODES, 1)
                    .set(SF_GEN_ATTACK, -1200)  // 500 ms
                    .set(SF_GEN_DECAY, 0)       // 1000 ms
                    .set(SF_GEN_SUSTAIN, 100)
                    .set(SF_GEN_RELEASE, 1200);  // 2000 ms
    open(layered_font(2, {uses_instrument()}, {uses_sample(zone)}));
    const Sample& s = only_sample();
    // control_ratio 22 at 44100 Hz, fast decay doubling every rate.
    const int32_t rates[6] = {4268352, 3483332, 276188, 533544, 838860800, 838860800};
    const int32_t levels[6] = {255 << 22, 250 << 22, 184 << 22, 5 << 22, 4 << 22, 4 << 22};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(s.envelope_rates[i], rates[i]) << i;
        EXPECT_EQ(s.envelope_levels[i], levels[i]) << i;
    }
    EXPECT_TRUE(s.mode_flags & MODE_ENVELOPE);
}

TEST_F(SoundFontTest, Version1EnvelopeTimesAreMilliseconds) {
    // Switches off the doubling of rates, so that the expected attack rate is the plain one. At
    // 100 ms it is 10670880; the test above has a fifth of it for 500 ms, doubled, which is
    // 4268352.
    engine_settings.fast_decay = 0;
    struct Case {
        int32_t sustain;
        int32_t level;
    } cases[] = {{48, 159}, {96, 0}, {120, 0}};
    // Read as a version 2 amount, an attack of 100 would last about 1.06 seconds and not 100 ms,
    // which would make the first rate about ten times smaller.
    for (const Case& c : cases) {
        Zone zone = Zone().set(SF_GEN_SAMPLE_MODES, 3).set(SF_GEN_ATTACK, 100).set(SF_GEN_SUSTAIN, c.sustain);
        open(layered_font(1, {uses_instrument()}, {uses_sample(zone)}));
        const Sample& s = only_sample();
        EXPECT_EQ(s.envelope_rates[0], 2 * 5335440) << c.sustain;
        EXPECT_EQ(s.envelope_levels[2], c.level << 22) << c.sustain;
        close_soundfont();
    }
}

// The attack generator is set but there is no loop mode, so it has no effect: the flags hold only
// the 16-bit mark, and rates and levels stay 0.
TEST_F(SoundFontTest, SamplesThatDoNotLoopHaveNoEnvelope) {
    open(layered_font(2, {uses_instrument()}, {uses_sample(Zone().set(SF_GEN_ATTACK, 100))}));
    const Sample& s = only_sample();
    EXPECT_EQ(s.mode_flags, MODE_16BIT);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(s.envelope_rates[i], 0);
        EXPECT_EQ(s.envelope_levels[i], 0);
    }
}

// A generator that is absent leaves its fields at 0, but a volume modulation that is set to 0
// still gives a tremolo depth of 1. The depth carries no sign: -200 gives 10 in version 2 and -64
// gives 3 in version 1.
TEST_F(SoundFontTest, TremoloAndVibratoDependOnVersion) {
    struct Case {
        uint16_t version;
        std::vector<sf_writer::Generator> generators;
        int32_t tremolo_depth, tremolo_phase_step, vibrato_depth, vibrato_step_interval;
    } cases[] = {
        {2, {}, 0, 0, 0, 0},
        {2, {{SF_GEN_MODULATION_TO_VOLUME, -200}, {SF_GEN_VIBRATO_TO_PITCH, 100}}, 10, 8176 << 15, 64, 214083450},
        {2, {{SF_GEN_MODULATION_TO_VOLUME, 0}, {SF_GEN_MODULATION_FREQUENCY, 5}, {SF_GEN_VIBRATO_TO_PITCH, 100}, {SF_GEN_VIBRATO_FREQUENCY, 9}},
         1, 0, 64, 1},
        {1, {{SF_GEN_MODULATION_TO_VOLUME, -64}, {SF_GEN_MODULATION_FREQUENCY, 5}, {SF_GEN_VIBRATO_TO_PITCH, 32}, {SF_GEN_VIBRATO_FREQUENCY, 9}},
         3, 5378 << 15, 192, 140819568},
    };
    for (const Case& c : cases) {
        Zone zone;
        zone.generators = c.generators;
        open(layered_font(c.version, {uses_instrument()}, {uses_sample(zone)}));
        const Sample& s = only_sample();
        EXPECT_EQ(s.tremolo_depth, c.tremolo_depth) << c.version;
        EXPECT_EQ(s.tremolo_phase_step, c.tremolo_phase_step) << c.version;
        EXPECT_EQ(s.tremolo_sweep_step, 0);
        EXPECT_EQ(s.vibrato_depth, c.vibrato_depth) << c.version;
        EXPECT_EQ(s.vibrato_step_interval, c.vibrato_step_interval) << c.version;
        EXPECT_EQ(s.vibrato_sweep_step, 0);
        close_soundfont();
    }
}

TEST_F(SoundFontTest, VibratoIntervalIsLimitedTo32Bits) {
    // Has to happen before opening, because the interval is worked out when the record is made.
    // Scaled from 214083450 at 44100 Hz it would be about 2.43 billion here, above the 2147483647
    // that an int32_t can hold.
    scope.output.rate = 500000;
    open(layered_font(2, {uses_instrument()}, {uses_sample(Zone().set(SF_GEN_VIBRATO_TO_PITCH, 100))}));
    EXPECT_EQ(only_sample().vibrato_step_interval, INT32_MAX);
}

// ---- what lies outside the tables ------------------------------------------

void put_u16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
    // SoundFont files store numbers with the low byte first, whatever the byte order of the
    // machine running the test.
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

// Returns the position behind the 4-byte id and the 4-byte size. It searches the raw bytes and
// takes the first match, so the id must not turn up earlier inside other data. A missing chunk
// throws, as position 0 would lead put_u16 to overwrite the file's header.
size_t chunk_data(const std::vector<uint8_t>& bytes, const char* id) {
    for (size_t i = 0; i + 4 <= bytes.size(); ++i)
        if (std::memcmp(&bytes[i], id, 4) == 0) return i + 8;
    throw std::runtime_error(std::string("no chunk ") + id);
}

// A case spoils either the Font before it is written or the bytes after, for values such as bag
// numbers that the writer works out itself. The function it does not need is null and is skipped.
struct BadCase {
    const char* what;
    const char* warning;
    void (*spoil_font)(Font&);
    void (*spoil_bytes)(std::vector<uint8_t>&);
};

// Names the case in test listings.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.what; }

// Runs the same check for each way of breaking preset 1, with the SoundFontTest helpers.
class SoundFontOutsideTheTables : public SoundFontTest, public ::testing::WithParamInterface<BadCase> {};

// Preset 0 of bank 0 is sound; preset 1 of bank 0 (over instrument 1) gets spoilt.
TEST_P(SoundFontOutsideTheTables, SkipsWhatIsOutsideAndKeepsTheRest) {
    Font font = layered_font(2, {uses_instrument()}, {uses_sample()});
    font.instruments.push_back({"Second", {uses_sample(Zone().key_range(30, 40))}});
    font.presets.push_back({"Second", 1, 0, {Zone().set(SF_GEN_INSTRUMENT, 1)}});
    if (GetParam().spoil_font) GetParam().spoil_font(font);
    std::vector<uint8_t> bytes = sf_writer::write_soundfont(font);
    if (GetParam().spoil_bytes) GetParam().spoil_bytes(bytes);
    open_bytes(bytes);
    EXPECT_NE(node_of(0, 0), nullptr);
    // A count of 1 along with the node of preset 0 shows that the spoilt preset is gone and the
    // sound one is untouched.
    EXPECT_EQ(count_nodes(), 1);
    EXPECT_TRUE(warned(GetParam().warning)) << GetParam().warning;
}

// The bank has instruments 0 and 1 and a closing record after them, so index 2 is inside the
// stored table but still no instrument. An amount of -1 is stored in 16 bits as 65535. The sample
// index is generators[1], behind the key range.
INSTANTIATE_TEST_SUITE_P(
    , SoundFontOutsideTheTables,
    ::testing::Values(
        BadCase{"instrument_generator_59", "generator operator above 58",
                [](Font& f) { f.instruments[1].zones[0].set(59, 1); }, nullptr},
        BadCase{"preset_generator_60", "generator operator above 58",
                [](Font& f) { f.presets[1].zones[0].set(60, 1); }, nullptr},
        BadCase{"instrument_index_beyond", "instrument index outside the table",
                [](Font& f) { f.presets[1].zones[0].generators[0].amount = 7; }, nullptr},
        BadCase{"instrument_index_terminal", "instrument index outside the table",
                [](Font& f) { f.presets[1].zones[0].generators[0].amount = 2; }, nullptr},
        BadCase{"instrument_index_65535", "instrument index outside the table",
                [](Font& f) { f.presets[1].zones[0].generators[0].amount = -1; }, nullptr},
        BadCase{"sample_index_beyond", "sample index outside the table",
                [](Font& f) { f.instruments[1].zones[0].generators[1].amount = 3; }, nullptr},
        BadCase{"bank_129", "bank above 128", [](Font& f) { f.presets[1].bank = 129; }, nullptr},
        BadCase{"preset_128", "preset number above 127", [](Font& f) { f.presets[1].preset = 128; }, nullptr},
        BadCase{"drum_key_200", "key outside 0..127",
                [](Font& f) {
                    // Only percussion nodes have a key of their own, so the preset is moved to
                    // bank 128 to test keys that lie outside the drum table altogether.
                    f.presets[1].bank = 128;
                    f.instruments[1].zones[0].generators[0].amount = sf_writer::range_amount(200, 220);
                },
                nullptr},
        BadCase{"high_key_130", "key outside 0..127",
                [](Font& f) { f.instruments[1].zones[0].generators[0].amount = sf_writer::range_amount(30, 130); },
                nullptr},
        BadCase{"root_key_200", "key outside 0..127",
                [](Font& f) { f.instruments[1].zones[0].set(SF_GEN_ROOT_KEY, 200); }, nullptr},
        BadCase{"root_key_negative", "key outside 0..127",
                [](Font& f) { f.instruments[1].zones[0].set(SF_GEN_ROOT_KEY, -3); }, nullptr},
        BadCase{"sample_rate_0", "sample rate 0",
                [](Font& f) {
                    // A second sample takes the bad rate, because preset 0 uses sample 0 and has
                    // to stay playable.
                    f.samples.push_back(f.samples[0]);
                    f.samples[1].sample_rate = 0;
                    f.instruments[1].zones[0].generators[1].amount = 1;
                },
                nullptr},
        // Preset 1's bags start at the terminal bag and run past the table.
        BadCase{"preset_bag_beyond", "preset bag outside the table", nullptr,
                [](std::vector<uint8_t>& b) {
                    // A preset header is 38 bytes long and has its first bag number at byte 24. A
                    // preset's bags end where those of the next header start, so both headers are
                    // changed.
                    put_u16(b, chunk_data(b, "phdr") + 1 * 38 + 24, 2);
                    put_u16(b, chunk_data(b, "phdr") + 2 * 38 + 24, 40);
                }},
        // Preset 1's bag (number 1) ends past the generators.
        BadCase{"preset_generator_beyond", "preset bag outside the table", nullptr,
                [](std::vector<uint8_t>& b) { put_u16(b, chunk_data(b, "pbag") + 2 * 4, 1000); }},
        BadCase{"instrument_bag_beyond", "instrument bag outside the table", nullptr,
                [](std::vector<uint8_t>& b) {
                    // An instrument header is 22 bytes long: a name of 20 bytes, then the first
                    // bag number.
                    put_u16(b, chunk_data(b, "inst") + 1 * 22 + 20, 2);
                    put_u16(b, chunk_data(b, "inst") + 2 * 22 + 20, 50);
                }},
        BadCase{"instrument_generator_beyond", "instrument bag outside the table", nullptr,
                [](std::vector<uint8_t>& b) { put_u16(b, chunk_data(b, "ibag") + 2 * 4, 900); }}),
    [](const auto& info) { return std::string(info.param.what); });

// A zone with a negative sample amount is a global zone; its amount is no
// default for the zones that name their own sample (it was once added to them,
// which sent them outside the table).
TEST_F(SoundFontTest, AGlobalZonesSampleAmountLeavesTheZonesTheirOwnSamples) {
    Font font = layered_font(2, {uses_instrument()}, {Zone().set(SF_GEN_SAMPLE, -5), uses_sample()});
    open(font);
    EXPECT_NE(node_of(0, 0), nullptr);
    // Were the global -5 added to the zone's index 0, the sum would lie outside the table and
    // bring up this warning.
    EXPECT_FALSE(warned("sample index outside the table"));
}

// The range 35..60 covers 26 keys, all over the one sample whose rate is 0. The fault belongs to
// the zone and not to a key, so there is one message and not 26.
TEST_F(SoundFontTest, ADrumZoneThatCannotSoundWarnsOnceForItsWholeRange) {
    Font font = layered_font(2, {uses_instrument()}, {uses_sample(Zone().key_range(35, 60))});
    font.presets[0].bank = 128;
    font.samples[0].sample_rate = 0;
    open(font);
    EXPECT_EQ(scope.recorder.count_messages("SoundFont bank 128 preset 0: a zone was skipped: sample rate 0"), 1);
    EXPECT_EQ(count_nodes(), 0);
}

TEST_F(SoundFontTest, FilesOfEveryLengthOpenSafely) {
    Font font = layered_font(2, {Zone().set(SF_GEN_PAN, 10), uses_instrument()},
                             {Zone().set(SF_GEN_SAMPLE_MODES, 1), uses_sample()});
    std::vector<uint8_t> whole = sf_writer::write_soundfont(font);
    // Cuts the file at every fifth length, starting with an empty one. The odd step puts cuts at
    // even and odd positions, so some fall in the middle of a 16-bit number.
    for (size_t length = 0; length < whole.size(); length += 5) {
        open_bytes(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(length)));
        for (const SfPresetNode* n = soundfont_state.presets; n; n = n->next) {
            // A cut file may give no nodes at all, but a node that was made has to be loadable
            // under its own order, bank, preset and key.
            Instrument* instrument = load_soundfont_instrument(n->order, n->bank, n->preset, n->key);
            ASSERT_NE(instrument, nullptr) << length;
            free_instrument(instrument);
        }
        close_soundfont();
    }
}

// ---- loading -----------------------------------------------------------------

TEST_F(SoundFontTest, LoadingReadsEachZonesDataNewestFirst) {
    // The second zone starts 50 points in, so its 150 points differ from the full 200 of the first
    // in length and content, and a swap of the two would be noticed.
    Font font = layered_font(2, {uses_instrument()},
                             {uses_sample(Zone().key_range(0, 59)),
                              uses_sample(Zone().key_range(60, 127).set(SF_GEN_START_OFFSET, 50))});
    open(font);
    Instrument* instrument = load_soundfont_instrument(0, 0, 0, -1);
    ASSERT_NE(instrument, nullptr);
    EXPECT_TRUE(scope.recorder.has_message("Loading SF bank0 prg0 note-1"));
    EXPECT_EQ(instrument->kind, KIND_SOUNDFONT);
    ASSERT_EQ(instrument->sample_count, 2);
    // The zone made last comes first in the instrument. This reference is valid only until the
    // instrument is freed, so the check after that goes through the second instrument.
    const Sample& last_made = instrument->samples[0];
    const Sample& first_made = instrument->samples[1];
    EXPECT_EQ(last_made.length, 150 << FRACTION_BITS);
    EXPECT_EQ(first_made.length, RAMP_POINTS << FRACTION_BITS);
    std::vector<int16_t> points = ramp(RAMP_POINTS);
    for (int32_t i = 0; i < 150; ++i) ASSERT_EQ(last_made.data[i], points[50 + i]) << i;
    for (int32_t i = 0; i < RAMP_POINTS; ++i) ASSERT_EQ(first_made.data[i], points[i]) << i;
    // The guard points repeat the last point.
    EXPECT_EQ(first_made.data[RAMP_POINTS], points[RAMP_POINTS - 1]);
    EXPECT_EQ(first_made.data[RAMP_POINTS + 1], points[RAMP_POINTS - 1]);
    // A second load shares the data of the first, which outlives the first.
    Instrument* again = load_soundfont_instrument(0, 0, 0, -1);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->samples[0].data, last_made.data);
    free_instrument(instrument);
    for (int32_t i = 0; i < 150; ++i) ASSERT_EQ(again->samples[0].data[i], points[50 + i]) << i;
    free_instrument(again);
}

// Only bank 128, preset 0, key 36 exists. The three failing requests each miss it in one respect:
// another key, another preset, and the melodic bank.
TEST_F(SoundFontTest, UnknownPresetsAndKeysLoadNothing) {
    open(layered_font(2, {uses_instrument()}, {uses_sample(Zone().key_range(36, 36))}, 128, 0));
    EXPECT_EQ(load_soundfont_instrument(0, 128, 0, 37), nullptr);
    EXPECT_EQ(load_soundfont_instrument(0, 128, 1, 36), nullptr);
    EXPECT_EQ(load_soundfont_instrument(0, 0, 0, -1), nullptr);
    Instrument* drum = load_soundfont_instrument(0, 128, 0, 36);
    ASSERT_NE(drum, nullptr);
    EXPECT_TRUE(scope.recorder.has_message("Loading SF bank128 prg0 note36"));
    free_instrument(drum);
}

TEST_F(SoundFontTest, AShortReadOfSampleDataGivesSilence) {
    Font font = layered_font(2, {uses_instrument()}, {uses_sample()});
    std::vector<uint8_t> bytes = sf_writer::write_soundfont(font);
    open_bytes(bytes);
    // The file shrinks under the open SoundFont, into the middle of the sample.
    int32_t kept_points = 60;
    // Cuts the file 60 points, or 120 bytes, into the sample data. The tables in front stay whole,
    // and the record still asks for all 200 points.
    bytes.resize(static_cast<size_t>(soundfont_state.sample_data_position) + 2 * kept_points);
    dir.write("short.sf2", bytes);
    std::fclose(soundfont_state.stream);
    // The replacement stream goes into the global state, so closing the SoundFont at the end of
    // the test closes this one.
    soundfont_state.stream = std::fopen(dir.file("short.sf2").c_str(), "rb");
    ASSERT_NE(soundfont_state.stream, nullptr);
    Instrument* instrument = load_soundfont_instrument(0, 0, 0, -1);
    ASSERT_NE(instrument, nullptr);
    std::vector<int16_t> points = ramp(RAMP_POINTS);
    const Sample& s = instrument->samples[0];
    for (int32_t i = 0; i < kept_points; ++i) ASSERT_EQ(s.data[i], points[i]) << i;
    // The points that could not be read are 0, and so are the guard points, which repeat the last
    // point of the sample.
    for (int32_t i = kept_points; i < RAMP_POINTS + SAMPLE_GUARD_POINTS; ++i) ASSERT_EQ(s.data[i], 0) << i;
    free_instrument(instrument);
}

TEST_F(SoundFontTest, AClosedStreamIsOpenedAgainByName) {
    open(layered_font(2, {uses_instrument()}, {uses_sample()}));
    std::fclose(soundfont_state.stream);
    // The pointer has to be cleared after fclose: null is what tells the loader to open the file
    // again, while the old value would still look like an open stream.
    soundfont_state.stream = nullptr;
    Instrument* instrument = load_soundfont_instrument(0, 0, 0, -1);
    ASSERT_NE(instrument, nullptr);
    EXPECT_NE(soundfont_state.stream, nullptr);
    free_instrument(instrument);

    // The name is copied before the file is removed, both for the removal and for the message
    // expected below.
    std::string name = soundfont_state.file_name;
    std::fclose(soundfont_state.stream);
    soundfont_state.stream = nullptr;
    std::remove(name.c_str());
    EXPECT_EQ(load_soundfont_instrument(0, 0, 0, -1), nullptr);
    EXPECT_TRUE(scope.recorder.has_message("can't open soundfont file " + name));
}

TEST_F(SoundFontTest, WithoutASoundFontNothingLoads) {
    EXPECT_EQ(load_soundfont_instrument(0, 0, 0, -1), nullptr);
    EXPECT_TRUE(scope.recorder.messages.empty());
}

// Sets the output rate to 22050 Hz, half the rate of the sample used with it.
class SoundFontAtHalfRate : public SoundFontTest {
protected:
    SoundFontAtHalfRate() : SoundFontTest(22050) {}
};

TEST_F(SoundFontAtHalfRate, AntialiasingFiltersSamplesAboveTheOutputRate) {
    Font font;
    std::vector<int16_t> buzz;
    // The sign changes with every point, the fastest tone the sample can hold: 22050 Hz at a rate
    // of 44100. The output at 22050 Hz reaches only up to 11025.
    for (int32_t i = 0; i < 400; ++i) buzz.push_back(static_cast<int16_t>(i % 2 ? 8000 : -8000));
    sf_writer::add_sample(font, "buzz", buzz, 44100, 60, 0, 0);
    font.instruments.push_back({"Inst", {uses_sample()}});
    font.presets.push_back({"Pre", 0, 0, {uses_instrument()}});
    open(font);

    Instrument* raw = load_soundfont_instrument(0, 0, 0, -1);
    ASSERT_NE(raw, nullptr);
    // Point 200 is even and so still has its written -8000: without the setting the data is left
    // alone.
    EXPECT_EQ(raw->samples[0].data[200], -8000);
    free_instrument(raw);

    engine_settings.antialiasing = 1;
    Instrument* filtered = load_soundfont_instrument(0, 0, 0, -1);
    ASSERT_NE(filtered, nullptr);
    EXPECT_TRUE(scope.recorder.has_message("Antialiasing: Fsample=44100KHz"));
    const Sample& s = filtered->samples[0];
    // Filtering keeps all 400 points; it does not change the sample's rate or length.
    EXPECT_EQ(s.length, 400 << FRACTION_BITS);
    // A tone at the sample's Nyquist rate lies far above the cutoff.
    for (int32_t i = 20; i < 380; ++i) ASSERT_LT(std::abs(s.data[i]), 800) << i;
    free_instrument(filtered);
}

// A drum without a loop has its data converted for its one note when it is loaded, and a
// sample_rate of 0 marks this. The looping drum keeps its 22050 and is resampled while it plays.
TEST_F(SoundFontTest, FixedNoteSamplesThatDoNotLoopArePreResampled) {
    open(layered_font(2, {uses_instrument()},
                      {uses_sample(Zone().key_range(36, 36)),
                       uses_sample(Zone().key_range(38, 38).set(SF_GEN_SAMPLE_MODES, 1))},
                      128, 0));
    Instrument* hit = load_soundfont_instrument(0, 128, 0, 36);
    Instrument* looped = load_soundfont_instrument(0, 128, 0, 38);
    ASSERT_NE(hit, nullptr);
    ASSERT_NE(looped, nullptr);
    EXPECT_EQ(hit->samples[0].sample_rate, 0);
    EXPECT_EQ(looped->samples[0].sample_rate, 22050);
    free_instrument(hit);
    free_instrument(looped);
}

// ---- velocity layers and drum key ranges, played ---------------------------

TEST_F(SoundFontTest, VelocityRangesIntersectAndReachTheRecords) {
    Font font = layered_font(2, {uses_instrument(Zone().velocity_range(1, 100))},
                             {uses_sample(Zone().velocity_range(50, 127)), uses_sample(),
                              uses_sample(Zone().velocity_range(0, 0))});
    open(font);
    const SfPresetNode* node = node_of(0, 0);
    ASSERT_NE(node, nullptr);
    // The zone whose range holds only velocity 0 (a note off) is left out.
    ASSERT_EQ(node->sample_count, 2);
    EXPECT_TRUE(warned("velocity range holds no velocity"));
    EXPECT_EQ(node->samples->sample.low_velocity, 1);
    EXPECT_EQ(node->samples->sample.high_velocity, 100);
    EXPECT_EQ(node->samples->next->sample.low_velocity, 50);
    EXPECT_EQ(node->samples->next->sample.high_velocity, 100);
}

// A high velocity of 0 stands for no range at all, since velocity 0 is a note off and cannot be
// the top of a real one.
TEST_F(SoundFontTest, ZonesWithoutAVelocityRangeAnswerEveryVelocity) {
    open(layered_font(2, {uses_instrument()}, {uses_sample()}));
    EXPECT_EQ(only_sample().high_velocity, 0);
}

// Plays notes through the engine with instruments loaded from the open SoundFont.
class SoundFontPlayTest : public SoundFontTest {
protected:
    SoundFontPlayTest() {
        reset_channels_and_voices();
        update_amp_factor();
        // The volumes are set after the reset, which would put them back to its own values.
        // Channel 0 plays melodic notes and channel 9 the drums.
        channels[0].volume = 127;
        channels[9].volume = 127;
    }
    // Runs before the base destructor, so the voices are cleared before the SoundFont is closed.
    ~SoundFontPlayTest() override { reset_channels_and_voices(); }

    static void press(uint8_t channel, uint8_t note, uint8_t velocity) {
        note_on(MidiEvent{0, channel, EV_NOTE_ON, note, velocity});
    }
    // Collects the voices in table order. The pointers lead into the global table, so a reset
    // changes what they show.
    static std::vector<const Voice*> voices_on() {
        std::vector<const Voice*> on;
        for (const Voice& voice : voice_table)
            if (voice.status == VOICE_ON) on.push_back(&voice);
        return on;
    }
};

// A stereo piano in three velocity layers, each a left and a right sample at its
// own attenuation; the samples' roots tell the layers apart.
Font three_layer_piano() {
    // Every layer has attenuation 100 * (2 - layer), so 200, 100 and 0, and root key 50 + layer.
    // With two sides each that makes six samples and six zones.
    Font font;
    std::vector<Zone> zones;
    const int32_t ranges[3][2] = {{1, 50}, {51, 100}, {101, 127}};
    for (int32_t layer = 0; layer < 3; ++layer) {
        for (int32_t side = 0; side < 2; ++side) {
            uint16_t index = sf_writer::add_sample(font, "layer", ramp(RAMP_POINTS), 22050,
                                                   static_cast<uint8_t>(50 + layer), 20, 180);
            zones.push_back(Zone()
                                .velocity_range(ranges[layer][0], ranges[layer][1])
                                .set(SF_GEN_PAN, side == 0 ? -500 : 500)
                                .set(SF_GEN_ATTENUATION, 100 * (2 - layer))
                                .set(SF_GEN_SAMPLE, index));
        }
    }
    font.instruments.push_back({"Piano", zones});
    font.presets.push_back({"Piano", 0, 0, {uses_instrument()}});
    return font;
}

TEST_F(SoundFontPlayTest, EachVelocityStartsOneLayerAtThatLayersLevel) {
    open(three_layer_piano());
    // The instrument is handed over to piano, which keeps it in the slot that channel 0 plays
    // from, so the test does not free it itself.
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, load_soundfont_instrument(0, 0, 0, -1));
    ASSERT_NE(piano.get(), nullptr);
    ASSERT_EQ(piano.get()->sample_count, 6);
    const uint8_t velocities[3] = {30, 80, 120};
    for (int32_t layer = 0; layer < 3; ++layer) {
        // Each layer starts with silent voices, otherwise those of the layer before would be
        // counted too. The reset also undoes the channel volume, which is why it is set again.
        reset_channels_and_voices();
        channels[0].volume = 127;
        press(0, 60, velocities[layer]);
        std::vector<const Voice*> on = voices_on();
        ASSERT_EQ(on.size(), 2u) << layer;
        // The layers play at 10^-0.1, 10^-0.05 and 1, about 0.794, 0.891 and 1. For the loudest,
        // velocity 120 gives 120 * 127 * 127 * 0.45 / 2^20, about 0.83.
        auto volume = static_cast<float>(std::pow(10.0, -100.0 * (2 - layer) / 2000.0));
        for (const Voice* voice : on) {
            EXPECT_EQ(voice->sample->root_frequency, note_frequencies[50 + layer]) << layer;
            EXPECT_FLOAT_EQ(voice->sample->volume, volume) << layer;
            // Fully left or right: 2^-20 of velocity x volume x expression x amplification.
            EXPECT_FLOAT_EQ(voice->left_level,
                            static_cast<float>(velocities[layer]) * 127 * 127 * 0.45f * volume / (1 << 20))
                << layer;
        }
        // Both voices have the same left_level, so it is the pan mode that tells the left one from
        // the right one.
        EXPECT_NE(on[0]->pan_mode, on[1]->pan_mode);
    }
}

TEST_F(SoundFontPlayTest, ADrumZoneOverTwoKeysPlaysOnEachAtItsOwnPitch) {
    Font font;
    std::vector<int16_t> tone;
    // A sawtooth of 40 points per period, from -10000 to 9500, without a loop, so that the drum is
    // resampled when it is loaded.
    for (int32_t i = 0; i < 2000; ++i) tone.push_back(static_cast<int16_t>(i % 40 * 500 - 10000));
    sf_writer::add_sample(font, "kick", tone, 44100, 60, 0, 0);
    font.instruments.push_back({"Kick", {uses_sample(Zone().key_range(35, 36))}});
    font.presets.push_back({"Standard", 0, 128, {uses_instrument()}});
    open(font);
    // The one zone is loaded once per key, each time into the drum slot of that key, so each note
    // has data of its own.
    InstalledInstrument low(SlotTable::DRUM_SET, 0, 35, load_soundfont_instrument(0, 128, 0, 35));
    InstalledInstrument high(SlotTable::DRUM_SET, 0, 36, load_soundfont_instrument(0, 128, 0, 36));
    ASSERT_NE(low.get(), nullptr);
    ASSERT_NE(high.get(), nullptr);
    press(9, 35, 100);
    press(9, 36, 100);
    std::vector<const Voice*> on = voices_on();
    ASSERT_EQ(on.size(), 2u);
    EXPECT_EQ(on[0]->sample, &low.sample(0));
    EXPECT_EQ(on[1]->sample, &high.sample(0));
    EXPECT_EQ(on[0]->base_frequency, note_frequencies[35]);
    EXPECT_EQ(on[1]->base_frequency, note_frequencies[36]);
    // Each key's data was resampled for its own note: 2000 points of a root-60
    // sample at 44100 Hz become 2000 x 2^((60 - key) / 12) points at the output rate.
    for (int32_t key : {35, 36}) {
        const Sample& sample = (key == 35 ? low : high).sample(0);
        EXPECT_EQ(sample.sample_rate, 0);
        // Key 36 is two octaves below the root, which gives 8000 points; key 35 gives about 8476.
        // The check allows 1% for rounding.
        double expected = 2000.0 * std::pow(2.0, (60 - key) / 12.0);
        EXPECT_NEAR((sample.length >> FRACTION_BITS) / expected, 1.0, 0.01) << key;
    }
}

// ---- the writer at the size of a whole bank ----------------------------------

Font general_bank() {
    // Samples are 64 to 103 points long, so the loop 8..56 fits even the shortest, and their roots
    // run from 40 to 79.
    Font font;
    for (int32_t s = 0; s < 40; ++s)
        sf_writer::add_sample(font, "wave" + std::to_string(s), ramp(64 + s, 50), 22050, static_cast<uint8_t>(40 + s),
                              8, 56);
    for (int32_t program = 0; program < 128; ++program) {
        // Instruments are added in program order, so the program number is also the instrument
        // index. The first zone is global and sets the loop mode for the two halves of the
        // keyboard; program 39 wraps round to sample 0 for its upper half.
        font.instruments.push_back({"Program" + std::to_string(program),
                                    {Zone().set(SF_GEN_SAMPLE_MODES, 1),
                                     Zone().key_range(0, 63).set(SF_GEN_SAMPLE, program % 40),
                                     Zone().key_range(64, 127).set(SF_GEN_SAMPLE, (program + 1) % 40)}});
        font.presets.push_back({"Program" + std::to_string(program), static_cast<uint16_t>(program), 0,
                                {Zone().set(SF_GEN_INSTRUMENT, program)}});
    }
    std::vector<Zone> kit;
    for (int32_t key = 35; key <= 81; ++key) kit.push_back(Zone().key_range(key, key).set(SF_GEN_SAMPLE, key % 40));
    font.instruments.push_back({"Kit", kit});
    // The 128 programs took the instrument indexes 0..127, so the kit is number 128.
    font.presets.push_back({"Kit", 0, 128, {Zone().set(SF_GEN_INSTRUMENT, 128)}});
    return font;
}

TEST_F(SoundFontTest, AWholeBankIsWrittenTheSameWayEachTimeAndReadBack) {
    Font font = general_bank();
    std::vector<uint8_t> first = sf_writer::write_soundfont(font);
    // Compares with a font built anew, so that neither building nor writing may depend on leftover
    // state or unset bytes.
    EXPECT_EQ(first, sf_writer::write_soundfont(general_bank()));
    open_bytes(first);
    // One node for each of the 128 programs and one for each of the 47 keys from 35 to 81.
    EXPECT_EQ(count_nodes(), 128 + 47);
    for (int32_t program : {0, 64, 127}) {
        ASSERT_NE(node_of(0, program), nullptr) << program;
        // The global zone only passes its loop mode on and makes no record of its own.
        EXPECT_EQ(node_of(0, program)->sample_count, 2);
        EXPECT_EQ(tone_banks[0]->entries[program].name, "Program" + std::to_string(program));
    }
    EXPECT_EQ(only_sample(128, 0, 81).fixed_note, 81);
    EXPECT_STREQ(drum_sets[0]->entries[35].name, "Kit");
}

}  // namespace

// ---- a real General MIDI bank from Debian's timgm6mb-soundfont package -------

namespace {

constexpr const char* DEBIAN_BANK = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// Checks only limits that hold for any playable sample, since the exact contents of the bank are
// not known here. An ASSERT leaves this function but not the test that called it, so callers have
// to deal with a null instrument themselves.
void expect_sane(const Instrument* instrument, const std::string& what) {
    ASSERT_NE(instrument, nullptr) << what;
    EXPECT_EQ(instrument->kind, KIND_SOUNDFONT) << what;
    ASSERT_GT(instrument->sample_count, 0) << what;
    for (int32_t i = 0; i < instrument->sample_count; ++i) {
        const Sample& s = instrument->samples[i];
        int32_t points = s.length >> FRACTION_BITS;
        ASSERT_GT(points, 0) << what << " sample " << i;
        EXPECT_LE(s.loop_start, s.loop_end) << what << " sample " << i;
        EXPECT_LE(s.loop_end, s.length) << what << " sample " << i;
        EXPECT_GT(s.root_frequency, 0) << what << " sample " << i;
        EXPECT_LE(s.low_frequency, s.high_frequency) << what << " sample " << i;
        EXPECT_LE(s.panning, 127) << what << " sample " << i;
        EXPECT_GT(s.volume, 0.0f) << what << " sample " << i;
        EXPECT_LE(s.volume, 1.0f) << what << " sample " << i;
        // Sums of 16-bit values can pass the 32-bit limit from about 65536 points on, hence the
        // wider type.
        int64_t energy = 0;
        for (int32_t k = 0; k < points; ++k) energy += std::abs(s.data[k]);
        // An average above 10 rules out data that was read as silence.
        EXPECT_GT(energy / points, 10) << what << " sample " << i;
    }
}

}  // namespace

TEST_F(SoundFontTest, DebianGeneralMidiBankLoadsProgramsAndDrums) {
    // The bank is an optional package, so a system without it skips the test and does not fail it.
    if (FILE* probe = std::fopen(DEBIAN_BANK, "rb")) {
        std::fclose(probe);
    } else {
        GTEST_SKIP() << DEBIAN_BANK << " is not installed";
    }
    open_soundfont(DEBIAN_BANK, 0);
    ASSERT_NE(soundfont_state.stream, nullptr);
    EXPECT_EQ(soundfont_state.version_major, 2);
    for (int32_t program = 0; program < 128; ++program)
        EXPECT_NE(tone_banks[0]->entries[program].name, nullptr) << program;
    // In General MIDI, counted from 0, these are a piano, a violin and a flute.
    for (int32_t program : {0, 40, 73}) {
        Instrument* instrument = load_soundfont_instrument(0, 0, program, -1);
        expect_sane(instrument, "program " + std::to_string(program));
        // Some sample answers middle C.
        bool covers = false;
        // The null check is needed because a failed expect_sane does not end the test.
        for (int32_t i = 0; instrument && i < instrument->sample_count; ++i)
            covers |= instrument->samples[i].low_frequency <= note_frequencies[60] &&
                      note_frequencies[60] <= instrument->samples[i].high_frequency;
        EXPECT_TRUE(covers) << program;
        free_instrument(instrument);
    }
    // Bass drum, snare and closed hi-hat in the General MIDI drum map.
    for (int32_t key : {36, 38, 42}) {
        EXPECT_NE(drum_sets[0]->entries[key].name, nullptr) << key;
        Instrument* drum = load_soundfont_instrument(0, 128, 0, key);
        expect_sane(drum, "drum " + std::to_string(key));
        if (drum) {
            EXPECT_EQ(drum->samples[0].fixed_note, key);
        }
        free_instrument(drum);
    }
}
