/*
 * Checks the memory rules of banks, sample data and instruments: what exists from the start, what
 * is made on demand, and what freeing accepts. To see allocations, a test clears the shared
 * requests list, swaps in recording_allocator, makes its calls and puts the previous allocator
 * back. The bank tests work on global tables and hold a BankTablesScope while they do.
 */
#include "instruments/instrument.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "input/search_path.h"
#include "support/bank_tables.h"
#include "support/recorder.h"

namespace {

std::vector<size_t> requests;
// Notes the size and still hands out malloc memory, so blocks can be released with std::free.
void* recording_allocator(size_t size) {
    requests.push_back(size);
    return std::malloc(size);
}

TEST(InstrumentTest, StandardBankAndDrumSetAlwaysExist) {
    BankTablesScope tables;
    ASSERT_NE(tone_banks[0], nullptr);
    ASSERT_NE(drum_sets[0], nullptr);
    EXPECT_NE(tone_banks[0], drum_sets[0]);
    // Asking for them never makes new ones.
    ToneBank* standard = tone_banks[0];
    requests.clear();
    BlockAllocator previous = set_block_allocator(recording_allocator);
    EXPECT_EQ(tone_bank_at(0), standard);
    EXPECT_EQ(drum_set_at(0), drum_sets[0]);
    set_block_allocator(previous);
    EXPECT_TRUE(requests.empty());
}

TEST(InstrumentTest, BanksAreCreatedEmptyOnFirstMentionOnly) {
    BankTablesScope tables;
    // The slot must start empty, or the test would not show a creation.
    ASSERT_EQ(tone_banks[9], nullptr);
    ToneBank* bank = tone_bank_at(9);
    ASSERT_NE(bank, nullptr);
    EXPECT_EQ(tone_banks[9], bank);
    EXPECT_EQ(drum_sets[9], nullptr);
    for (const ToneBankEntry& entry : bank->entries) {
        EXPECT_EQ(entry.name, nullptr);
        EXPECT_EQ(entry.instrument, nullptr);
        EXPECT_EQ(entry.fixed_note, 0);
        EXPECT_EQ(entry.strip_tail, 0);
    }
    // A mark in the bank: a second call that built or cleared it again would lose the 7.
    bank->entries[5].fixed_note = 7;
    EXPECT_EQ(tone_bank_at(9), bank);
    EXPECT_EQ(tone_banks[9]->entries[5].fixed_note, 7);

    ToneBank* drums = drum_set_at(127);
    EXPECT_EQ(drum_sets[127], drums);
    EXPECT_NE(drums, bank);
}

TEST(InstrumentTest, SampleDataCarriesGuardPoints) {
    requests.clear();
    BlockAllocator previous = set_block_allocator(recording_allocator);
    int16_t* data = alloc_sample_data(10);
    // Restored before the first ASSERT, which may leave the test early.
    set_block_allocator(previous);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], (10u + SAMPLE_GUARD_POINTS) * sizeof(int16_t));

    // Points are 1, 11, ... 91, so a guard value tells which point it was copied from.
    for (int16_t i = 0; i < 10; ++i) data[i] = static_cast<int16_t>(i * 10 + 1);
    Sample sample{};
    sample.data = data;
    // Lengths are fixed point, with whole points above FRACTION_BITS.
    sample.length = 10 << FRACTION_BITS;
    set_sample_guard(&sample);
    for (int32_t i = 0; i < SAMPLE_GUARD_POINTS; ++i) EXPECT_EQ(data[10 + i], 91);

    // Four whole points make index 3, value 31, the last one; the guard overwrites the points from
    // index 4.
    sample.length = (4 << FRACTION_BITS) | 0x800;  // fractions do not count
    set_sample_guard(&sample);
    for (int32_t i = 0; i < SAMPLE_GUARD_POINTS; ++i) EXPECT_EQ(data[4 + i], 31);

    // With no last point to repeat, the guard is zeros from index 0, replacing the 1 stored there.
    sample.length = 0;
    set_sample_guard(&sample);
    for (int32_t i = 0; i < SAMPLE_GUARD_POINTS; ++i) EXPECT_EQ(data[i], 0);
    std::free(data);
}

TEST(InstrumentTest, FreeingReleasesEmptySamplesAndIgnoresMarks) {
    auto* instrument = static_cast<Instrument*>(alloc_or_exit(sizeof(Instrument)));
    instrument->kind = KIND_PATCH;
    instrument->sample_count = 2;
    instrument->samples = static_cast<Sample*>(alloc_or_exit(2 * sizeof(Sample)));
    std::memset(instrument->samples, 0, 2 * sizeof(Sample));
    for (int32_t i = 0; i < 2; ++i) {
        // Even a block for 0 points has room for the guard, so data[0] may be read.
        instrument->samples[i].data = alloc_sample_data(0);
        set_sample_guard(&instrument->samples[i]);
        EXPECT_EQ(instrument->samples[i].data[0], 0);
    }
    // Under the address sanitizer a leak or double release here fails the run.
    free_instrument(instrument);
    free_instrument(nullptr);
    // The mark stands for an instrument still to be loaded and owns no memory, so freeing must
    // pass over it as it does null.
    free_instrument(INSTRUMENT_TO_LOAD);
    EXPECT_FALSE(is_loaded(nullptr));
    EXPECT_FALSE(is_loaded(INSTRUMENT_TO_LOAD));
}

}  // namespace
