// Compressed (version 3) SoundFont banks: samples held as Vorbis streams are
// decoded when their instrument is loaded and placed in decoded points. The
// committed bank is compared with its twin holding the same points as they are;
// the codec is lossy, so the comparisons are of pitch and level, not of bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/settings.h"
#include "input/soundfont_file.h"
#include "instruments/instrument.h"
#include "instruments/soundfont.h"
#include "support/bank_tables.h"
#include "support/recorder.h"
#include "tools/fixtures/compressed_bank.h"
#include "tools/fixtures/soundfont_writer.h"

namespace {

// The path is joined from two literals at compile time, so the build must define
// SONIVERA_TEST_DATA as a quoted string.
constexpr const char* COMPRESSED_BANK = SONIVERA_TEST_DATA "/compressed.sf3";

// Sample headers of the committed bank, in its order (the fixture's).
constexpr int32_t SINE = 0;
// The same number indexes compressed_test_samples() and picks the header record in stream_of, so
// the fixture's list and the committed file must keep one order.
constexpr int32_t HIGH = 1;
constexpr int32_t LOW = 2;

// Lets a unique_ptr release instruments through the engine's own function, also when a failed
// ASSERT leaves a test early.
struct InstrumentFree {
    void operator()(Instrument* instrument) const { free_instrument(instrument); }
};
using LoadedInstrument = std::unique_ptr<Instrument, InstrumentFree>;

// Arguments for one load: a key of -1 goes with the melodic presets, while the percussion bank 128
// is asked for a single key.
struct Place {
    int32_t bank;
    int32_t preset;
    int32_t key;
};
const Place PLACES[] = {{0, 0, -1}, {0, 1, -1}, {128, 0, 36}};

// Root mean square over the whole points; the length is fixed point, so the shift drops its
// fraction. The sum is a double because full-scale squares, about 1.07e9 each, would overflow 32
// bits at the third point. A sample without points gives 0 instead of dividing by zero.
double rms_of(const Sample& s) {
    int32_t points = s.length >> FRACTION_BITS;
    double sum = 0;
    for (int32_t i = 0; i < points; ++i) sum += static_cast<double>(s.data[i]) * s.data[i];
    return points > 0 ? std::sqrt(sum / points) : 0.0;
}

// Sign changes from one point to the next: twice the periods the data holds.
int32_t zero_crossings(const Sample& s) {
    int32_t points = s.length >> FRACTION_BITS;
    int32_t crossings = 0;
    // Zero counts as positive, so a wave passing through it is counted once: -3, 0, 5 has one
    // crossing, between -3 and 0.
    for (int32_t i = 1; i < points; ++i) crossings += (s.data[i - 1] < 0) != (s.data[i] < 0);
    return crossings;
}

// Where a sample's stream lies in the committed file and where its header is.
struct StreamPlace {
    size_t first_byte;
    size_t size;
    size_t header;  // file offset of its 46-byte sample header
};

// Gives each test its own copy of the committed bytes, a directory to write changed banks into and
// a recorder for messages. A test opens one bank at a time, then loads instruments from it by
// place.
class CompressedSoundFontTest : public ::testing::Test {
protected:
    CompressedSoundFontTest() : scope(44100) {}
    // The destructor body runs before the members are destroyed, so the bank is closed while the
    // tables, the recorder and the directory still exist.
    ~CompressedSoundFontTest() override { close_soundfont(); }

    void SetUp() override {
        committed = read_file_bytes(COMPRESSED_BANK);
        // A fatal failure here keeps the test body from running, so the byte searches below never
        // start on an empty buffer.
        ASSERT_FALSE(committed.empty()) << COMPRESSED_BANK;
    }

    void open_bytes(const std::vector<uint8_t>& bytes, const std::string& name) {
        // Closing comes before writing: a test may open several banks under one name, and the
        // write replaces the file the previous bank was opened from.
        close_soundfont();
        dir.write(name, bytes);
        open_soundfont(dir.file(name).c_str(), 0);
    }
    void open_compressed(const std::vector<uint8_t>& bytes) { open_bytes(bytes, "bank.sf3"); }
    // The twin is built from the fixture's code on each call while the compressed bank is a stored
    // file, so a change to the fixture's samples needs the stored file made again.
    void open_twin() { open_bytes(sf_writer::write_soundfont(sf_writer::compressed_test_bank({})), "twin.sf2"); }

    LoadedInstrument load(const Place& p) { return LoadedInstrument(load_soundfont_instrument(0, p.bank, p.preset, p.key)); }

    // Finds a stream by way of its header record. The 8 skips a chunk's id and size, and records
    // are 46 bytes, so the header of sample 1 begins 54 bytes after the start of "shdr". Start and
    // end, at 20 and 24 in the record, are byte offsets here, so they are added to the chunk's
    // data position without doubling. Positions come from the committed bytes and hold for a copy
    // only while its layout is the same.
    StreamPlace stream_of(int32_t sample) {
        const uint8_t* shdr = static_cast<const uint8_t*>(memmem_bytes("shdr"));
        size_t header = static_cast<size_t>(shdr - committed.data()) + 8 + 46 * static_cast<size_t>(sample);
        size_t smpl = static_cast<size_t>(static_cast<const uint8_t*>(memmem_bytes("smpl")) - committed.data()) + 8;
        uint32_t start = le32(header + 20);
        uint32_t end = le32(header + 24);
        return {smpl + start, end - start, header};
    }

    // The whole text must match, and the message must be a warning at the normal level; the same
    // words at another level do not count.
    bool warned(const std::string& text) const {
        for (const RecordedMessage& m : scope.recorder.messages)
            if (m.kind == MSG_WARNING && m.level == LEVEL_NORMAL && m.text == text) return true;
        return false;
    }

    RecordingScope scope;
    BankTablesScope banks;
    TempDir dir;
    std::vector<uint8_t> committed;

private:
    // A plain byte scan that takes the first match, not a walk over chunks, so it relies on the id
    // not turning up earlier in the file. If the id is absent the test is marked failed, and the
    // start of the buffer is returned so that callers still get a usable pointer.
    const void* memmem_bytes(const char* id) const {
        for (size_t i = 0; i + 4 <= committed.size(); ++i)
            if (std::memcmp(&committed[i], id, 4) == 0) return &committed[i];
        ADD_FAILURE() << id << " not in the committed bank";
        return committed.data();
    }
    uint32_t le32(size_t at) const {
        // Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more does
        // not land in the sign bit of an int. The bytes 10 02 00 00 (hex) give 528.
        return uint32_t{committed[at]} | uint32_t{committed[at + 1]} << 8 | uint32_t{committed[at + 2]} << 16 |
               uint32_t{committed[at + 3]} << 24;
    }
};

TEST_F(CompressedSoundFontTest, TheCommittedBankHoldsOneStreamPerSample) {
    SfTables t{};
    FILE* file = std::fopen(COMPRESSED_BANK, "rb");
    ASSERT_NE(file, nullptr);
    read_soundfont_tables(file, &t);
    std::fclose(file);
    EXPECT_EQ(t.version_major, 3);
    // Odd, and followed by the next list without a pad byte, as the common
    // compression tool writes it: the tables after it are read all the same.
    EXPECT_EQ(t.sample_data_size % 2, 1);
    EXPECT_EQ(std::memcmp(&committed[static_cast<size_t>(t.sample_data_position + t.sample_data_size)], "LIST", 4), 0);
    std::vector<sf_writer::FixtureSample> samples = sf_writer::compressed_test_samples();
    ASSERT_EQ(t.sample_count, static_cast<int32_t>(samples.size()) + 1);  // and the terminal record
    for (size_t i = 0; i < samples.size(); ++i) {
        const SfSample& s = t.samples[i];
        EXPECT_EQ(s.sample_type, SF_SAMPLE_MONO | SF_SAMPLE_COMPRESSED_BIT) << samples[i].name;
        EXPECT_EQ(s.loop_start, samples[i].loop_start) << samples[i].name;
        EXPECT_EQ(s.loop_end, samples[i].loop_end) << samples[i].name;
        // These bounds are checked with ASSERT before the comparison below reads the file at the
        // stream's start.
        ASSERT_LT(s.start, s.end);
        ASSERT_LE(s.end, static_cast<uint32_t>(t.sample_data_size));
        EXPECT_EQ(std::memcmp(&committed[static_cast<size_t>(t.sample_data_position) + s.start], "OggS", 4), 0);
    }
    free_soundfont_tables(&t);
}

// Decoded, the streams have exactly the points that were encoded; the loop
// points and the zone's offsets count from the first of them.
TEST_F(CompressedSoundFontTest, DecodedSamplesHaveTheEncodedLengthsAndLoopsInDecodedPoints) {
    open_compressed(committed);
    std::vector<sf_writer::FixtureSample> f = sf_writer::compressed_test_samples();
    const auto points = [&f](int32_t i) { return static_cast<int32_t>(f[static_cast<size_t>(i)].points.size()); };
    const auto loop = [&f](int32_t i, bool end) {
        return static_cast<int32_t>(end ? f[static_cast<size_t>(i)].loop_end : f[static_cast<size_t>(i)].loop_start);
    };
    struct Expected {
        Place place;
        size_t index;  // newest zone first
        // In whole points; the checks below shift them to fixed point. A start offset moves the
        // first point, so it is taken from the length and from both loop points: 1000 points with
        // a start offset of 100 and an end offset of -50 would leave 850.
        int32_t length, loop_start, loop_end;
    } cases[] = {
        {{0, 0, -1}, 0, points(HIGH), loop(HIGH, false), loop(HIGH, true)},
        {{0, 0, -1}, 1, points(SINE), loop(SINE, false), loop(SINE, true)},
        {{0, 1, -1}, 0, points(LOW) + sf_writer::LOW_END_OFFSET - sf_writer::LOW_START_OFFSET,
         loop(LOW, false) + sf_writer::LOW_LOOP_START_OFFSET - sf_writer::LOW_START_OFFSET,
         loop(LOW, true) + sf_writer::LOW_LOOP_END_OFFSET - sf_writer::LOW_START_OFFSET},
    };
    for (const Expected& e : cases) {
        LoadedInstrument instrument = load(e.place);
        ASSERT_TRUE(instrument) << e.place.preset;
        ASSERT_LT(e.index, static_cast<size_t>(instrument->sample_count));
        const Sample& s = instrument->samples[e.index];
        EXPECT_EQ(s.length, e.length << FRACTION_BITS) << e.place.preset << "/" << e.index;
        EXPECT_EQ(s.loop_start, e.loop_start << FRACTION_BITS) << e.place.preset << "/" << e.index;
        EXPECT_EQ(s.loop_end, e.loop_end << FRACTION_BITS) << e.place.preset << "/" << e.index;
    }
}

// Everything but the data is what the uncompressed twin gives, and the data
// has the twin's pitch (its zero crossings) and level.
TEST_F(CompressedSoundFontTest, SamplesMatchTheUncompressedTwinInPitchAndLevel) {
    for (const Place& p : PLACES) {
        open_twin();
        LoadedInstrument twin = load(p);
        // This closes the twin's bank while its instrument is still in use, so the test relies on
        // loaded instruments keeping their own sample data.
        open_compressed(committed);
        LoadedInstrument decoded = load(p);
        ASSERT_TRUE(twin && decoded) << p.bank << " " << p.preset;
        ASSERT_EQ(decoded->sample_count, twin->sample_count);
        for (int32_t i = 0; i < twin->sample_count; ++i) {
            const Sample& a = twin->samples[i];
            const Sample& b = decoded->samples[i];
            std::string where = std::to_string(p.bank) + "/" + std::to_string(p.preset) + " sample " + std::to_string(i);
            EXPECT_EQ(b.length, a.length) << where;
            EXPECT_EQ(b.loop_start, a.loop_start) << where;
            EXPECT_EQ(b.loop_end, a.loop_end) << where;
            EXPECT_EQ(b.sample_rate, a.sample_rate) << where;
            EXPECT_EQ(b.root_frequency, a.root_frequency) << where;
            EXPECT_EQ(b.low_frequency, a.low_frequency) << where;
            EXPECT_EQ(b.high_frequency, a.high_frequency) << where;
            EXPECT_EQ(b.mode_flags, a.mode_flags) << where;
            EXPECT_EQ(b.fixed_note, a.fixed_note) << where;
            EXPECT_EQ(std::memcmp(b.envelope_rates, a.envelope_rates, sizeof a.envelope_rates), 0) << where;
            EXPECT_EQ(std::memcmp(b.envelope_levels, a.envelope_levels, sizeof a.envelope_levels), 0) << where;
            EXPECT_NEAR(rms_of(b) / rms_of(a), 1.0, 0.05) << where;
            // One percent plus two crossings: 1000 crossings may differ by 12. The constant keeps
            // the limit from becoming too tight for samples with few crossings.
            EXPECT_NEAR(zero_crossings(b), zero_crossings(a), 0.01 * zero_crossings(a) + 2) << where;
        }
    }
}

TEST_F(CompressedSoundFontTest, AntialiasingRunsOverTheDecodedPoints) {
    open_compressed(committed);
    LoadedInstrument plain = load({0, 0, -1});
    // Rate and switch are changed between the two loads, because filtering happens while an
    // instrument is loaded; the plain one must already exist. At 11025 Hz the highest frequency
    // that can be played is 5512.5 Hz, far above the tone, so the bytes change but the pitch must
    // not.
    scope.output.rate = 11025;  // below the samples' rate: the filter takes the top off
    engine_settings.antialiasing = 1;
    LoadedInstrument filtered = load({0, 0, -1});
    ASSERT_TRUE(plain && filtered);
    const Sample& a = plain->samples[0];  // 882 Hz, below the filter's edge
    const Sample& b = filtered->samples[0];
    ASSERT_EQ(b.length, a.length);
    EXPECT_NE(std::memcmp(a.data, b.data, static_cast<size_t>(a.length >> FRACTION_BITS) * sizeof(int16_t)), 0);
    EXPECT_NEAR(zero_crossings(b), zero_crossings(a), 0.01 * zero_crossings(a) + 2);
}

// The entries are lambdas without captures, which convert to plain function pointers, so the table
// can be a constant array.
struct Damage {
    const char* what;
    // Damages the stream of sample `place` in the file's bytes.
    void (*apply)(std::vector<uint8_t>& file, const StreamPlace& place);
};

// Least significant byte first, the reverse of le32: 528 is stored as 10 02 00 00 (hex).
void put_le32(std::vector<uint8_t>& file, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) file[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

// The stream's header end moved to `size` bytes after its start.
void shorten(std::vector<uint8_t>& file, const StreamPlace& place, size_t size) {
    // Only the header's end field changes; the stream's bytes stay in the file, so chunk sizes and
    // the offsets of other samples remain valid. A start of 528 and a size of 1000 give an end of
    // 1528.
    uint32_t start = static_cast<uint32_t>(file[place.header + 20]) | file[place.header + 21] << 8 |
                     file[place.header + 22] << 16 | static_cast<uint32_t>(file[place.header + 23]) << 24;
    put_le32(file, place.header + 24, start + static_cast<uint32_t>(size));
}

// Other tests use entry 0 by its index, so the changed byte must stay first. XOR with a nonzero
// value alters the byte whatever it was, and Ogg's page checksum makes such a change detectable.
const Damage DAMAGES[] = {
    {"a byte of the audio changed",
     [](std::vector<uint8_t>& file, const StreamPlace& p) { file[p.first_byte + p.size - p.size / 4] ^= 0x5A; }},
    {"cut short inside a page", [](std::vector<uint8_t>& file, const StreamPlace& p) { shorten(file, p, p.size - 40); }},
    {"cut short before its last page",
     [](std::vector<uint8_t>& file, const StreamPlace& p) {
         // Searches backwards from the last place where four bytes fit to the start of the final
         // page. Cutting there leaves whole pages only, without the one that marks the end of the
         // stream.
         size_t last = p.size - 4;
         while (last > 0 && std::memcmp(&file[p.first_byte + last], "OggS", 4) != 0) --last;
         shorten(file, p, last);
     }},
    {"not a Vorbis stream",
     [](std::vector<uint8_t>& file, const StreamPlace& p) {
         // Overwrites every byte, including the "OggS" mark at the start, but keeps the size and
         // the header, so only the content is wrong.
         for (size_t i = 0; i < p.size; ++i) file[p.first_byte + i] = static_cast<uint8_t>(i * 7);
     }},
};

class CompressedSoundFontDamage : public CompressedSoundFontTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(CompressedSoundFontDamage, TheZoneIsSkippedWithAWarningAndTheRestPlays) {
    std::vector<uint8_t> bytes = committed;
    // HIGH shares its preset with SINE, so one zone is left to show that the damage stays confined
    // to its own sample.
    GetParam().apply(bytes, stream_of(HIGH));
    open_compressed(bytes);
    LoadedInstrument sines = load({0, 0, -1});
    ASSERT_TRUE(sines);
    EXPECT_TRUE(warned("SoundFont sample high does not decode: its zone is skipped")) << GetParam().what;
    // The other zone of the preset, and the other presets, play.
    ASSERT_EQ(sines->sample_count, 1);
    // 11025 points is the length of SINE, which shows that the right zone survived; the level
    // check then rules out silence.
    EXPECT_EQ(sines->samples[0].length, 11025 << FRACTION_BITS);
    EXPECT_GT(rms_of(sines->samples[0]), 10000.0);
    EXPECT_TRUE(load({0, 1, -1}));
    EXPECT_TRUE(load({128, 0, 36}));
}

INSTANTIATE_TEST_SUITE_P(Streams, CompressedSoundFontDamage, ::testing::ValuesIn(DAMAGES));

// However often the instrument is loaded (as --free-instruments does for every
// song), the sample is named once; a file opened anew names it again.
TEST_F(CompressedSoundFontTest, AStreamThatDoesNotDecodeIsNamedOncePerFile) {
    std::vector<uint8_t> bytes = committed;
    DAMAGES[0].apply(bytes, stream_of(HIGH));
    const std::string warning = "SoundFont sample high does not decode: its zone is skipped";
    // The recorder keeps its messages across both openings, so the expected count equals the
    // number of openings so far: 1 after the first three loads, 2 after the next three.
    for (int opened = 1; opened <= 2; ++opened) {
        open_compressed(bytes);
        for (int loads = 0; loads < 3; ++loads) EXPECT_TRUE(load({0, 0, -1}));
        EXPECT_EQ(scope.recorder.count_messages(warning), opened);
    }
}

TEST_F(CompressedSoundFontTest, AnInstrumentWithoutAZoneThatDecodesIsNotLoaded) {
    std::vector<uint8_t> bytes = committed;
    // Preset 1 gets its sound from LOW, so without that stream there is no zone left and the load
    // gives a null pointer.
    DAMAGES[0].apply(bytes, stream_of(LOW));
    open_compressed(bytes);
    EXPECT_FALSE(load({0, 1, -1}));
    EXPECT_TRUE(warned("SoundFont sample low does not decode: its zone is skipped"));
}

// A major version and whether it should be reported. 300 does not fit in one byte, so the case
// also shows that the whole 16-bit field is read.
struct VersionCase {
    uint16_t major;
    bool notice;
};

class SoundFontVersionNotice : public CompressedSoundFontTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(SoundFontVersionNotice, UnknownVersionsAreReadAsVersion2WithANotice) {
    sf_writer::Font font = sf_writer::compressed_test_bank({});
    font.version_major = GetParam().major;
    // A minor number other than zero shows up in the notice, as in "4.7", and must not by itself
    // cause one for majors 2 and 3.
    font.version_minor = 7;
    open_bytes(sf_writer::write_soundfont(font), "bank.sf2");
    std::string notice = "SoundFont version " + std::to_string(GetParam().major) + ".7 is not known: read as version 2";
    bool noticed = false;
    // Looks for an informational message at the verbose level, which warned() would not find.
    for (const RecordedMessage& m : scope.recorder.messages)
        noticed |= m.kind == MSG_INFO && m.level == LEVEL_VERBOSE && m.text == notice;
    EXPECT_EQ(noticed, GetParam().notice);
    LoadedInstrument sines = load({0, 0, -1});
    ASSERT_TRUE(sines);
    // Both zones must load whatever the version says, including major 3 with samples that are not
    // compressed.
    EXPECT_EQ(sines->sample_count, 2);
}

INSTANTIATE_TEST_SUITE_P(Versions, SoundFontVersionNotice,
                         ::testing::Values(VersionCase{2, false}, VersionCase{3, false}, VersionCase{4, true},
                                           VersionCase{300, true}));

}  // namespace
