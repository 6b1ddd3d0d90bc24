// Shared sample data: the zones, layers, presets and drum keys of a SoundFont
// that use a recording the same way hold one copy of it, prepared once, and
// the copy goes with the last instrument that holds it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/settings.h"
#include "instruments/banks.h"
#include "instruments/instrument.h"
#include "instruments/sample_cache.h"
#include "instruments/soundfont.h"
#include "support/bank_tables.h"
#include "support/recorder.h"
#include "tools/fixtures/soundfont_writer.h"

namespace {

using sf_writer::Font;
using sf_writer::Zone;

constexpr int32_t POINTS = 300;

std::vector<int16_t> wave(int32_t scale) {
    std::vector<int16_t> points;
    for (int32_t i = 0; i < POINTS; ++i) points.push_back(static_cast<int16_t>((i * scale) % 20000 - 10000));
    return points;
}

// Sample 0 loops and sounds through two velocity layers; presets 0 and 1 are
// the same instrument. Sample 1 is a one-shot drum under keys 36 and 37 (its
// own pitch each) and under key 38 with a later start; kits 0 and 8 are the
// same drum instrument.
Font sharing_font() {
    Font font;
    sf_writer::add_sample(font, "tone", wave(37), 44100, 60, 10, 290);
    sf_writer::add_sample(font, "drum", wave(91), 22050, 60, 0, 0);
    Zone soft, loud;
    soft.set(SF_GEN_VELOCITY_RANGE, sf_writer::range_amount(0, 63)).set(SF_GEN_ATTENUATION, 100);
    loud.set(SF_GEN_VELOCITY_RANGE, sf_writer::range_amount(64, 127));
    for (Zone* z : {&soft, &loud}) z->set(SF_GEN_SAMPLE_MODES, 1).set(SF_GEN_SAMPLE, 0);
    font.instruments.push_back({"tone", {soft, loud}});
    Zone low, high, late;
    low.key_range(36, 36).set(SF_GEN_SAMPLE, 1);
    high.key_range(37, 37).set(SF_GEN_SAMPLE, 1);
    late.key_range(38, 38).set(SF_GEN_START_OFFSET, 40).set(SF_GEN_SAMPLE, 1);
    font.instruments.push_back({"drums", {low, high, late}});
    for (uint16_t p : {0, 1}) font.presets.push_back({"tone", p, 0, {Zone().set(SF_GEN_INSTRUMENT, 0)}});
    for (uint16_t k : {0, 8}) font.presets.push_back({"kit", k, 128, {Zone().set(SF_GEN_INSTRUMENT, 1)}});
    return font;
}

class SampleSharing : public ::testing::Test {
protected:
    SampleSharing() : scope(44100) {
        dir.write("bank.sf2", sf_writer::write_soundfont(sharing_font()));
        open_soundfont(dir.file("bank.sf2").c_str(), 0);
    }
    ~SampleSharing() override {
        for (Instrument* i : loaded) free_instrument(i);
        close_soundfont();
        engine_settings = EngineSettings{};
    }

    Instrument* load(int32_t bank, int32_t preset, int32_t key = -1) {
        Instrument* instrument = load_soundfont_instrument(0, bank, preset, key);
        EXPECT_NE(instrument, nullptr);
        if (instrument) loaded.push_back(instrument);
        return instrument;
    }
    void unload(Instrument* instrument) {
        std::erase(loaded, instrument);
        free_instrument(instrument);
    }
    int32_t pre_resamplings() const { return scope.recorder.count_messages(" * pre-resampling for note 36 (C3)") +
                                             scope.recorder.count_messages(" * pre-resampling for note 37 (C#3)") +
                                             scope.recorder.count_messages(" * pre-resampling for note 38 (D3)"); }

    RecordingScope scope;
    BankTablesScope banks;
    TempDir dir;
    std::vector<Instrument*> loaded;
};

TEST_F(SampleSharing, VelocityLayersAndTwinPresetsHoldOneCopy) {
    const int32_t before = shared_sample_count();
    Instrument* first = load(0, 0);
    Instrument* twin = load(0, 1);
    ASSERT_EQ(first->sample_count, 2);
    ASSERT_EQ(twin->sample_count, 2);
    // One data for all four samples; each keeps its own level.
    EXPECT_EQ(first->samples[0].data, first->samples[1].data);
    EXPECT_EQ(twin->samples[0].data, first->samples[0].data);
    EXPECT_NE(first->samples[0].volume, first->samples[1].volume);
    EXPECT_EQ(shared_sample_count(), before + 1);
    const std::vector<int16_t> points = wave(37);
    for (int32_t i = 0; i < POINTS; ++i) ASSERT_EQ(twin->samples[1].data[i], points[static_cast<size_t>(i)]) << i;
}

TEST_F(SampleSharing, TheDataOutlivesEveryHolderButTheLast) {
    const int32_t before = shared_sample_count();
    Instrument* first = load(0, 0);
    Instrument* twin = load(0, 1);
    unload(first);
    EXPECT_EQ(shared_sample_count(), before + 1);
    // Still readable, and AddressSanitizer would see it if it had gone.
    const std::vector<int16_t> points = wave(37);
    for (int32_t i = 0; i < POINTS; ++i) ASSERT_EQ(twin->samples[0].data[i], points[static_cast<size_t>(i)]) << i;
    unload(twin);
    EXPECT_EQ(shared_sample_count(), before);
}

TEST_F(SampleSharing, EachFixedNoteIsAPreparationOfItsOwnSharedByEveryKit) {
    Instrument* kick = load(128, 0, 36);
    Instrument* other = load(128, 0, 37);
    Instrument* late = load(128, 0, 38);
    Instrument* kick_again = load(128, 8, 36);
    // Pre-resampled for notes 36, 37 and 38 once each: kit 8 takes kit 0's.
    EXPECT_EQ(pre_resamplings(), 3);
    EXPECT_NE(kick->samples[0].data, other->samples[0].data);
    EXPECT_NE(kick->samples[0].data, late->samples[0].data);
    EXPECT_EQ(kick_again->samples[0].data, kick->samples[0].data);
    // What the preparation set comes with the shared data.
    EXPECT_EQ(kick_again->samples[0].sample_rate, 0);
    EXPECT_EQ(kick_again->samples[0].length, kick->samples[0].length);
    EXPECT_NE(kick->samples[0].length, late->samples[0].length);
}

TEST_F(SampleSharing, FilteredDataIsAnotherPreparation) {
    Instrument* plain = load(0, 0);
    engine_settings.antialiasing = 1;
    Instrument* filtered = load(0, 1);
    // Made with the filter on, the data is prepared anew (the filter itself
    // leaves a tone at the output rate as it is) and shared among its layers.
    EXPECT_NE(filtered->samples[0].data, plain->samples[0].data);
    EXPECT_EQ(filtered->samples[0].data, filtered->samples[1].data);
}

TEST_F(SampleSharing, FreeingTheLoadedInstrumentsFreesEveryCopy) {
    const int32_t before = shared_sample_count();
    drum_set_at(0)->entries[36].instrument = INSTRUMENT_TO_LOAD;
    drum_set_at(8)->entries[36].instrument = INSTRUMENT_TO_LOAD;
    tone_bank_at(0)->entries[0].instrument = INSTRUMENT_TO_LOAD;
    tone_bank_at(0)->entries[1].instrument = INSTRUMENT_TO_LOAD;
    load_missing_instruments();
    EXPECT_EQ(drum_set_at(8)->entries[36].instrument->samples[0].data,
              drum_set_at(0)->entries[36].instrument->samples[0].data);
    EXPECT_EQ(shared_sample_count(), before + 2);
    free_loaded_instruments();
    EXPECT_EQ(shared_sample_count(), before);
}

}  // namespace

namespace {

// Two patch samples whose digests agree (a collision, made here by giving both
// the same preparation) but whose bytes differ keep data of their own: the one
// prepared second is never handed the first one's points.
TEST(SampleCache, APatchPreparationIsSharedOnlyWithTheSameBytes) {
    SamplePreparation preparation{};
    preparation.patch = 1;
    preparation.content = 0x1234;
    preparation.data_length = 4;
    const std::vector<uint8_t> first_bytes = {1, 2, 3, 4};
    const std::vector<uint8_t> other_bytes = {4, 3, 2, 1};
    const int32_t before = shared_sample_count();

    Sample first{};
    first.data = alloc_sample_data(2);
    share_sample(preparation, first, &first_bytes);
    EXPECT_EQ(shared_sample_count(), before + 1);

    Sample twin{};
    EXPECT_FALSE(take_shared_sample(preparation, &twin, &other_bytes));
    EXPECT_EQ(twin.data, nullptr);
    twin.data = alloc_sample_data(2);
    share_sample(preparation, twin, &other_bytes);
    EXPECT_EQ(shared_sample_count(), before + 1) << "the twin's data stays its own";

    Sample same{};
    ASSERT_TRUE(take_shared_sample(preparation, &same, &first_bytes));
    EXPECT_EQ(same.data, first.data);

    release_sample_data(twin.data);
    release_sample_data(same.data);
    release_sample_data(first.data);
    EXPECT_EQ(shared_sample_count(), before);
}

// Data inside a block that several samples' data shares: the block goes with
// the last of them, however many holders each has and in whatever order they go.
TEST(SampleCache, ABlockOfDataInsideGoesWithTheLastOfIt) {
    for (bool first_goes_first : {true, false}) {
        int16_t points[16] = {};
        int32_t frees = 0;
        std::shared_ptr<int16_t> block(points, [&frees](int16_t*) { ++frees; });
        Sample whole{};
        whole.data = points;
        Sample later{};
        later.data = points + 5;
        hold_data_inside(whole.data, block);
        hold_data_inside(later.data, block);
        block.reset();
        // The later start's data is shared by a second holder too.
        SamplePreparation preparation{};
        preparation.decoded = 1;
        preparation.decoded_start = 5;
        share_sample(preparation, later);
        Sample twin{};
        ASSERT_TRUE(take_shared_sample(preparation, &twin));
        EXPECT_EQ(twin.data, later.data);

        release_sample_data(first_goes_first ? whole.data : later.data);
        release_sample_data(first_goes_first ? later.data : whole.data);
        EXPECT_EQ(frees, 0) << first_goes_first;
        release_sample_data(twin.data);
        EXPECT_EQ(frees, 1) << first_goes_first;
    }
}

}  // namespace
