#include "instruments/banks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "engine/settings.h"
#include "input/search_path.h"
#include "instruments/config_file.h"
#include "support/bank_tables.h"
#include "support/recorder.h"
#include "tools/fixtures/patch_writer.h"

namespace {

// Stands in for the SoundFont: hands out an instrument for one order and records
// every question.
struct SoundFontStandIn {
    int32_t answers_order = -2;  // none
    // One entry per question, in the order asked: order, bank, preset, key.
    std::vector<std::tuple<int32_t, int32_t, int32_t, int32_t>> asked;
};
// Global because the source is installed as a plain function, which has no object to keep its
// state in.
SoundFontStandIn stand_in;

// The smallest instrument that free_instrument() can release: it has a kind and no samples. It
// comes from alloc_or_exit because the bank code takes it over like one it loaded itself.
Instrument* make_soundfont_instrument() {
    auto* instrument = static_cast<Instrument*>(alloc_or_exit(sizeof(Instrument)));
    instrument->kind = KIND_SOUNDFONT;
    instrument->sample_count = 0;
    instrument->samples = nullptr;
    return instrument;
}

// Records the question before it decides, so refused questions are counted too. Each answer is a
// new instrument, owned by the slot that receives it.
Instrument* stand_in_source(int32_t order, int32_t bank, int32_t preset, int32_t key) {
    stand_in.asked.emplace_back(order, bank, preset, key);
    return order == stand_in.answers_order ? make_soundfont_instrument() : nullptr;
}

// Allocated with malloc, terminator included, because slot names are released with free.
char* copy_name(const std::string& name) {
    auto* copy = static_cast<char*>(std::malloc(name.size() + 1));
    std::memcpy(copy, name.c_str(), name.size() + 1);
    return copy;
}

class BanksTest : public ::testing::Test {
protected:
    RecordingScope recording;
    BankTablesScope tables;
    TempDir dir;

    BanksTest() {
        stand_in = SoundFontStandIn{};
        soundfont_instrument_source = stand_in_source;
    }

    // A looped, enveloped patch: what the drum defaults take away is visible.
    std::string write_looped_patch(const std::string& name) {
        // 32 points a cycle for 4 cycles give 128 points with a peak of 12000; the default
        // instrument test relies on both numbers.
        write_patch(dir.file(name), single_sample_patch(sine_patch_sample(32, 4, 12000, true)));
        return dir.file(name);
    }

    // Gives a slot a name and sets its options to -1, "not given", so that the loader applies its
    // own defaults. The previous name is released first. The instrument field is left as it is:
    // the caller marks the slot through the returned reference if it is to be loaded.
    static ToneBankEntry& name_slot(ToneBank* bank, int32_t index, const std::string& name) {
        ToneBankEntry& entry = bank->entries[index];
        std::free(entry.name);
        entry.name = copy_name(name);
        entry.fixed_note = entry.amplification = entry.panning = -1;
        entry.strip_loop = entry.strip_envelope = entry.strip_tail = -1;
        return entry;
    }

    // Compares the whole text and returns the first match or nullptr. The pointer leads into the
    // recorder's list, so use it before more messages are recorded.
    const RecordedMessage* find(const std::string& text) const {
        for (const auto& m : recording.recorder.messages) {
            if (m.text == text) return &m;
        }
        return nullptr;
    }

    // Returns the number of messages when the text is absent, so a result must be compared with
    // that size before it is used as an index.
    size_t index_of(const std::string& text) const {
        const auto& messages = recording.recorder.messages;
        for (size_t i = 0; i < messages.size(); ++i) {
            if (messages[i].text == text) return i;
        }
        return messages.size();
    }
};

// The empty slot in bank 5 counts as one failure and is cleared, and the same program in bank 0
// gets marked. One call does both, so bank 0 has to be filled after the higher banks or the new
// mark would be left over.
TEST_F(BanksTest, UnmappedSlotAboveBankZeroFallsBackToBankZero) {
    ToneBank* bank5 = tone_bank_at(5);
    bank5->entries[10].instrument = INSTRUMENT_TO_LOAD;
    name_slot(tone_banks[0], 10, write_looped_patch("organ.pat"));

    EXPECT_EQ(load_missing_instruments(), 1);
    const RecordedMessage* warning = find("No instrument mapped to tone bank 5, program 10");
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->kind, MSG_WARNING);
    EXPECT_EQ(warning->level, LEVEL_VERBOSE);
    EXPECT_EQ(bank5->entries[10].instrument, nullptr);
    ASSERT_TRUE(is_loaded(tone_banks[0]->entries[10].instrument));
    EXPECT_EQ(tone_banks[0]->entries[10].instrument->kind, KIND_PATCH);
}

// Drum sets fall back among themselves: note 36 is marked in drum set 0, not in tone bank 0. It
// has no name there either, which makes the second failure.
TEST_F(BanksTest, UnmappedDrumSlotMarksDrumSetZero) {
    ToneBank* drums = drum_set_at(8);
    drums->entries[36].instrument = INSTRUMENT_TO_LOAD;
    EXPECT_EQ(load_missing_instruments(), 2);  // drum set 8 and then drum set 0
    EXPECT_NE(find("No instrument mapped to drum set 8, note 36"), nullptr);
    EXPECT_NE(find("No instrument mapped to drum set 0, note 36 - this instrument will not be heard"), nullptr);
    EXPECT_EQ(drum_sets[0]->entries[36].instrument, nullptr);
    EXPECT_EQ(tone_banks[0]->entries[36].instrument, nullptr);
}

// Bank 0 has nothing to fall back to, so its warning comes at the normal level, while the one for
// a higher bank is verbose.
TEST_F(BanksTest, UnmappedSlotOfBankZeroWillNotBeHeard) {
    tone_banks[0]->entries[10].instrument = INSTRUMENT_TO_LOAD;
    EXPECT_EQ(load_missing_instruments(), 1);
    const RecordedMessage* warning =
        find("No instrument mapped to tone bank 0, program 10 - this instrument will not be heard");
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->kind, MSG_WARNING);
    EXPECT_EQ(warning->level, LEVEL_NORMAL);
    EXPECT_EQ(tone_banks[0]->entries[10].instrument, nullptr);
}

// Writing the mark over a loaded slot would lose the only pointer to its instrument. The failure
// in bank 2 is still counted.
TEST_F(BanksTest, FallbackMarkLeavesALoadedBankZeroSlotAlone) {
    tone_bank_at(2)->entries[4].instrument = INSTRUMENT_TO_LOAD;
    Instrument* held = make_soundfont_instrument();
    tone_banks[0]->entries[4].instrument = held;
    EXPECT_EQ(load_missing_instruments(), 1);
    EXPECT_EQ(tone_banks[0]->entries[4].instrument, held);
}

TEST_F(BanksTest, MissingDrumPatchIsReportedByLoaderThenByBank) {
    std::string name = dir.file("no_such_drum");
    name_slot(drum_sets[0], 38, name).instrument = INSTRUMENT_TO_LOAD;
    EXPECT_EQ(load_missing_instruments(), 1);
    // index_of() gives the message count for a missing text. Once not_loaded is known to be a real
    // index, a smaller not_found proves both that the message exists and that the loader spoke
    // first.
    size_t not_found = index_of("Instrument `" + name + "' can't be found.");
    size_t not_loaded = index_of("Couldn't load instrument " + name + " (drum set 0, note 38)");
    ASSERT_LT(not_loaded, recording.recorder.messages.size());
    EXPECT_LT(not_found, not_loaded);
    EXPECT_EQ(recording.recorder.messages[not_loaded].kind, MSG_ERROR);
    EXPECT_EQ(drum_sets[0]->entries[38].instrument, nullptr);
}

// The search runs in three steps: the SoundFont at order 0, the patch file, then the SoundFont at
// order 1. The first that yields an instrument ends it.
TEST_F(BanksTest, SoundFontOrderDecidesAgainstThePatch) {
    struct Case {
        const char* what;
        int32_t answers_order;
        bool patch_exists;
        int32_t expected_kind;  // -1: nothing loads
        // One question if order 0 or the patch settles the matter, two if the search goes on to
        // order 1.
        size_t questions;
    };
    const Case cases[] = {
        {"order 0 comes before the patch", 0, true, KIND_SOUNDFONT, 1},
        {"order 1 gives way to a patch that loads", 1, true, KIND_PATCH, 1},
        {"order 1 stands in for a missing patch", 1, false, KIND_SOUNDFONT, 2},
        {"higher orders are never used", 2, false, -1, 2},
        {"no SoundFont instrument and a patch", -2, true, KIND_PATCH, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one fixture, so messages and questions are cleared by hand; otherwise
        // the counts would add up from case to case.
        recording.recorder.messages.clear();
        stand_in = SoundFontStandIn{c.answers_order, {}};
        std::string name = dir.file("piano.pat");
        if (c.patch_exists) write_looped_patch("piano.pat");
        ToneBankEntry& slot = name_slot(tone_banks[0], 0, name);
        slot.instrument = INSTRUMENT_TO_LOAD;

        // Fills tone bank 0 alone (false: not a drum set) and returns its failures, here 0 or 1 as
        // one slot is marked.
        EXPECT_EQ(fill_bank(false, 0), c.expected_kind == -1 ? 1 : 0);
        if (c.expected_kind == -1) {
            EXPECT_EQ(slot.instrument, nullptr);
        } else {
            ASSERT_TRUE(is_loaded(slot.instrument));
            EXPECT_EQ(slot.instrument->kind, c.expected_kind);
        }
        // The patch is not even opened when order 0 answers.
        EXPECT_EQ(find("Loading instrument " + name) != nullptr, c.answers_order != 0 && c.patch_exists);
        ASSERT_EQ(stand_in.asked.size(), c.questions);
        // For a melodic slot the question names the bank and the program; key -1 means that no
        // single key is wanted.
        EXPECT_EQ(stand_in.asked[0], std::make_tuple(0, 0, 0, -1));
        if (c.questions > 1) {
            EXPECT_EQ(stand_in.asked[1], std::make_tuple(1, 0, 0, -1));
        }

        // Undoes the case: the slot must not keep a released instrument, and the file has to go
        // because the next case may need the patch to be missing. Removing a file that was not
        // written does no harm.
        free_instrument(slot.instrument);
        slot.instrument = nullptr;
        std::remove(name.c_str());
    }
}

// A drum question is built differently from a melodic one: the bank is 128, the drum set's number
// becomes the preset and the note becomes the key. The patch is missing, so both orders are asked.
TEST_F(BanksTest, DrumSetsAskTheSoundFontsPercussionBank) {
    ToneBank* drums = drum_set_at(25);
    name_slot(drums, 40, dir.file("absent")).instrument = INSTRUMENT_TO_LOAD;
    stand_in.answers_order = 1;
    EXPECT_EQ(load_missing_instruments(), 0);
    ASSERT_EQ(stand_in.asked.size(), 2u);
    EXPECT_EQ(stand_in.asked[0], std::make_tuple(0, 128, 25, 40));
    EXPECT_EQ(stand_in.asked[1], std::make_tuple(1, 128, 25, 40));
    ASSERT_TRUE(is_loaded(drums->entries[40].instrument));
    EXPECT_EQ(drums->entries[40].instrument->kind, KIND_SOUNDFONT);
}

// The same looped patch goes into three slots. With its options at -1 a drum plays at its own note
// and loses loop, sustain and envelope; explicit values, 0 included, override that; a melodic slot
// with -1 keeps the patch as stored.
TEST_F(BanksTest, DrumSlotDefaults) {
    std::string name = write_looped_patch("snare.pat");
    ToneBankEntry& plain = name_slot(drum_sets[0], 38, name);
    plain.instrument = INSTRUMENT_TO_LOAD;
    ToneBankEntry& kept = name_slot(drum_sets[0], 39, name);
    kept.instrument = INSTRUMENT_TO_LOAD;
    kept.fixed_note = 50;
    kept.strip_loop = 0;
    kept.strip_envelope = 0;
    ToneBankEntry& melodic = name_slot(tone_banks[0], 38, name);
    melodic.instrument = INSTRUMENT_TO_LOAD;

    EXPECT_EQ(load_missing_instruments(), 0);
    constexpr uint8_t LOOP_FLAGS = MODE_LOOP | MODE_SUSTAIN | MODE_ENVELOPE;
    ASSERT_TRUE(is_loaded(plain.instrument));
    const Sample& drum = plain.instrument->samples[0];
    EXPECT_EQ(drum.fixed_note, 38);  // sounds at its own note
    EXPECT_EQ(drum.mode_flags & LOOP_FLAGS, 0);
    ASSERT_TRUE(is_loaded(kept.instrument));
    EXPECT_EQ(kept.instrument->samples[0].fixed_note, 50);
    EXPECT_EQ(kept.instrument->samples[0].mode_flags & LOOP_FLAGS, LOOP_FLAGS);
    ASSERT_TRUE(is_loaded(melodic.instrument));
    EXPECT_EQ(melodic.instrument->samples[0].fixed_note, 0);
    EXPECT_EQ(melodic.instrument->samples[0].mode_flags & LOOP_FLAGS, LOOP_FLAGS);
}

// Each option must show in the loaded sample: an amplification of 50 is a percentage and gives a
// volume of 0.5, and cutting the tail ends the sample at its loop end.
TEST_F(BanksTest, SlotOptionsReachThePatch) {
    std::string name = write_looped_patch("lead.pat");
    ToneBankEntry& slot = name_slot(tone_banks[0], 3, name);
    slot.instrument = INSTRUMENT_TO_LOAD;
    slot.panning = 10;
    slot.amplification = 50;
    slot.strip_tail = 1;
    slot.strip_envelope = 1;
    EXPECT_EQ(load_missing_instruments(), 0);
    ASSERT_TRUE(is_loaded(slot.instrument));
    const Sample& sample = slot.instrument->samples[0];
    EXPECT_EQ(sample.panning, 10);
    EXPECT_FLOAT_EQ(sample.volume, 0.5f);
    EXPECT_EQ(sample.length, sample.loop_end);
    EXPECT_FALSE(sample.mode_flags & MODE_ENVELOPE);
}

TEST_F(BanksTest, OnlyMarkedSlotsAreFilledAndFailuresAreCounted) {
    std::string name = write_looped_patch("lead.pat");
    // A name alone loads nothing; the mark asks for the instrument.
    name_slot(tone_banks[0], 1, name);  // named but not wanted
    name_slot(tone_banks[0], 2, name).instrument = INSTRUMENT_TO_LOAD;
    name_slot(tone_banks[0], 3, dir.file("gone")).instrument = INSTRUMENT_TO_LOAD;
    tone_banks[0]->entries[4].instrument = INSTRUMENT_TO_LOAD;
    // The two failures are slot 3, whose file is missing, and slot 4, which has no name. Slot 2
    // loads in spite of them.
    EXPECT_EQ(load_missing_instruments(), 2);
    EXPECT_EQ(tone_banks[0]->entries[1].instrument, nullptr);
    EXPECT_TRUE(is_loaded(tone_banks[0]->entries[2].instrument));
    // Goes through all the banks, since a fallback can put marks in slots the test never touched.
    // Banks that were not created are null.
    for (int32_t b = 0; b < 128; ++b) {
        for (ToneBank* bank : {tone_banks[b], drum_sets[b]}) {
            if (!bank) continue;
            for (const ToneBankEntry& entry : bank->entries) EXPECT_NE(entry.instrument, INSTRUMENT_TO_LOAD);
        }
    }
}

TEST_F(BanksTest, FreeLoadedInstrumentsClearsEverySlotAndKeepsNames) {
    std::string name = write_looped_patch("lead.pat");
    name_slot(tone_banks[0], 2, name).instrument = INSTRUMENT_TO_LOAD;
    name_slot(tone_bank_at(7), 2, name).instrument = INSTRUMENT_TO_LOAD;
    name_slot(drum_set_at(3), 36, name).instrument = INSTRUMENT_TO_LOAD;
    ASSERT_EQ(load_missing_instruments(), 0);
    // The mark is not a real instrument, so it has to be told apart from a loaded one before
    // anything is released.
    tone_banks[0]->entries[9].instrument = INSTRUMENT_TO_LOAD;  // a mark is cleared, not freed
    Instrument* kept_default = make_soundfont_instrument();
    // The default instrument belongs to no slot and must outlast the clearing of the banks.
    default_instrument = kept_default;

    free_loaded_instruments();
    for (ToneBank* bank : {tone_banks[0], tone_banks[7], drum_sets[3]}) {
        for (const ToneBankEntry& entry : bank->entries) EXPECT_EQ(entry.instrument, nullptr);
    }
    // With the names kept, the same slots can be marked and loaded again later.
    EXPECT_STREQ(tone_banks[7]->entries[2].name, name.c_str());
    EXPECT_STREQ(drum_sets[3]->entries[36].name, name.c_str());
    EXPECT_EQ(default_instrument, kept_default);
}

TEST_F(BanksTest, SetDefaultInstrument) {
    std::string name = write_looped_patch("default.pat");
    ASSERT_EQ(set_default_instrument(name.c_str()), 0);
    // Success also switches the initial program to -1.
    EXPECT_EQ(initial_program, -1);
    ASSERT_NE(default_instrument, nullptr);
    // Loaded as stored: loop and envelope kept, automatic volume, not cut.
    const Sample& sample = default_instrument->samples[0];
    EXPECT_TRUE(sample.mode_flags & MODE_LOOP);
    EXPECT_TRUE(sample.mode_flags & MODE_ENVELOPE);
    // The automatic volume scales the peak of 12000 up to full scale, a factor of about 2.73.
    EXPECT_FLOAT_EQ(sample.volume, 32768.0f / 12000.0f);
    // Lengths carry FRACTION_BITS fraction bits, so the 128 points are shifted up.
    EXPECT_EQ(sample.length, 128 << FRACTION_BITS);
    EXPECT_EQ(sample.fixed_note, 0);

    // A second one replaces the first (which is released).
    ASSERT_EQ(set_default_instrument(name.c_str()), 0);
    Instrument* second = default_instrument;

    // Moved off -1, which the earlier calls have already set, so that a change made by the failing
    // call would be seen.
    initial_program = 0;
    EXPECT_EQ(set_default_instrument(dir.file("missing").c_str()), -1);
    // The old instrument may be released only once the new one has loaded; a failed call leaves
    // both settings as they were.
    EXPECT_EQ(default_instrument, second);
    EXPECT_EQ(initial_program, 0);
}

}  // namespace
