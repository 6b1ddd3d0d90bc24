/*
 * Tests load_midi_file by building MIDI byte sequences, writing them to a temporary file and
 * comparing the outcome. Each load yields two views: the finished play list, timed in samples, and
 * the list as first read, timed in ticks and recovered from the trace messages the loader logs.
 * Error, warning and text checks search those same recorded messages, so a test that loads more
 * than once has to clear them wherever counts or the traced list matter. Further tests cover the
 * drum channel mask in the engine settings, which sysex messages in a song can change, and
 * set_channel_bit on its own. The last test feeds the loader through a pipe, where seeking is
 * impossible.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "engine/settings.h"
#include "input/midi_file.h"
#include "input/search_path.h"
#include "instruments/instrument.h"
#include "support/bank_snapshot.h"
#include "support/recorder.h"
#include "tools/fixtures/midi_seeds.h"
#include "tools/fixtures/midi_writer.h"

namespace {

constexpr int DRUMS = 9;  // channel 10

// What one load produced. Times in events are sample positions, while times in read are ticks, so
// the same note-off can stand at 480 in read and at 22050 in events.
struct Loaded {
    bool ok = false;
    std::vector<MidiEvent> events;  // the play list, end entry included
    // Counts the EV_NONE head and the end entry too, so a song without any events gives 2.
    int32_t count = 0;
    // Song length in samples; at 44100 Hz and the default tempo a quarter note is 22050.
    int32_t samples = 0;
    std::vector<MidiEvent> read;  // the reading-stage list after its head, as the builder traced it
};

// The reading-stage events, recovered from the builder's trace of every node.
std::vector<MidiEvent> traced_events(const Recorder& recorder) {
    // Walks the messages of the whole recording, not just the latest load. If two loads are
    // recorded without clearing in between, their events run together here and just the first head
    // is removed.
    std::vector<MidiEvent> events;
    for (const RecordedMessage& m : recorder.messages) {
        int time, channel, type, data1, data2;
        // Trace messages of another shape fail to fill the five fields and are passed over, so
        // other trace output does no harm as long as it does not match this pattern.
        if (m.level != LEVEL_TRACE ||
            std::sscanf(m.text.c_str(), "%d: ch %d: event %d (%d,%d)", &time, &channel, &type, &data1, &data2) != 5) {
            continue;
        }
        // The trace prints channels from 1, hence the subtraction. A tempo event keeps its lowest
        // byte in the channel field, so for 500000 the trace shows 33 and this gives back 0x20.
        events.push_back(MidiEvent{time, static_cast<uint8_t>(channel - 1), static_cast<uint8_t>(type),
                                   static_cast<uint8_t>(data1), static_cast<uint8_t>(data2)});
    }
    // The guard matters for files refused before any node was built, where the trace is empty and
    // there is no head to erase.
    if (!events.empty()) events.erase(events.begin());  // the EV_NONE head
    return events;
}

// Loads from an open stream and leaves closing it to the caller. The recorder must be the one that
// is receiving messages during the load, since read is rebuilt from it afterwards.
Loaded load_stream(FILE* stream, const Recorder& recorder) {
    Loaded loaded;
    MidiEvent* list = load_midi_file(stream, &loaded.count, &loaded.samples);
    loaded.ok = list != nullptr;
    // A refused file gives a null list, and count is then not used. The events are copied out so
    // that the list can be freed at once; free accepts null, so the failed case needs no branch.
    if (list) loaded.events.assign(list, list + loaded.count);
    std::free(list);
    loaded.read = traced_events(recorder);
    return loaded;
}

// Reduces events to one field so that a whole sequence can be compared in one expectation, with
// order and length checked together.
std::vector<uint8_t> types_of(const std::vector<MidiEvent>& events) {
    std::vector<uint8_t> types;
    for (const MidiEvent& e : events) types.push_back(e.type);
    return types;
}

std::vector<int32_t> times_of(const std::vector<MidiEvent>& events) {
    std::vector<int32_t> times;
    for (const MidiEvent& e : events) times.push_back(e.time);
    return times;
}

// Takes data1 of whatever event it meets, which is a note number just for note events; tests use
// it where the list holds nothing else or where two loads are compared.
std::vector<uint8_t> notes_of(const std::vector<MidiEvent>& events) {
    std::vector<uint8_t> notes;
    for (const MidiEvent& e : events) notes.push_back(e.data1);
    return notes;
}

// Format 0 with a single track. At the default 480 ticks per quarter and 500000 microseconds per
// quarter, 480 ticks last half a second.
std::vector<uint8_t> one_track_file(const MidiTrack& track, int division = 480) {
    return build_midi_file(0, division, {track});
}

// Fixture that gives each test its own recorder and directory and writes every file under the same
// name, so a second load in one test replaces the first file.
class MidiFileTest : public ::testing::Test {
protected:
    // last_opened_name is a global buffer that load fills. Emptying it keeps one test's path out
    // of the messages of the next.
    ~MidiFileTest() override { last_opened_name[0] = '\0'; }

    Loaded load(const std::vector<uint8_t>& bytes) {
        dir.write("song.mid", bytes);
        // The loader puts this name in front of its errors, so it has to be set before the load
        // for expectations of the form path() + ": ..." to match.
        std::snprintf(last_opened_name, LAST_OPENED_NAME_SIZE, "%s", path().c_str());
        FILE* stream = std::fopen(path().c_str(), "rb");
        // EXPECT instead of ASSERT, because ASSERT macros return without a value and cannot be
        // used in a function that returns Loaded. The check below then leaves with an empty,
        // failed result.
        EXPECT_NE(stream, nullptr);
        if (!stream) return {};
        Loaded loaded = load_stream(stream, scope.recorder);
        std::fclose(stream);
        return loaded;
    }

    std::string path() const { return dir.file("song.mid"); }

    // Needs kind, level and the full text to agree. A message with the right words at another
    // level does not count.
    bool has(int32_t kind, int32_t level, const std::string& text) const {
        for (const RecordedMessage& m : scope.recorder.messages) {
            if (m.kind == kind && m.level == level && m.text == text) return true;
        }
        return false;
    }

    int32_t count_kind(int32_t kind) const {
        int32_t n = 0;
        // The comparison yields 0 or 1, so the sum is the number of messages of that kind.
        for (const RecordedMessage& m : scope.recorder.messages) n += m.kind == kind;
        return n;
    }

    bool has_error_starting(const std::string& prefix) const {
        for (const RecordedMessage& m : scope.recorder.messages) {
            // rfind with position 0 can match just at the start of the text, which makes it a
            // prefix test. It serves errors whose ending the test leaves open.
            if (m.kind == MSG_ERROR && m.text.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }

    // Output rate of 44100 Hz, on which the expected sample positions in these tests rest: 22050
    // for a quarter at the default tempo, 11025 for an eighth.
    RecordingScope scope{44100};
    TempDir dir;
    BankSnapshot banks;
};

// Smallest loadable song: the head, then the end entry at time 0.
TEST_F(MidiFileTest, TrackWithOnlyItsEndGivesAnEmptySong) {
    Loaded loaded = load(one_track_file(MidiTrack().end()));
    ASSERT_TRUE(loaded.ok);
    ASSERT_EQ(loaded.count, 2);
    EXPECT_EQ(loaded.events[0].type, EV_NONE);
    EXPECT_EQ(loaded.events[1].type, EV_END_OF_SONG);
    EXPECT_EQ(loaded.events[1].time, 0);
    EXPECT_EQ(loaded.samples, 0);
    EXPECT_TRUE(has(MSG_INFO, LEVEL_VERBOSE, "Format: 0  Tracks: 1  Divisions: 480"));
}

// 480 ticks at 480 per quarter are one quarter, and without a tempo event that lasts 500000
// microseconds: 0.5 s times 44100 is 22050 samples. The count of 4 is the head, two note events
// and the end.
TEST_F(MidiFileTest, NoteOffAfterAQuarterLandsHalfASecondLater) {
    Loaded loaded = load(one_track_file(MidiTrack().note_on(0, 0, 60, 100).note_on(480, 0, 60, 0).end()));
    ASSERT_TRUE(loaded.ok);
    ASSERT_EQ(loaded.count, 4);
    EXPECT_EQ(loaded.events[2].type, EV_NOTE_ON) << "velocity 0 stays a note-on";
    EXPECT_EQ(loaded.events[2].data2, 0);
    EXPECT_EQ(loaded.events[2].time, 22050);
    EXPECT_EQ(loaded.samples, 22050);
}

// The raw bytes are a delta time of 0x83 0x60, which is 3 * 128 + 96 = 480 ticks, then a tempo
// event of length 3 with 0x0F4240 = 1000000 microseconds per quarter. The first quarter takes
// 22050 samples at the old pace and the second 44100 at the new one, so the note-off lands at
// 66150.
TEST_F(MidiFileTest, TempoPacksItsThreeBytesAndChangesThePace) {
    MidiTrack track;
    track.note_on(0, 0, 60, 100).raw({0x83, 0x60, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40}).note_off(480, 0, 60).end();
    Loaded loaded = load(one_track_file(track));
    ASSERT_TRUE(loaded.ok);
    ASSERT_EQ(loaded.read.size(), 3u);
    const MidiEvent& tempo = loaded.read[1];
    EXPECT_EQ(tempo.type, EV_TEMPO);
    EXPECT_EQ(tempo.time, 480);
    EXPECT_EQ(tempo_of(tempo), 1000000);
    // The tempo event is in the traced list but not in the play list: its effect is already worked
    // into the sample times.
    EXPECT_EQ(types_of(loaded.events), (std::vector<uint8_t>{EV_NONE, EV_NOTE_ON, EV_NOTE_OFF, EV_END_OF_SONG}));
    EXPECT_EQ(loaded.events[2].time, 66150);
}

// 500000 is 0x07A120. An event has just two data bytes, so the high and middle bytes go there and
// the low byte goes into the channel field; a tempo event's channel is therefore no channel
// number.
TEST_F(MidiFileTest, TempoBytesAreKeptWhole) {
    Loaded loaded = load(one_track_file(MidiTrack().tempo(0, 500000).end()));
    ASSERT_EQ(loaded.read.size(), 1u);
    EXPECT_EQ(loaded.read[0].data1, 0x07);
    EXPECT_EQ(loaded.read[0].data2, 0xA1);
    EXPECT_EQ(loaded.read[0].channel, 0x20);
}

TEST_F(MidiFileTest, MacBinaryHeaderIsSkipped) {
    MidiTrack track;
    track.program(0, 0, 3).note_on(0, 0, 64, 90).note_off(240, 0, 64).end();
    MidiFileOptions macbinary;
    macbinary.macbinary = true;
    std::vector<uint8_t> wrapped = build_midi_file(1, 480, {track}, macbinary);
    // Makes sure that the 128-byte header is really in front, or the test would pass on a plain
    // file.
    ASSERT_EQ(wrapped.size(), build_midi_file(1, 480, {track}).size() + 128);

    Loaded loaded = load(wrapped);
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(types_of(loaded.events),
              (std::vector<uint8_t>{EV_NONE, EV_PROGRAM, EV_NOTE_ON, EV_NOTE_OFF, EV_END_OF_SONG}));
    EXPECT_EQ(loaded.samples, 11025);
}

// Changes one byte of a file that otherwise has the MacBinary layout. A first byte of 1 is enough
// to have it refused, although a valid MIDI file still stands 128 bytes further on.
TEST_F(MidiFileTest, HeaderThatIsNeitherMidiNorMacBinaryIsRefused) {
    MidiFileOptions macbinary;
    macbinary.macbinary = true;
    std::vector<uint8_t> bytes = build_midi_file(0, 480, {MidiTrack().end()}, macbinary);
    bytes[0] = 1;
    Loaded loaded = load(bytes);
    EXPECT_FALSE(loaded.ok);
    EXPECT_TRUE(has(MSG_ERROR, LEVEL_NORMAL, path() + ": Not a MIDI file!"));
}

// Compares each wrapped file with the plain one instead of with fixed values, so the wrapper alone
// is under test. RIFF pads chunks to an even length, so in the second round the loader must step
// over a pad byte after the odd-length LIST chunk to find the data chunk.
TEST_F(MidiFileTest, RiffMidiFilesAreReadFromTheirDataChunk) {
    MidiTrack track;
    track.program(0, 0, 3).note_on(0, 0, 64, 90).note_off(240, 0, 64).end();
    const std::vector<uint8_t> smf = build_midi_file(1, 480, {track});
    const Loaded plain = load(smf);
    ASSERT_TRUE(plain.ok);
    for (bool info_first : {false, true}) {
        SCOPED_TRACE(info_first ? "after an odd-length LIST chunk" : "data chunk first");
        Loaded loaded = load(riff_midi_file(smf, info_first));
        ASSERT_TRUE(loaded.ok);
        EXPECT_EQ(types_of(loaded.events), types_of(plain.events));
        EXPECT_EQ(times_of(loaded.events), times_of(plain.events));
        EXPECT_EQ(notes_of(loaded.events), notes_of(plain.events));
    }
}

// Spoils one layer at a time. Byte 8 starts the RIFF form type, byte 12 the first chunk's id, and
// byte 20 the contents of that chunk, after its 8-byte chunk header. The last file stops right
// after the first chunk header. Each must give the same single error as any other file that is not
// MIDI.
TEST_F(MidiFileTest, RiffFilesWithoutMidiDataAreNotMidi) {
    const std::vector<uint8_t> smf = one_track_file(MidiTrack().note_on(0, 0, 60, 100).end());
    std::vector<uint8_t> wave = riff_midi_file(smf);
    std::memcpy(wave.data() + 8, "WAVE", 4);
    std::vector<uint8_t> no_data = riff_midi_file(smf);
    std::memcpy(no_data.data() + 12, "junk", 4);
    std::vector<uint8_t> no_smf = riff_midi_file(smf);
    no_smf[20] = 'X';  // "MThd" inside the data chunk spoilt
    std::vector<uint8_t> cut = riff_midi_file(smf, true);
    cut.resize(20);
    for (const auto& bytes : {wave, no_data, no_smf, cut}) {
        // Without this the error count below would include the files before.
        scope.recorder.messages.clear();
        Loaded loaded = load(bytes);
        EXPECT_FALSE(loaded.ok);
        EXPECT_TRUE(has(MSG_ERROR, LEVEL_NORMAL, path() + ": Not a MIDI file!"));
        EXPECT_EQ(count_kind(MSG_ERROR), 1);
    }
}

TEST_F(MidiFileTest, FileEndingInsideTheHeaderIsNotMidi) {
    std::vector<uint8_t> whole = one_track_file(MidiTrack().end());
    // The MIDI header is 14 bytes: id 0-3, length 4-7, format 8-9, track count 10-11, division
    // 12-13. The sizes end the file inside or right after the id and the length, and in the middle
    // of each two-byte field.
    for (size_t size : {0, 3, 4, 7, 8, 9, 11, 13}) {
        SCOPED_TRACE(size);
        scope.recorder.messages.clear();
        Loaded loaded = load(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)));
        EXPECT_FALSE(loaded.ok);
        EXPECT_TRUE(has(MSG_ERROR, LEVEL_NORMAL, path() + ": Not a MIDI file!"));
        EXPECT_EQ(count_kind(MSG_ERROR), 1);
    }
}

// Sixty zero bytes begin as a MacBinary header may, but end before its 128 bytes are complete.
TEST_F(MidiFileTest, ShortMacBinaryHeaderIsNotMidi) {
    Loaded loaded = load(std::vector<uint8_t>(60, 0));
    EXPECT_FALSE(loaded.ok);
    EXPECT_TRUE(has(MSG_ERROR, LEVEL_NORMAL, path() + ": Not a MIDI file!"));
}

// The usual header length is 6. The two extra bytes must be stepped over, or the track header
// would be looked for two bytes early; the file still plays, with a warning.
TEST_F(MidiFileTest, LongerHeaderIsReportedAndSkipped) {
    MidiFileOptions options;
    options.header_length = 8;
    Loaded loaded = load(build_midi_file(0, 480, {MidiTrack().note_on(0, 0, 60, 100).end()}, options));
    ASSERT_TRUE(loaded.ok);
    EXPECT_TRUE(has(MSG_WARNING, LEVEL_NORMAL, path() + ": MIDI file header size 8 bytes"));
    EXPECT_EQ(types_of(loaded.read), (std::vector<uint8_t>{EV_NOTE_ON}));
}

TEST_F(MidiFileTest, UnknownFormatsAreRefused) {
    // The format field is read as a signed 16-bit number, so -1 comes back as -1 in the message
    // and not as 65535.
    for (int format : {3, -1}) {
        SCOPED_TRACE(format);
        Loaded loaded = load(build_midi_file(format, 480, {MidiTrack().end()}));
        EXPECT_FALSE(loaded.ok);
        EXPECT_TRUE(has(MSG_ERROR, LEVEL_NORMAL, path() + ": Unknown MIDI file format " + std::to_string(format)));
    }
}

// The header claims three tracks and the file holds one. In format 0 the count is not followed, so
// the load does not go looking for the other two.
TEST_F(MidiFileTest, FormatZeroReadsOneTrackWhateverTheHeaderSays) {
    MidiFileOptions claims_three;
    claims_three.track_count = 3;
    Loaded loaded = load(build_midi_file(0, 480, {MidiTrack().note_on(0, 0, 60, 100).end()}, claims_three));
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.read.size(), 1u);
}

// The count is unsigned; a file that ends before the tracks it counts plays
// the ones it has and says so.
TEST_F(MidiFileTest, AFileWithFewerTracksThanCountedPlaysThoseItHas) {
    MidiTrack first;
    first.note_on(0, 0, 60, 100).note_off(480, 0, 60).end();
    MidiTrack second;
    second.note_on(240, 1, 70, 100).end();
    // 0x8000 and 0xFFFF would be negative in a signed 16-bit field, and a loop up to a negative
    // count would read no track. The expected messages show them as 32768 and 65535.
    for (int counted : {3, 0x8000, 0xFFFF}) {
        SCOPED_TRACE(counted);
        scope.recorder.messages.clear();
        MidiFileOptions claims;
        claims.track_count = counted;
        Loaded loaded = load(build_midi_file(1, 480, {first, second}, claims));
        ASSERT_TRUE(loaded.ok);
        // Merged by time: note 60 on at 0, note 70 at 240, note 60 off at 480.
        EXPECT_EQ(notes_of(loaded.read), (std::vector<uint8_t>{60, 70, 60}));
        EXPECT_TRUE(has(MSG_INFO, LEVEL_VERBOSE, "Format: 1  Tracks: " + std::to_string(counted) + "  Divisions: 480"));
        EXPECT_TRUE(has(MSG_WARNING, LEVEL_NORMAL,
                        path() + ": the header counts " + std::to_string(counted) + " tracks, the file holds 2; playing those"));
        EXPECT_EQ(count_kind(MSG_ERROR), 0);
    }
}

// Sets the limit of the leniency for short files. The end of the file after at least one whole
// track is just a warning, but a file without any track, or with three bytes of a further track
// header, is refused, even though the latter holds a playable track.
TEST_F(MidiFileTest, AFileWithNoTrackOrACutTrackHeaderFails) {
    MidiFileOptions claims_two;
    claims_two.track_count = 2;
    std::vector<uint8_t> none = build_midi_file(1, 480, {}, claims_two);
    std::vector<uint8_t> cut_header = build_midi_file(1, 480, {MidiTrack().note_on(0, 0, 60, 100).end()}, claims_two);
    cut_header.insert(cut_header.end(), {'M', 'T', 'r'});
    for (const auto& bytes : {none, cut_header}) {
        scope.recorder.messages.clear();
        Loaded loaded = load(bytes);
        EXPECT_FALSE(loaded.ok);
        EXPECT_TRUE(has(MSG_ERROR, LEVEL_NORMAL, path() + ": Can't read track header."));
    }
}

// A chunk of another kind: four letters, a big-endian length, its bytes.
std::vector<uint8_t> foreign_chunk(const char* id, uint32_t claimed, size_t held) {
    // claimed is what the length field says and held is how many bytes really follow. Keeping them
    // apart lets a test build a chunk that reaches past the end of the file.
    std::vector<uint8_t> chunk(id, id + 4);
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<uint8_t>(claimed >> shift));
    chunk.resize(chunk.size() + held, 0x90);  // bytes that would read as note-ons
    return chunk;
}

// Inserts a chunk before or between the tracks and expects the same song as without it. Its length
// is odd and no pad byte follows, so the skip must be exactly 5 bytes; rounding up to 6 would
// swallow the first letter of the next track header.
TEST_F(MidiFileTest, ChunksOfOtherKindsAreSkippedByTheirLength) {
    MidiTrack first;
    first.note_on(0, 0, 60, 100).note_on(480, 0, 61, 100).end();
    MidiTrack second;
    second.note_on(240, 1, 70, 100).end();
    const std::vector<uint8_t> plain = build_midi_file(1, 480, {first, second});
    const size_t header_end = 14;
    // The 8 is the track chunk's own header, four letters and a four-byte length, which bytes()
    // does not count.
    const size_t first_track_end = header_end + 8 + first.bytes().size();
    struct Case {
        const char* name;
        size_t at;
    };
    const Case cases[] = {{"before the first track", header_end}, {"between the tracks", first_track_end}};
    const Loaded expected = load(plain);
    ASSERT_TRUE(expected.ok);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scope.recorder.messages.clear();
        std::vector<uint8_t> bytes = plain;
        const std::vector<uint8_t> chunk = foreign_chunk("XFIH", 5, 5);
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(c.at), chunk.begin(), chunk.end());
        Loaded loaded = load(bytes);
        ASSERT_TRUE(loaded.ok);
        EXPECT_EQ(types_of(loaded.events), types_of(expected.events));
        EXPECT_EQ(times_of(loaded.events), times_of(expected.events));
        EXPECT_EQ(notes_of(loaded.events), notes_of(expected.events));
    }
}

// Both files consist of a 14-byte header and what after_header adds. The first claims 1000 bytes,
// far beyond the end, so the whole track behind it is not used. The second can be skipped
// correctly, but nothing follows and the header's one track is not found.
TEST_F(MidiFileTest, ChunkThatCannotBeSkippedOrHidesNoTrackFails) {
    struct Case {
        const char* name;
        std::vector<uint8_t> after_header;
        const char* error;
    };
    // A complete track chunk without the file header, made by cutting the first 14 bytes from a
    // one-track file.
    const std::vector<uint8_t> track_bytes = [] {
        std::vector<uint8_t> whole = one_track_file(MidiTrack().note_on(0, 0, 60, 100).end());
        return std::vector<uint8_t>(whole.begin() + 14, whole.end());
    }();
    std::vector<uint8_t> long_claim = foreign_chunk("MTrX", 1000, 8);
    long_claim.insert(long_claim.end(), track_bytes.begin(), track_bytes.end());
    const Case cases[] = {
        {"a length beyond the end of the file", long_claim, ": Corrupt MIDI file."},
        {"no track after it", foreign_chunk("MTrX", 8, 8), ": Can't read track header."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scope.recorder.messages.clear();
        std::vector<uint8_t> bytes = one_track_file(MidiTrack().end());
        // Keeps the file header and drops the track, so the bytes under test come directly after
        // the header.
        bytes.resize(14);
        bytes.insert(bytes.end(), c.after_header.begin(), c.after_header.end());
        Loaded loaded = load(bytes);
        EXPECT_FALSE(loaded.ok);
        EXPECT_TRUE(has(MSG_ERROR, LEVEL_NORMAL, path() + c.error));
    }
}

// A count of zero with no track in the file is taken at its word, unlike a count of two with none,
// which is an error. The two entries are the head and the end.
TEST_F(MidiFileTest, ZeroTracksInFormatOneGiveAnEmptySong) {
    Loaded loaded = load(build_midi_file(1, 480, {}));
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.count, 2);
}

// Fixes the order in which tracks merge. At time 0 the second track's 70 precedes the first
// track's 60, and at 480 the order is third, second, first: 80, 72, 61. Events within one track
// keep their own order.
TEST_F(MidiFileTest, LaterTracksComeFirstAtEqualTimes) {
    MidiTrack first;
    first.note_on(0, 0, 60, 100).note_on(480, 0, 61, 100).end();
    MidiTrack second;
    second.note_on(0, 1, 70, 100).note_on(240, 1, 71, 100).note_on(240, 1, 72, 100).end();
    MidiTrack third;
    third.note_on(480, 2, 80, 100).end();
    Loaded loaded = load(build_midi_file(1, 480, {first, second, third}));
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(notes_of(loaded.read), (std::vector<uint8_t>{70, 60, 71, 80, 72, 61}));
    EXPECT_EQ(times_of(loaded.read), (std::vector<int32_t>{0, 0, 240, 480, 480, 480}));
}

// In format 2 the tracks play one after another. The second starts from tick 100, the last event
// of the first track, and not from tick 500 where its end marker stands, so its note falls on 100
// + 50 = 150. Format 1 merges the same tracks from a common zero and gives 0, 50, 100.
TEST_F(MidiFileTest, FormatTwoTracksContinueFromTheLastEventBefore) {
    MidiTrack first;
    first.note_on(0, 0, 60, 100).note_off(100, 0, 60).end(400);
    MidiTrack second;
    second.note_on(50, 0, 62, 100).end();
    Loaded as_format_2 = load(build_midi_file(2, 480, {first, second}));
    ASSERT_TRUE(as_format_2.ok);
    EXPECT_EQ(times_of(as_format_2.read), (std::vector<int32_t>{0, 100, 150}));

    scope.recorder.messages.clear();
    Loaded as_format_1 = load(build_midi_file(1, 480, {first, second}));
    EXPECT_EQ(times_of(as_format_1.read), (std::vector<int32_t>{0, 50, 100}));
}

// The track holds a note-on with status 0x93, a text event, then a note with no status byte. That
// last note must still take status 0x93, so channel 3, and its time is the two deltas of 10 added
// together, the text event's delta included.
TEST_F(MidiFileTest, RunningStatusSurvivesAMetaEvent) {
    MidiTrack track;
    track.raw({0x00, 0x93, 0x3C, 0x40, 0x0A, 0xFF, 0x01, 0x03, 'a', 'b', 'c', 0x0A, 0x3E, 0x40}).end();
    Loaded loaded = load(one_track_file(track));
    ASSERT_TRUE(loaded.ok);
    ASSERT_EQ(types_of(loaded.read), (std::vector<uint8_t>{EV_NOTE_ON, EV_NOTE_ON}));
    EXPECT_EQ(loaded.read[1].channel, 3);
    EXPECT_EQ(loaded.read[1].data1, 0x3E);
    EXPECT_EQ(loaded.read[1].time, 20);
    EXPECT_TRUE(has(MSG_TEXT, LEVEL_VERBOSE, "Text: abc"));
}

// The note after the sysex message must come out on channel 5 with its own number, which also
// shows that the message was stepped over to its last byte.
TEST_F(MidiFileTest, RunningStatusSurvivesSystemExclusive) {
    MidiTrack track;
    track.note_on(0, 5, 60, 100).sysex(0, {0x7E, 0x7F, 0x09, 0x01, 0xF7}).note_on(0, 5, 61, 100).end();
    Loaded loaded = load(one_track_file(track));
    ASSERT_TRUE(loaded.ok);
    ASSERT_EQ(loaded.read.size(), 2u);
    EXPECT_EQ(loaded.read[1].channel, 5);
    EXPECT_EQ(loaded.read[1].data1, 61);
}

// A channel message as it stands in the file and the event it should become. Controller messages
// lose their controller number: the event type takes its place and the value moves to data1.
struct ChannelCase {
    int status;
    int data1;
    int data2;  // -1: a one-byte message
    uint8_t type;
    uint8_t event_data1;
    uint8_t event_data2;
};

// Names the case in test listings.
void PrintTo(const ChannelCase& c, std::ostream* os) { *os << "status " << c.status << ", data " << c.data1 << " " << c.data2; }

// Uses WithParamInterface because MidiFileTest already derives from ::testing::Test; TestWithParam
// would bring in a second Test base.
class ChannelMessages : public MidiFileTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(ChannelMessages, BecomeTheirEvents) {
    const ChannelCase& c = GetParam();
    MidiTrack track;
    track.message(7, c.status, c.data1, c.data2).end();
    Loaded loaded = load(one_track_file(track));
    ASSERT_TRUE(loaded.ok);
    ASSERT_EQ(loaded.read.size(), 1u);
    EXPECT_EQ(loaded.read[0].type, c.type);
    // The low four bits of the status byte are the channel, counted from 0.
    EXPECT_EQ(loaded.read[0].channel, c.status & 0x0F);
    EXPECT_EQ(loaded.read[0].time, 7);
    EXPECT_EQ(loaded.read[0].data1, c.event_data1);
    EXPECT_EQ(loaded.read[0].data2, c.event_data2);
}

// The note-on with velocity 0 stays a note-on. For 0xB2 the value ends up in data1: controller 0
// with value 8 gives bank 8. Controller 32 makes a bank event just for value 0; another value
// appears among the ignored messages.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ChannelMessages,
    ::testing::Values(ChannelCase{0x82, 60, 33, EV_NOTE_OFF, 60, 33}, ChannelCase{0x9F, 61, 0, EV_NOTE_ON, 61, 0},
                      ChannelCase{0xA4, 62, 70, EV_KEY_PRESSURE, 62, 70}, ChannelCase{0xC1, 19, -1, EV_PROGRAM, 19, 0},
                      ChannelCase{0xE3, 0x12, 0x40, EV_PITCH_BEND, 0x12, 0x40},
                      ChannelCase{0xB2, 0, 8, EV_BANK_SELECT, 8, 0}, ChannelCase{0xB2, 32, 0, EV_BANK_SELECT, 0, 0},
                      ChannelCase{0xB2, 7, 100, EV_VOLUME, 100, 0}, ChannelCase{0xB2, 10, 20, EV_PAN, 20, 0},
                      ChannelCase{0xB2, 11, 90, EV_EXPRESSION, 90, 0}, ChannelCase{0xB2, 64, 127, EV_SUSTAIN, 127, 0},
                      ChannelCase{0xB2, 120, 0, EV_ALL_SOUND_OFF, 0, 0},
                      ChannelCase{0xB2, 121, 0, EV_RESET_CONTROLLERS, 0, 0},
                      ChannelCase{0xB2, 123, 0, EV_ALL_NOTES_OFF, 0, 0}));

// A message that is understood but makes no event, with the debug line it should leave behind.
struct IgnoredCase {
    int status;
    int data1;
    int data2;
    std::string message;  // empty: ignored silently
};

// Names the case in test listings.
void PrintTo(const IgnoredCase& c, std::ostream* os) { *os << "status " << c.status << ", data " << c.data1 << " " << c.data2; }

class IgnoredMessages : public MidiFileTest, public ::testing::WithParamInterface<IgnoredCase> {};

// A note follows the ignored message to show that the right number of bytes was consumed and that
// its delta was kept: 5 + 5 = 10 ticks.
TEST_P(IgnoredMessages, MakeNoEventButTheTrackReadsOn) {
    const IgnoredCase& c = GetParam();
    MidiTrack track;
    track.message(5, c.status, c.data1, c.data2).note_on(5, 0, 60, 100).end();
    Loaded loaded = load(one_track_file(track));
    ASSERT_TRUE(loaded.ok);
    ASSERT_EQ(types_of(loaded.read), (std::vector<uint8_t>{EV_NOTE_ON}));
    EXPECT_EQ(loaded.read[0].time, 10) << "an ignored message still advances the track time";
    if (!c.message.empty()) {
        EXPECT_TRUE(has(MSG_INFO, LEVEL_DEBUG, c.message));
    }
    EXPECT_EQ(count_kind(MSG_ERROR), 0);
}

// The number in the tone bank message is the controller and its value side by side: 32 is 0x20 and
// the value is 05, hence 0x2005. Status 0xD0 has one data byte, so it also checks that the loader
// does not take a second one.
INSTANTIATE_TEST_SUITE_P(Controllers, IgnoredMessages,
                         ::testing::Values(IgnoredCase{0xB0, 1, 5, "(Control 1: 5)"},
                                           IgnoredCase{0xB0, 38, 3, "(Control 38: 3)"},
                                           IgnoredCase{0xB0, 122, 0, "(Control 122: 0)"},
                                           IgnoredCase{0xB1, 32, 5, "(Strange: tone bank change 0x2005)"},
                                           IgnoredCase{0xD0, 50, -1, ""}));

// A damaged velocity of 0xC0 has its top bit set; masked with 0x7F it becomes 0x40. Event data
// therefore stays within 0 to 127 for the tables indexed with it.
TEST_F(MidiFileTest, DataBytesAreMaskedToSevenBits) {
    MidiTrack track;
    track.raw({0x00, 0x90, 0x3C, 0xC0}).end();
    Loaded loaded = load(one_track_file(track));
    ASSERT_EQ(loaded.read.size(), 1u);
    EXPECT_EQ(loaded.read[0].data2, 0x40);
}

// Many files send both halves of a bank number. Each half makes an event of its own, so the later
// one wins and the song plays from bank 0, not 8.
TEST_F(MidiFileTest, BankSelectMsbThenZeroLsbGivesBankZero) {
    MidiTrack track;
    track.controller(0, 0, 0, 8).controller(0, 0, 32, 0).end();
    Loaded loaded = load(one_track_file(track));
    ASSERT_EQ(types_of(loaded.read), (std::vector<uint8_t>{EV_BANK_SELECT, EV_BANK_SELECT}));
    EXPECT_EQ(loaded.read[0].data1, 8);
    EXPECT_EQ(loaded.read[1].data1, 0);
}

// Controllers 101 and 100 select a parameter per channel, and controller 6 then sets its value.
// Parameter 0,0 takes the sent value 12. With the null parameter 127,127 the sent 99 is dropped
// and the range becomes 2. Fine tuning makes no event, just a debug line that names controller
// 100's value first. The selections are interleaved, so the state of one channel must not leak
// into another.
TEST_F(MidiFileTest, RegisteredParametersGiveBendRanges) {
    MidiTrack track;
    track.controller(0, 0, 101, 0).controller(0, 0, 100, 0);      // channel 1: bend range
    track.controller(0, 1, 101, 127).controller(0, 1, 100, 127);  // channel 2: the null parameter
    track.controller(0, 2, 101, 0).controller(0, 2, 100, 1);      // channel 3: fine tuning
    track.controller(10, 0, 6, 12).controller(10, 1, 6, 99).controller(10, 2, 6, 3).end();
    Loaded loaded = load(one_track_file(track));
    ASSERT_TRUE(loaded.ok);
    ASSERT_EQ(types_of(loaded.read), (std::vector<uint8_t>{EV_BEND_RANGE, EV_BEND_RANGE}));
    EXPECT_EQ(loaded.read[0].channel, 0);
    EXPECT_EQ(loaded.read[0].data1, 12);
    EXPECT_EQ(loaded.read[1].channel, 1);
    EXPECT_EQ(loaded.read[1].data1, 2) << "the value of a null-parameter data entry is not used";
    EXPECT_TRUE(has(MSG_INFO, LEVEL_DEBUG, "(Data entry (MSB) for RPN 01,00: 3)"));
}

// Controllers 99 and 98 select a non-registered parameter. Its numbers are 0,0 too, the same as
// the bend range, so the loader has to remember which kind was selected last; otherwise the value
// 12 would be taken for a bend range.
TEST_F(MidiFileTest, NonRegisteredParametersGiveNoEvent) {
    MidiTrack track;
    track.controller(0, 4, 99, 0).controller(0, 4, 98, 0).controller(0, 4, 6, 12);
    // A registered selection afterwards counts again.
    track.controller(0, 4, 101, 0).controller(0, 4, 100, 0).controller(0, 4, 6, 7).end();
    Loaded loaded = load(one_track_file(track));
    ASSERT_EQ(types_of(loaded.read), (std::vector<uint8_t>{EV_BEND_RANGE}));
    EXPECT_EQ(loaded.read[0].data1, 7);
    EXPECT_TRUE(has(MSG_INFO, LEVEL_DEBUG, "(Data entry (MSB) for NRPN 00,00: 12)"));
}

struct TextCase {
    int type;
    std::string label;
};

// Names the case in test listings.
void PrintTo(const TextCase& c, std::ostream* os) { *os << "meta type " << c.type << " (" << c.label << ")"; }

class TextEvents : public MidiFileTest, public ::testing::WithParamInterface<TextCase> {};

// The percent sign is deliberate: were the text itself used as a format string, "% s" would be
// read as a conversion instead of being shown.
TEST_P(TextEvents, AreShownWithTheirLabels) {
    MidiTrack track;
    track.text(0, GetParam().type, "hello, 100% sure").note_on(0, 0, 60, 1).end();
    Loaded loaded = load(one_track_file(track));
    ASSERT_TRUE(loaded.ok);
    EXPECT_TRUE(has(MSG_TEXT, LEVEL_VERBOSE, GetParam().label + "hello, 100% sure"));
    EXPECT_EQ(loaded.read.size(), 1u);
}

// Types 1 to 7 have labels of their own; 8, 9 and 15 stand for the rest of the text range, which
// shares one.
INSTANTIATE_TEST_SUITE_P(Labels, TextEvents,
                         ::testing::Values(TextCase{1, "Text: "}, TextCase{2, "Copyright: "},
                                           TextCase{3, "Track name: "}, TextCase{4, "Instrument: "},
                                           TextCase{5, "Lyric: "}, TextCase{6, "Marker: "},
                                           TextCase{7, "Cue point: "}, TextCase{8, "Text event: "},
                                           TextCase{9, "Text event: "}, TextCase{15, "Text event: "}));

// Three MiB of text, far more than one message can hold. The note behind it shows that the whole
// text was consumed although just its beginning is shown.
TEST_F(MidiFileTest, LongTextIsShownCutAndTheTrackReadsOn) {
    std::string long_text(3 * 1024 * 1024, 'x');
    MidiTrack track;
    track.text(0, 1, long_text).note_on(0, 0, 60, 100).end();
    Loaded loaded = load(one_track_file(track));
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.read.size(), 1u);
    const RecordedMessage* shown = nullptr;
    for (const RecordedMessage& m : scope.recorder.messages) {
        if (m.kind == MSG_TEXT) shown = &m;
    }
    ASSERT_NE(shown, nullptr);
    // The label and the start of the text survive the cut. The two bounds then ask for a message
    // below MESSAGE_MAX but longer than half of it, so cutting to almost nothing would fail as
    // well.
    EXPECT_EQ(shown->text.rfind("Text: xxxx", 0), 0u);
    EXPECT_LT(shown->text.size(), static_cast<size_t>(MESSAGE_MAX));
    EXPECT_GT(shown->text.size(), static_cast<size_t>(MESSAGE_MAX) / 2);
}

// The length bytes 8F FF FF 7F decode to 15 * 2097152 + 127 * 16384 + 127 * 128 + 127 = 33554431,
// but three bytes follow. The load must end with an ordinary error: no fatal message, and no
// partial text shown.
TEST_F(MidiFileTest, TextClaimingMoreThanTheFileHoldsFailsTheFileQuietly) {
    MidiTrack track;
    track.raw({0x00, 0xFF, 0x01, 0x8F, 0xFF, 0xFF, 0x7F, 'a', 'b', 'c'});
    Loaded loaded = load(one_track_file(track));
    EXPECT_FALSE(loaded.ok);
    EXPECT_EQ(count_kind(MSG_FATAL), 0);
    EXPECT_EQ(count_kind(MSG_TEXT), 0);
    EXPECT_TRUE(has(MSG_ERROR, LEVEL_NORMAL, path() + ": read_midi_event: unexpected end of file"));
}

// The 0x90 bytes in the data would start note-ons if the skip were too short. Exactly one event in
// the result shows that both events were passed over by their stated length.
TEST_F(MidiFileTest, UnknownMetaEventsAreSkipped) {
    MidiTrack track;
    track.meta(0, 0x7F, {1, 2, 0x90, 4, 5}).meta(0, 0, {0x90}).note_on(0, 0, 60, 100).end();
    Loaded loaded = load(one_track_file(track));
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.read.size(), 1u);
    EXPECT_TRUE(has(MSG_INFO, LEVEL_DEBUG, "(Meta event type 0x7f, length 5)"));
    EXPECT_TRUE(has(MSG_INFO, LEVEL_DEBUG, "(Meta event type 0x00, length 1)"));
}

// Status 0xF8 splits into status 7 and channel 8. The bytes read as two events, 00 F8 00 and then
// 00 05 under running status, which is why the message comes twice. Reading goes on, and the
// note-on after them brings a valid status again.
TEST_F(MidiFileTest, SystemStatusInATrackCannotHappen) {
    MidiTrack track;
    track.raw({0x00, 0xF8, 0x00, 0x00, 0x05}).note_on(0, 0, 60, 100).end();
    Loaded loaded = load(one_track_file(track));
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(scope.recorder.count_messages("*** Can't happen: status 0x07, channel 0x08"), 2);
    EXPECT_TRUE(has(MSG_ERROR, LEVEL_NORMAL, "*** Can't happen: status 0x07, channel 0x08"));
    EXPECT_EQ(types_of(loaded.read), (std::vector<uint8_t>{EV_NOTE_ON}));
}

// The last byte is a delta time with no event behind it, and no end marker comes. Notes read up to
// then do not save the file.
TEST_F(MidiFileTest, TrackWithoutItsEndFailsTheFile) {
    MidiTrack track;
    track.note_on(0, 0, 60, 100).raw({0x10});
    Loaded loaded = load(one_track_file(track));
    EXPECT_FALSE(loaded.ok);
    EXPECT_TRUE(has_error_starting(path() + ": read_midi_event: "));
}

// The track ends at its end marker and not at the length in its header, so an absurd claim changes
// neither the result nor the song length.
TEST_F(MidiFileTest, TrackLengthIsNotTrusted) {
    MidiTrack track;
    track.note_on(0, 0, 60, 100).note_off(480, 0, 60).end().claim_length(0x7FFFFFF0);
    Loaded loaded = load(one_track_file(track));
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.samples, 22050);
}

// The sysex message claims far more than the two bytes that follow. The load must stop at the end
// of the file, and the bound on errors keeps it from reporting the same failure over and over.
TEST_F(MidiFileTest, SkipPastTheEndOfTheFileStopsThere) {
    MidiTrack track;
    track.raw({0x00, 0xF0, 0x8F, 0xFF, 0xFF, 0x7F, 0x41, 0x10});  // claims 256 MiB
    Loaded loaded = load(one_track_file(track));
    EXPECT_FALSE(loaded.ok);
    EXPECT_LE(count_kind(MSG_ERROR), 2);
    EXPECT_TRUE(has_error_starting(path() + ": read_midi_event: "));
}

// Samples per tick are derived by dividing by this value. Zero ticks per frame make the product of
// frames and ticks zero as well, so both headers are refused before any time is worked out.
TEST_F(MidiFileTest, UnusableDivisionsAreRefused) {
    for (int division : {0, smpte_division(25, 0)}) {
        SCOPED_TRACE(division);
        scope.recorder.messages.clear();
        Loaded loaded = load(one_track_file(MidiTrack().note_on(0, 0, 60, 100).note_off(1, 0, 60).end(), division));
        EXPECT_FALSE(loaded.ok);
        EXPECT_TRUE(has(MSG_ERROR, LEVEL_NORMAL, path() + ": MIDI file has no usable time division."));
    }
}

TEST_F(MidiFileTest, SmpteDivisionCountsFramesTimesTicks) {
    // An SMPTE division carries the frame rate as a negative number in its high byte, which makes
    // the whole signed value negative. Here 25 frames of 40 ticks give the 1000 divisions reported
    // below.
    int division = smpte_division(25, 40);
    ASSERT_LT(division, 0);
    Loaded loaded = load(one_track_file(MidiTrack().note_on(0, 0, 60, 100).note_off(1000, 0, 60).end(), division));
    ASSERT_TRUE(loaded.ok);
    EXPECT_TRUE(has(MSG_INFO, LEVEL_VERBOSE, "Format: 0  Tracks: 1  Divisions: 1000"));
    // 22.05 samples per tick, held as 22 + 3276/65536: 22000 + 49 for 1000 ticks.
    EXPECT_EQ(loaded.samples, 22049);
}

// 150000 rounds of two events plus the head and the end make 300002 entries, so the play list has
// to grow with the song.
TEST_F(MidiFileTest, SongsBeyondTheOldEventCapLoad) {
    MidiTrack track;
    for (int i = 0; i < 150000; ++i) track.note_on(1, 0, 60, 100).note_on(1, 0, 60, 0);
    track.end();
    Loaded loaded = load(one_track_file(track));
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.count, 300002);
    EXPECT_EQ(loaded.events.back().type, EV_END_OF_SONG);
}

// Checks that the seed files do what their descriptions say: those marked as loading load without
// errors, except odd_events.mid with exactly one, and hold at least two events. The GS check is on
// so that drum part messages in seeds are read too.
TEST_F(MidiFileTest, FuzzSeedsReadAsIntended) {
    engine_settings.gs_drum_part_check = 1;
    for (const MidiSeed& seed : midi_seed_files()) {
        SCOPED_TRACE(seed.name);
        scope.recorder.messages.clear();
        Loaded loaded = load(seed.bytes);
        EXPECT_EQ(loaded.ok, seed.loads);
        if (seed.loads) {
            EXPECT_EQ(count_kind(MSG_ERROR), seed.name == "odd_events.mid" ? 1 : 0);
            EXPECT_GT(loaded.read.size(), 1u);
        }
    }
}

// Tests for sysex messages that turn a part into a drum part or back. In the mask, bit 0 is
// channel 1, so the usual drum channel 10 is 0x200.
class GsDrumParts : public MidiFileTest {
protected:
    // A note before the message, to show the new assignment holds for the whole song.
    std::vector<uint8_t> song(const std::vector<std::vector<uint8_t>>& messages) {
        // Notes 40 and 41 on the first channel surround the messages. With no messages given, the
        // song is just the two notes.
        MidiTrack track;
        track.note_on(0, 0, 40, 100);
        for (const auto& m : messages) track.sysex(10, m);
        track.note_on(10, 0, 41, 100).end();
        return one_track_file(track);
    }
};

// The spelled-out bytes pin down what gs_rhythm_part builds. The byte before 0xF7 is a checksum
// that brings the address and value bytes to a multiple of 128: 0x40 + 0x11 + 0x15 + 0x02 = 0x68,
// and 0x68 + 0x18 = 0x80. Part 1 is channel 1, so the mask becomes 0x200 | 0x001 = 0x201.
TEST_F(GsDrumParts, RhythmPartMessagesChangeDrumChannels) {
    engine_settings.gs_drum_part_check = 1;
    engine_settings.drum_channel_mask = 0xFFFF;  // reset by the file
    const std::vector<uint8_t> part_1_drums = {0x41, 0x10, 0x42, 0x12, 0x40, 0x11, 0x15, 0x02, 0x18, 0xF7};
    ASSERT_EQ(part_1_drums, gs_rhythm_part(1, true));
    Loaded loaded = load(song({part_1_drums}));
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(engine_settings.drum_channel_mask, 0x201);
    // Note 40 stands before the message, yet it is marked for loading in the drum set and program
    // 0 of the tone bank stays unmarked. Instruments are thus chosen with the mask as it is after
    // the whole file has been read.
    EXPECT_EQ(drum_sets[0]->entries[40].instrument, INSTRUMENT_TO_LOAD) << "the note before the message too";
    EXPECT_EQ(tone_banks[0]->entries[0].instrument, nullptr);

    const std::vector<uint8_t> part_0_melodic = {0x41, 0x10, 0x42, 0x12, 0x40, 0x10, 0x15, 0x00, 0x1B, 0xF7};
    ASSERT_EQ(part_0_melodic, gs_rhythm_part(0, false));
    load(song({part_0_melodic}));
    // Part 0 is channel 10. Clearing it from the default 0x200 leaves nothing; the 0x001 set by
    // the file before is gone as well.
    EXPECT_EQ(engine_settings.drum_channel_mask, 0);
}

TEST_F(GsDrumParts, PartsMapToChannels) {
    engine_settings.gs_drum_part_check = 1;
    for (int part = 0; part < 16; ++part) {
        // Part 0 is channel 10, parts 1 to 9 are the channels of the same number, and parts 10 to
        // 15 move up by one to channels 11 to 16. Part 10, for example, sets bit 10, and the mask
        // becomes 0x200 | 0x400 = 0x600.
        int channel = part == 0 ? 10 : part <= 9 ? part : part + 1;
        SCOPED_TRACE(part);
        load(song({gs_rhythm_part(part, true)}));
        EXPECT_EQ(engine_settings.drum_channel_mask, 0x200 | (1 << (channel - 1)));
    }
}

// With the check on, each load first copies the default mask over the current one, so changes by
// one song do not reach the next. In the second load channel 2 is removed from 0x3 and channel 4
// added: 0x1 | 0x8 = 0x9.
TEST_F(GsDrumParts, EveryFileStartsFromTheDefaultMask) {
    engine_settings.gs_drum_part_check = 1;
    engine_settings.drum_channel_default_mask = 0x3;  // channels 1 and 2
    engine_settings.drum_channel_mask = 0x200;
    load(song({}));
    EXPECT_EQ(engine_settings.drum_channel_mask, 0x3);
    load(song({gs_rhythm_part(2, false), gs_rhythm_part(4, true)}));
    EXPECT_EQ(engine_settings.drum_channel_mask, 0x9);
}

TEST_F(GsDrumParts, OtherTenByteMessagesAreIgnored) {
    engine_settings.gs_drum_part_check = 1;
    std::vector<uint8_t> not_rhythm = gs_rhythm_part(1, true);
    // Byte 6 is the last byte of the address, 0x15 for the rhythm part setting. With 0x16 the
    // message has the same length but addresses something else, so the length alone must not
    // decide.
    not_rhythm[6] = 0x16;
    Loaded loaded = load(song({not_rhythm}));
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(engine_settings.drum_channel_mask, 0x200);
    EXPECT_EQ(loaded.read.size(), 2u);
}

// With the check off, the messages have no effect and the mask is not reset to the default either:
// 0x5 survives the load. Both notes are still read, so the messages were skipped to their ends.
TEST_F(GsDrumParts, WithoutTheCheckMessagesAreSkippedAndTheMaskStays) {
    engine_settings.gs_drum_part_check = 0;
    engine_settings.drum_channel_mask = 0x5;
    Loaded loaded = load(song({gs_rhythm_part(1, false), gs_rhythm_part(0, true)}));
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(engine_settings.drum_channel_mask, 0x5);
    EXPECT_EQ(notes_of(loaded.read), (std::vector<uint8_t>{40, 41}));
}

// A mask, the signed channel number given to set_channel_bit, and the mask expected afterwards.
struct ChannelBitCase {
    int32_t before;
    int32_t channel;
    int32_t after;
};

// Names the case in test listings.
void PrintTo(const ChannelBitCase& c, std::ostream* os) { *os << "mask " << c.before << ", channel " << c.channel; }

// Needs no MIDI file, so it takes TestWithParam directly instead of building on MidiFileTest.
class ChannelBits : public ::testing::TestWithParam<ChannelBitCase> {};

TEST_P(ChannelBits, SetClearOrEmptyTheMask) {
    RecordingScope scope;
    int32_t mask = GetParam().before;
    set_channel_bit(&mask, GetParam().channel, "Drum channel");
    EXPECT_EQ(mask, GetParam().after);
    // Channels from -16 to 16 are valid and must not leave a message.
    EXPECT_TRUE(scope.recorder.messages.empty());
}

// A positive channel sets its bit, a negative one clears it and 0 empties the mask. Channel 16 is
// bit 15, so 0x1 becomes 0x8001, and -16 turns 0xFFFF into 0x7FFF. Setting a bit that is already
// set changes nothing.
INSTANTIATE_TEST_SUITE_P(Channels, ChannelBits,
                         ::testing::Values(ChannelBitCase{0, 1, 0x1}, ChannelBitCase{0x1, 16, 0x8001},
                                           ChannelBitCase{0x200, 10, 0x200}, ChannelBitCase{0xFFFF, -1, 0xFFFE},
                                           ChannelBitCase{0xFFFF, -16, 0x7FFF}, ChannelBitCase{0x4, -3, 0},
                                           ChannelBitCase{0x1234, 0, 0}));

TEST(ChannelBitsOutOfRange, LeaveTheMaskAndWarn) {
    RecordingScope scope;
    // 17 and -17 are the first values beyond each end of the range. The warning starts with the
    // label passed in, so the caller's setting can be recognised.
    for (int32_t channel : {17, -17, 1000}) {
        int32_t mask = 0x5;
        set_channel_bit(&mask, channel, "Quiet channel");
        EXPECT_EQ(mask, 0x5);
        EXPECT_TRUE(scope.recorder.has_message("Quiet channel " + std::to_string(channel) + " is out of range"));
    }
}

#ifndef _WIN32
// Standard input cannot seek: every skip (MacBinary header, longer header,
// system exclusive, unknown meta event, long text) must read through.
TEST_F(MidiFileTest, ReadsFromAStreamThatCannotSeek) {
    MidiTrack track;
    track.sysex(0, std::vector<uint8_t>(3000, 0x11)).meta(0, 0x21, {0}).text(0, 3, std::string(5000, 'n'));
    track.note_on(0, 0, 60, 100).note_off(480, 0, 60).end();
    MidiFileOptions options;
    options.macbinary = true;
    options.header_length = 10;
    std::vector<uint8_t> bytes = build_midi_file(1, 480, {track}, options);
    // The whole file is written before anyone reads from the pipe. If it did not fit the buffer,
    // write would block and the test would hang.
    ASSERT_LT(bytes.size(), 60000u) << "must fit the pipe buffer";

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The reader sees the end of the file just when the last write end is closed; left open, a
    // read beyond the data would wait forever.
    close(fds[1]);
    // The stream takes over the read descriptor, so the fclose below closes it and it must not be
    // closed separately.
    FILE* stream = fdopen(fds[0], "rb");
    ASSERT_NE(stream, nullptr);
    std::snprintf(last_opened_name, LAST_OPENED_NAME_SIZE, "(stdin)");
    Loaded loaded = load_stream(stream, scope.recorder);
    std::fclose(stream);
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.samples, 22050);
    EXPECT_EQ(count_kind(MSG_ERROR), 0);
}
#endif

}  // namespace
