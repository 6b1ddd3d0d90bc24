/*
 * Feeds small hand-made songs to build_event_list and checks the flat, time-ordered array it
 * returns: which events survive, at which sample they fall and which instruments get marked for
 * loading. A test writes its events in ticks, build() turns them into a linked list and runs the
 * builder, and body() strips the head and end entries. The builder also reads and changes global
 * state (channel masks, initial program, tone banks, drum sets), so the fixture saves and restores
 * what the tests touch. At the default tempo, 480 ticks per quarter and 44100 Hz, a tick is
 * 45.9375 samples.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/settings.h"
#include "input/event_list.h"
#include "input/search_path.h"
#include "instruments/instrument.h"
#include "support/bank_snapshot.h"
#include "support/recorder.h"

namespace {

constexpr uint8_t DRUMS = 9;  // channel 10

MidiEvent ev(int32_t tick, uint8_t channel, uint8_t type, uint8_t data1 = 0, uint8_t data2 = 0) {
    return MidiEvent{tick, channel, type, data1, data2};
}

// A tempo has 24 bits and is spread over three byte fields: 1000000 is 0x0F4240, so data1 is 0x0F,
// data2 is 0x42 and channel is 0x40. For this event type the channel field is therefore no channel
// number.
MidiEvent tempo_event(int32_t tick, int32_t tempo) {
    return ev(tick, static_cast<uint8_t>(tempo & 0xFF), EV_TEMPO, static_cast<uint8_t>(tempo >> 16),
              static_cast<uint8_t>(tempo >> 8));
}

// A reading-stage list as the reader makes it: an EV_NONE head, then the events.
EventNode* reading_list(const std::vector<MidiEvent>& events) {
    // Nodes come from malloc, one by one, and are handed to build_event_list as a whole; the tests
    // do not touch them afterwards.
    auto* head = static_cast<EventNode*>(std::malloc(sizeof(EventNode)));
    *head = EventNode{ev(0, 0, EV_NONE), nullptr};
    EventNode* last = head;
    for (const MidiEvent& e : events) {
        auto* node = static_cast<EventNode*>(std::malloc(sizeof(EventNode)));
        *node = EventNode{e, nullptr};
        last->next = node;
        last = node;
    }
    return head;
}

struct Built {
    std::vector<MidiEvent> events;  // the whole list, head and end entry included
    int32_t count = 0;
    int32_t samples = 0;
};

Built build(const std::vector<MidiEvent>& events, int32_t division = 480) {
    Built built;
    MidiEvent* list = build_event_list(reading_list(events), division, &built.count, &built.samples);
    // The entries are copied out before the array is freed, so a Built owns its events and can
    // outlive the list.
    built.events.assign(list, list + built.count);
    std::free(list);
    return built;
}

// The events between the head and the end entry.
std::vector<MidiEvent> body(const Built& built) {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return one. A list of just head and end gives an empty body.
    EXPECT_GE(built.events.size(), 2u);
    EXPECT_EQ(built.events.front().type, EV_NONE);
    EXPECT_EQ(built.events.back().type, EV_END_OF_SONG);
    return std::vector<MidiEvent>(built.events.begin() + 1, built.events.end() - 1);
}

std::vector<int32_t> times_of(const std::vector<MidiEvent>& events) {
    std::vector<int32_t> times;
    for (const MidiEvent& e : events) times.push_back(e.time);
    return times;
}

std::vector<uint8_t> types_of(const std::vector<MidiEvent>& events) {
    std::vector<uint8_t> types;
    for (const MidiEvent& e : events) types.push_back(e.type);
    return types;
}

// Per-channel settings of the builder, put back after each test.
class EventListTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT as well, so a changed mask or program does not leak into the next
    // test.
    ~EventListTest() override {
        quiet_channel_mask = saved_quiet_;
        initial_program = saved_program_;
    }
    RecordingScope scope{44100};
    BankSnapshot banks;

private:
    // Read when the fixture is constructed, before the test body can change the globals.
    int32_t saved_quiet_ = quiet_channel_mask;
    int32_t saved_program_ = initial_program;
};

// Whole and fraction together are a 16.16 number: 500000 x 44100 / (480 x 10^6) = 45.9375, and
// 0.9375 x 65536 = 61440. The fraction is cut, not rounded: in the slowest case 0.975 x 65536 =
// 63897.6 gives 63897.
struct TickCase {
    int32_t tempo;
    int32_t rate;
    int32_t division;
    int32_t whole;     // floor(tempo * rate / (division * 1e6))
    int32_t fraction;  // the rest in 1/65536
};

// Names the case in test listings.
void PrintTo(const TickCase& c, std::ostream* os) { *os << "tempo " << c.tempo << ", rate " << c.rate << ", division " << c.division; }

class SamplesPerTick : public ::testing::TestWithParam<TickCase> {};

TEST_P(SamplesPerTick, SplitsIntoWholeSamplesAndSixteenBitFraction) {
    const TickCase& c = GetParam();
    // Each case has its own output rate, so the scope is made here and not in a shared fixture.
    RecordingScope scope(c.rate);
    set_samples_per_tick(c.tempo, c.division);
    EXPECT_EQ(samples_per_tick, c.whole);
    EXPECT_EQ(tick_fraction, c.fraction);
    EXPECT_TRUE(scope.recorder.has_message("Samples per delta-t: " + std::to_string(c.whole) + " (correction " +
                                           std::to_string(c.fraction) + ")"));
    EXPECT_EQ(scope.recorder.messages.back().level, LEVEL_DEBUG);
}

INSTANTIATE_TEST_SUITE_P(Tempi, SamplesPerTick,
                         ::testing::Values(TickCase{500000, 44100, 480, 45, 61440},   // 45.9375
                                           TickCase{500000, 22050, 96, 114, 55296},   // 114.84375
                                           TickCase{1000000, 44100, 480, 91, 57344},  // 91.875
                                           TickCase{250000, 48000, 1000, 12, 0},
                                           // The slowest tempo at one tick per quarter: past 32 bits
                                           // in 16.16, still exact in whole samples.
                                           TickCase{16777215, 65000, 1, 1090518, 63897}));

TEST_F(EventListTest, FractionCarriesSoTimesDoNotDrift) {
    // 45.9375 samples per tick: 10 ticks are 459.375 samples.
    Built built = build({ev(0, 0, EV_NOTE_ON, 60, 100), ev(10, 0, EV_NOTE_OFF, 60), ev(20, 0, EV_NOTE_ON, 62, 100),
                         ev(30, 0, EV_NOTE_OFF, 62)});
    // The exact times are 459.375, 918.75 and 1378.125. Dropping the fraction at each delta would
    // give 3 x 459 = 1377 for the last; carrying it gives 1378.
    EXPECT_EQ(times_of(body(built)), (std::vector<int32_t>{0, 459, 918, 1378}));
    EXPECT_EQ(built.samples, 1378);
    EXPECT_EQ(built.events.back().time, 1378);
}

TEST_F(EventListTest, QuarterNoteAtDefaultTempoIsHalfASecond) {
    Built built = build({ev(0, 0, EV_NOTE_ON, 60, 100), ev(480, 0, EV_NOTE_OFF, 60, 0)});
    ASSERT_EQ(built.count, 4);
    EXPECT_EQ(built.events[2].type, EV_NOTE_OFF);
    EXPECT_EQ(built.events[2].time, 22050);
    EXPECT_EQ(built.samples, 22050);
}

TEST_F(EventListTest, TempoChangeCountsTicksBeforeItAtTheOldTempo) {
    Built built = build({ev(0, 0, EV_NOTE_ON, 60, 100), tempo_event(480, 1000000), ev(960, 0, EV_NOTE_OFF, 60)});
    std::vector<MidiEvent> events = body(built);
    EXPECT_EQ(types_of(events), (std::vector<uint8_t>{EV_NOTE_ON, EV_NOTE_OFF}));
    // 480 ticks at 45.9375 samples, then 480 at 91.875. The tempo itself is used up by the builder
    // and does not appear in the list.
    EXPECT_EQ(events[1].time, 22050 + 44100);
    EXPECT_EQ(built.samples, 66150);
}

TEST_F(EventListTest, LeadInBeforeTheFirstNoteIsStripped) {
    // A tempo in the lead-in still sets the pace after the first note.
    Built built = build({ev(0, 0, EV_PROGRAM, 5), tempo_event(480, 250000), ev(960, 0, EV_NOTE_ON, 60, 100),
                         ev(1440, 0, EV_NOTE_OFF, 60)});
    // Time starts at tick 960, the first note, and the program before it is kept at time 0. The
    // note-off follows 480 ticks later at 22.96875 samples each, which is 11025.
    std::vector<MidiEvent> events = body(built);
    EXPECT_EQ(types_of(events), (std::vector<uint8_t>{EV_PROGRAM, EV_NOTE_ON, EV_NOTE_OFF}));
    EXPECT_EQ(times_of(events), (std::vector<int32_t>{0, 0, 11025}));
}

// A note-on with velocity 0 also starts the count: tick 960 becomes time 0 and tick 1440 falls at
// 480 x 45.9375 = 22050.
TEST_F(EventListTest, EventsAtTheFirstNoteTickAndAfterItCount) {
    Built built = build({ev(480, 0, EV_VOLUME, 100), ev(960, 0, EV_NOTE_ON, 60, 0), ev(960, 0, EV_PAN, 20),
                         ev(1440, 0, EV_NOTE_ON, 60, 0)});
    std::vector<MidiEvent> events = body(built);
    EXPECT_EQ(times_of(events), (std::vector<int32_t>{0, 0, 0, 22050}));
    EXPECT_EQ(events[1].data2, 0) << "a velocity-0 note-on stays a note-on";
}

// Without a note the count never starts, so even tick 96000 stays at time 0.
TEST_F(EventListTest, ListWithoutNotesEndsAtZero) {
    Built built = build({ev(0, 0, EV_VOLUME, 100), ev(480, 1, EV_PAN, 10), ev(96000, 2, EV_SUSTAIN, 127)});
    EXPECT_EQ(times_of(body(built)), (std::vector<int32_t>{0, 0, 0}));
    EXPECT_EQ(built.samples, 0);
}

TEST_F(EventListTest, OnlyTheHeadGivesTwoEntries) {
    Built built = build({});
    ASSERT_EQ(built.count, 2);
    EXPECT_EQ(built.events[0].type, EV_NONE);
    EXPECT_EQ(built.events[1].type, EV_END_OF_SONG);
    EXPECT_EQ(built.events[1].time, 0);
    EXPECT_EQ(built.samples, 0);
}

// The program is remembered per channel and starts at 0. Channel 0's change to 0 and channel 1's
// second 5 are dropped, while channel 2's 5 is new to that channel and stays.
TEST_F(EventListTest, ProgramChangesThatChangeNothingAreDropped) {
    Built built = build({ev(0, 0, EV_PROGRAM, 0), ev(0, 1, EV_PROGRAM, 5), ev(10, 1, EV_PROGRAM, 5),
                         ev(20, 1, EV_PROGRAM, 6), ev(30, 2, EV_PROGRAM, 5)});
    std::vector<MidiEvent> events = body(built);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].channel, 1);
    EXPECT_EQ(events[0].data1, 5);
    EXPECT_EQ(events[1].data1, 6);
    EXPECT_EQ(events[2].channel, 2);
}

TEST_F(EventListTest, FixedDefaultInstrumentIgnoresProgramsAndMarksNothing) {
    // A negative initial program means one fixed instrument for the tone channels: program changes
    // are dropped and no bank entry is marked.
    initial_program = -1;
    Built built = build({ev(0, 0, EV_PROGRAM, 5), ev(0, 0, EV_NOTE_ON, 60, 100), ev(0, DRUMS, EV_NOTE_ON, 36, 100)});
    EXPECT_EQ(types_of(body(built)), (std::vector<uint8_t>{EV_NOTE_ON, EV_NOTE_ON}));
    for (int p = 0; p < 128; ++p) EXPECT_EQ(tone_banks[0]->entries[p].instrument, nullptr) << p;
    EXPECT_EQ(drum_sets[0]->entries[36].instrument, INSTRUMENT_TO_LOAD) << "drums still play drum sets";
}

// The undefined bank is replaced by 0 first and compared with the channel's current bank
// afterwards. Channel 0 is already on bank 0, so both its selects vanish, while channel 1 leaves
// bank 3 and its select stays, rewritten to 0. The warning comes each time, whether or not the
// event is kept.
TEST_F(EventListTest, UndefinedToneBankBecomesBankZeroWithAWarning) {
    ASSERT_EQ(tone_banks[9], nullptr);
    tone_bank_at(3);
    Built built = build({ev(0, 0, EV_BANK_SELECT, 9), ev(0, 0, EV_BANK_SELECT, 9), ev(0, 1, EV_BANK_SELECT, 3),
                         ev(0, 1, EV_NOTE_ON, 60, 100), ev(10, 1, EV_BANK_SELECT, 9)});
    EXPECT_EQ(scope.recorder.count_messages("Tone bank 9 is undefined"), 3);
    std::vector<MidiEvent> events = body(built);
    EXPECT_EQ(types_of(events), (std::vector<uint8_t>{EV_BANK_SELECT, EV_NOTE_ON, EV_BANK_SELECT}));
    EXPECT_EQ(events[0].data1, 3);
    EXPECT_EQ(events[2].data1, 0) << "back from bank 3 to bank 0";
    EXPECT_EQ(tone_banks[3]->entries[0].instrument, INSTRUMENT_TO_LOAD) << "the note plays program 0 of bank 3";
    EXPECT_EQ(tone_banks[0]->entries[0].instrument, nullptr);
    for (const RecordedMessage& m : scope.recorder.messages) {
        if (m.text == "Tone bank 9 is undefined") {
            EXPECT_EQ(m.kind, MSG_WARNING);
            EXPECT_EQ(m.level, LEVEL_VERBOSE);
        }
    }
}

// On a drum channel a program change picks a drum set, and the note number picks the entry in it.
// The first change, 25 turned into 0, alters nothing and is dropped; the last one leaves set 8 and
// is kept as 0.
TEST_F(EventListTest, UndefinedDrumSetBecomesSetZeroWithAWarning) {
    ASSERT_EQ(drum_sets[25], nullptr);
    drum_set_at(8);
    Built built = build({ev(0, DRUMS, EV_PROGRAM, 25), ev(0, DRUMS, EV_PROGRAM, 8), ev(0, DRUMS, EV_NOTE_ON, 38, 90),
                         ev(5, DRUMS, EV_PROGRAM, 25)});
    EXPECT_EQ(scope.recorder.count_messages("Drum set 25 is undefined"), 2);
    std::vector<MidiEvent> events = body(built);
    EXPECT_EQ(types_of(events), (std::vector<uint8_t>{EV_PROGRAM, EV_NOTE_ON, EV_PROGRAM}));
    EXPECT_EQ(events[0].data1, 8);
    EXPECT_EQ(events[2].data1, 0);
    EXPECT_EQ(drum_sets[8]->entries[38].instrument, INSTRUMENT_TO_LOAD);
}

TEST_F(EventListTest, BankSelectsOnDrumChannelsNeverReachTheList) {
    tone_bank_at(3);
    // Bits 9 and 0 make channels 9 and 0 drum channels, so only channel 1's bank select is left.
    engine_settings.drum_channel_mask = 0x200 | 0x1;
    Built built = build({ev(0, DRUMS, EV_BANK_SELECT, 3), ev(0, 0, EV_BANK_SELECT, 3), ev(0, 1, EV_BANK_SELECT, 3)});
    std::vector<MidiEvent> events = body(built);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].channel, 1);
}

TEST_F(EventListTest, QuietChannelsAreLeftOutAndDoNotStartTheCount) {
    // Bit 2 silences channel 2. Its note at tick 0 must not start the clock, so time 0 is channel
    // 0's note at tick 480 and the note-off comes 480 ticks, or 22050 samples, later.
    quiet_channel_mask = 1 << 2;
    Built built = build({ev(0, 2, EV_NOTE_ON, 60, 100), ev(240, 2, EV_NOTE_OFF, 60), ev(480, 0, EV_NOTE_ON, 64, 100),
                         ev(720, 2, EV_NOTE_ON, 67, 100), ev(960, 0, EV_NOTE_OFF, 64)});
    std::vector<MidiEvent> events = body(built);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].channel, 0);
    EXPECT_EQ(times_of(events), (std::vector<int32_t>{0, 22050}));
    EXPECT_EQ(tone_banks[0]->entries[0].instrument, INSTRUMENT_TO_LOAD);
}

TEST_F(EventListTest, QuietFirstChannelDropsTheHeadToo) {
    // The EV_NONE head carries channel 0, so this mask filters it like any other event. The array
    // then starts with the note, which is why body() is not used here.
    quiet_channel_mask = 1;
    Built built = build({ev(0, 1, EV_NOTE_ON, 60, 100)});
    ASSERT_EQ(built.count, 2);
    EXPECT_EQ(built.events[0].type, EV_NOTE_ON);
    EXPECT_EQ(built.events[1].type, EV_END_OF_SONG);
}

// A note marks its entry only if that entry is still empty: program 7 keeps its pointer. Of the
// tone bank, only entries 5 and 0 are marked, as the drum note goes to the drum set.
TEST_F(EventListTest, NotesMarkTheInstrumentsTheyNeed) {
    Instrument loaded{};
    tone_banks[0]->entries[7].instrument = &loaded;
    Built built = build({ev(0, DRUMS, EV_NOTE_ON, 36, 100), ev(0, 0, EV_PROGRAM, 5), ev(0, 0, EV_NOTE_ON, 36, 100),
                         ev(0, 1, EV_PROGRAM, 7), ev(0, 1, EV_NOTE_ON, 40, 100), ev(0, 2, EV_NOTE_ON, 40, 0)});
    EXPECT_EQ(built.count, 8);
    EXPECT_EQ(drum_sets[0]->entries[36].instrument, INSTRUMENT_TO_LOAD) << "drum note 36, not a program";
    EXPECT_EQ(tone_banks[0]->entries[36].instrument, nullptr);
    EXPECT_EQ(tone_banks[0]->entries[5].instrument, INSTRUMENT_TO_LOAD);
    EXPECT_EQ(tone_banks[0]->entries[7].instrument, &loaded) << "a loaded instrument stays";
    EXPECT_EQ(tone_banks[0]->entries[0].instrument, INSTRUMENT_TO_LOAD) << "velocity 0 counts as a note";
    int32_t marks = 0;
    for (int p = 0; p < 128; ++p) marks += tone_banks[0]->entries[p].instrument == INSTRUMENT_TO_LOAD;
    EXPECT_EQ(marks, 2);
}

TEST_F(EventListTest, LongDeltasDoNotOverflow) {
    // 61440 * 100000 does not fit 32 bits; the exact result is 4,593,750 samples.
    Built built = build({ev(0, 0, EV_NOTE_ON, 60, 100), ev(100000, 0, EV_NOTE_OFF, 60),
                         ev(100000 + 46000000, 0, EV_NOTE_ON, 60, 100)});
    std::vector<MidiEvent> events = body(built);
    EXPECT_EQ(events[1].time, 4593750);
    // 46000000 x 45.9375 = 2113125000, and the sum 2117718750 still fits int32_t.
    EXPECT_EQ(events[2].time, 4593750 + 2113125000);
}

// 47000000 x 45.9375 is 2159062500, past INT32_MAX, so the song is cut before that note. The end
// entry takes the time of the last event kept, 1000 ticks or 45937 samples. Two events lie beyond
// the limit, but a single warning is sent.
TEST_F(EventListTest, SongPastTheLastSampleTimeEndsThereWithAWarning) {
    Built built = build({ev(0, 0, EV_NOTE_ON, 60, 100), ev(1000, 0, EV_NOTE_OFF, 60),
                         ev(47000000, 0, EV_NOTE_ON, 62, 100), ev(47000010, 0, EV_NOTE_OFF, 62)});
    std::vector<MidiEvent> events = body(built);
    EXPECT_EQ(types_of(events), (std::vector<uint8_t>{EV_NOTE_ON, EV_NOTE_OFF}));
    EXPECT_EQ(built.samples, 45937);
    EXPECT_EQ(built.events.back().time, 45937);
    int32_t warnings = 0;
    for (const RecordedMessage& m : scope.recorder.messages) {
        if (m.kind == MSG_WARNING && m.level == LEVEL_NORMAL && m.text.rfind("Song too long", 0) == 0) ++warnings;
    }
    EXPECT_EQ(warnings, 1);
}

TEST_F(EventListTest, TimesNeverDecrease) {
    std::vector<MidiEvent> input;
    for (int32_t i = 0; i < 200; ++i) {
        input.push_back(ev(i * 37, static_cast<uint8_t>(i % 16), EV_NOTE_ON, 60, 100));
        if (i % 50 == 0) input.push_back(tempo_event(i * 37, 300000 + i * 1000));
    }
    Built built = build(input, 96);
    // Equal times are allowed, because events on the same tick share a sample. The loop includes
    // the head and the end entry.
    for (size_t i = 1; i < built.events.size(); ++i) EXPECT_LE(built.events[i - 1].time, built.events[i].time);
}

TEST_F(EventListTest, TracesEveryEventAsRead) {
    build({ev(480, 3, EV_NOTE_OFF, 60, 64)});
    // The trace shows the tick as read, not the sample time, which would be 0 in a list without
    // notes. Channels are printed from 1, so channel 3 reads 4.
    EXPECT_TRUE(scope.recorder.has_message("   480: ch  4: event 2 (60,64)"));
}

// At namespace scope because the allocator receives nothing but a size and has nowhere else to
// record it.
std::vector<uint32_t> requested_sizes;
void* recording_allocator(size_t size) {
    requested_sizes.push_back(static_cast<uint32_t>(size));
    // Has to be malloc memory, as the test releases the list with std::free.
    return std::malloc(size);
}

TEST_F(EventListTest, ListsBeyondTheOldCapAreAllocatedForTheirSize) {
    std::vector<MidiEvent> input;
    for (int32_t i = 0; i < 300000; ++i) input.push_back(ev(i, 0, EV_NOTE_ON, i % 128, 1));
    EventNode* head = reading_list(input);
    requested_sizes.clear();
    // Installed for the build alone. reading_list calls malloc directly, so the one recorded
    // request is the output array: 300000 events plus head and end.
    BlockAllocator previous = set_block_allocator(recording_allocator);
    int32_t count = 0;
    int32_t samples = 0;
    MidiEvent* list = build_event_list(head, 480, &count, &samples);
    // Put back before the first ASSERT, which could leave the test early with the recording
    // allocator still installed.
    set_block_allocator(previous);
    ASSERT_EQ(requested_sizes.size(), 1u);
    EXPECT_EQ(requested_sizes[0], (300000u + 1 + 1) * sizeof(MidiEvent));
    EXPECT_EQ(count, 300002);
    EXPECT_EQ(list[count - 1].type, EV_END_OF_SONG);
    EXPECT_EQ(list[count - 2].data1, 299999 % 128);
    std::free(list);
}

}  // namespace
