/*
 * Builds SoundFont files in memory with the sf_writer fixtures, reads them back with
 * read_soundfont_tables and compares the tables with what went in. Many cases start from
 * small_font, change a field, add a chunk or patch the written bytes, then hand the result to
 * ReadTables, which passes it through a temporary file and frees the tables at the end. Wrong
 * sizes and cut files are made by editing the bytes after writing. Two globals of the reader are
 * borrowed on the way, last_opened_name and soundfont_table_allocator, and both are reset before
 * the test that changed them ends.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "input/search_path.h"
#include "input/soundfont_file.h"
#include "tools/fixtures/soundfont_writer.h"

using sf_writer::Font;
using sf_writer::Zone;

namespace {

// A stream holding the bytes, positioned at the start.
class ByteStream {
public:
    // An empty vector is kept away from fwrite because its data() may be null. The rewind is
    // needed since writing leaves the position at the end, where a reader would find nothing.
    explicit ByteStream(const std::vector<uint8_t>& bytes) : file_(std::tmpfile()) {
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file_);
        std::rewind(file_);
    }
    // A file from tmpfile is deleted when it is closed, so no test leaves one behind.
    ~ByteStream() { std::fclose(file_); }
    // The object owns its FILE: a copy would close the same stream twice.
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;
    FILE* get() const { return file_; }

private:
    FILE* file_;
};

// Tables read from bytes, released when the test ends.
struct ReadTables {
    // Zeroed before reading, so whatever the reader leaves alone shows as 0 or null in the checks.
    SfTables tables{};
    explicit ReadTables(const std::vector<uint8_t>& bytes) {
        // The stream closes when this constructor returns. Tests look at the tables after that, so
        // whatever they check must already have been brought into memory.
        ByteStream stream(bytes);
        read_soundfont_tables(stream.get(), &tables);
    }
    ~ReadTables() { free_soundfont_tables(&tables); }
    SfTables* operator->() { return &tables; }
};

// The length is bounded because a name that fills its whole field has no terminating zero.
std::string name_of(const SfName& name) { return std::string(name.text, strnlen(name.text, SF_NAME_SIZE)); }

// Finds the first place at or after `from` where the four bytes of `id` occur. This is a plain
// byte scan that knows nothing of chunk borders, so a caller that wants a later chunk of the same
// name must pass a starting point beyond the earlier one.
size_t offset_of(const std::vector<uint8_t>& bytes, const char* id, size_t from = 0) {
    // Adding 4 to i, rather than taking 4 from the size, keeps the unsigned arithmetic from
    // wrapping when there are fewer than four bytes.
    for (size_t i = from; i + 4 <= bytes.size(); ++i)
        if (std::memcmp(&bytes[i], id, 4) == 0) return i;
    // ADD_FAILURE marks the test as failed without stopping it, so the caller goes on with offset
    // 0.
    ADD_FAILURE() << id << " not in the file";
    return 0;
}

// Overwrites four bytes in the little-endian order of RIFF sizes: 0x7FFFFFF0 is stored as F0 FF FF
// 7F. The four bytes must already exist, as nothing is grown here.
void put_u32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Two presets, two instruments, three samples; with the terminal records that
// makes three of each table that has them.
Font small_font(uint16_t version_major) {
    // Version 1 is written as 1.0 and any other major version with minor number 4. The other
    // settings stay as Font has them, and tests change them on the returned copy.
    Font font;
    font.version_major = version_major;
    font.version_minor = version_major == 1 ? 0 : 4;
    std::vector<int16_t> points(120);
    // A rising ramp, the largest value being 119 * 100 = 11900, well inside 16 bits.
    for (size_t i = 0; i < points.size(); ++i) points[i] = static_cast<int16_t>(i * 100);
    sf_writer::add_sample(font, "alpha", points, 22050, 64, 10, 90);
    // The last four numbers are the rate, the root key and the loop's start and end. The loop
    // counts from the sample's own first point, so 5 and 50 become 171 and 216 once the sample is
    // placed at 166.
    sf_writer::add_sample(font, "beta", points, 32000, 50, 5, 50);
    font.instruments.push_back({"Organ", {Zone().set(SF_GEN_SAMPLE, 0)}});
    font.instruments.push_back({"Drums", {Zone().key_range(36, 36).set(SF_GEN_SAMPLE, 1)}});
    // The first zone has a pan but no instrument, the second names the instrument. Two zones make
    // the bag indexes of the presets differ from their positions, so a mix-up of the two would
    // show.
    font.presets.push_back({"Organ", 7, 3, {Zone().set(SF_GEN_PAN, 100), Zone().set(SF_GEN_INSTRUMENT, 0)}});
    font.presets.push_back({"Kit", 0, 128, {Zone().set(SF_GEN_INSTRUMENT, 1)}});
    return font;
}

// Counts and pointers are both checked, so a zero count beside a table still allocated does not
// pass. The text fields riff_id and form_type are not compared, but riff_size and rom_flag are,
// and a test that has read a stream may have to clear those two first.
bool tables_empty(const SfTables& t) {
    return t.version_major == 0 && t.version_minor == 0 && t.sample_data_position == 0 &&
           t.sample_data_size == 0 && t.sample_name_count == 0 && !t.sample_names && t.preset_count == 0 &&
           !t.presets && t.sample_count == 0 && !t.samples && t.instrument_count == 0 && !t.instruments &&
           t.preset_bag_count == 0 && t.instrument_bag_count == 0 && !t.preset_bags && !t.instrument_bags &&
           t.preset_generator_count == 0 && t.instrument_generator_count == 0 && !t.preset_generators &&
           !t.instrument_generators && t.riff_size == 0 && t.rom_flag == 0;
}

}  // namespace

TEST(SoundFontFile, ReadsPresetsWithTheTerminalRecord) {
    ReadTables t(sf_writer::write_soundfont(small_font(2)));
    EXPECT_EQ(std::string(t->riff_id, 4), "RIFF");
    EXPECT_EQ(std::string(t->form_type, 4), "sfbk");
    EXPECT_EQ(t->version_major, 2);
    EXPECT_EQ(t->version_minor, 4);
    ASSERT_EQ(t->preset_count, 3);
    EXPECT_EQ(name_of(t->presets[0].name), "Organ");
    EXPECT_EQ(t->presets[0].preset, 7);
    EXPECT_EQ(t->presets[0].bank, 3);
    EXPECT_EQ(t->presets[1].preset, 0);
    EXPECT_EQ(t->presets[1].bank, 128);
    EXPECT_EQ(name_of(t->presets[2].name), "EOP");
    // Bags: Organ has two, Kit one, then the terminal bag.
    EXPECT_EQ(t->presets[0].bag_index, 0);
    EXPECT_EQ(t->presets[1].bag_index, 2);
    EXPECT_EQ(t->presets[2].bag_index, 3);
    ASSERT_EQ(t->preset_bag_count, 4);
    // A bag's value is the index of its first generator. Each preset zone here holds one
    // generator, so bag i starts at generator i.
    EXPECT_EQ(t->preset_bags[1], 1);
    EXPECT_EQ(t->preset_bags[3], 3);
    // In file order: pan 100 and instrument 0 from Organ, instrument 1 from Kit, then the terminal
    // record.
    ASSERT_EQ(t->preset_generator_count, 4);
    EXPECT_EQ(t->preset_generators[0].oper, SF_GEN_PAN);
    EXPECT_EQ(t->preset_generators[0].amount, 100);
    EXPECT_EQ(t->preset_generators[2].oper, SF_GEN_INSTRUMENT);
    EXPECT_EQ(t->preset_generators[2].amount, 1);
    ASSERT_EQ(t->instrument_count, 3);
    EXPECT_EQ(name_of(t->instruments[1].name), "Drums");
    // Organ and Drums have one zone each, so the terminal record points at bag 2, just past the
    // last one they use.
    EXPECT_EQ(t->instruments[2].bag_index, 2);
}

TEST(SoundFontFile, Version2SampleHeadersKeepEveryField) {
    Font font = small_font(2);
    font.samples[1].pitch_correction = -10;
    // The font has no sample 9: the link is expected back as written, not checked against the
    // number of samples.
    font.samples[1].link = 9;
    font.samples[1].type = SF_SAMPLE_ROM;
    std::vector<uint8_t> bytes = sf_writer::write_soundfont(font);
    ReadTables t(bytes);
    ASSERT_EQ(t->sample_count, 3);
    ASSERT_EQ(t->sample_name_count, 3);
    EXPECT_EQ(name_of(t->sample_names[0]), "alpha");
    EXPECT_EQ(name_of(t->sample_names[1]), "beta");
    EXPECT_EQ(name_of(t->sample_names[2]), "EOS");
    const SfSample& beta = t->samples[1];
    EXPECT_EQ(beta.start, 166u);  // 120 points and 46 closing points after alpha
    EXPECT_EQ(beta.end, 286u);
    EXPECT_EQ(beta.loop_start, 171u);
    EXPECT_EQ(beta.loop_end, 216u);
    EXPECT_EQ(beta.sample_rate, 32000u);
    EXPECT_EQ(beta.root_key, 50);
    EXPECT_EQ(beta.pitch_correction, -10);
    EXPECT_EQ(beta.sample_link, 9);
    EXPECT_EQ(beta.sample_type, SF_SAMPLE_ROM);
    // The data begins after the chunk's header, four bytes of identifier and four of size.
    EXPECT_EQ(t->sample_data_position, static_cast<int32_t>(offset_of(bytes, "smpl") + 8));
    // The table gives the size in bytes, and each point takes two.
    EXPECT_EQ(t->sample_data_size, static_cast<int32_t>(font.sample_data.size() * 2));
}

// The two ways a file can be of the old kind: stating version 1.0 in an "ifil" chunk, or having no
// such chunk at all.
struct Version1Case {
    const char* what;
    bool version_chunk;
};

// Names the case in test listings.
void PrintTo(const Version1Case& c, std::ostream* os) { *os << c.what; }

class SoundFontFileVersion1 : public ::testing::TestWithParam<Version1Case> {};

TEST_P(SoundFontFileVersion1, ShortSampleHeadersAreCompleted) {
    Font font = small_font(1);
    font.version_chunk = GetParam().version_chunk;
    font.samples[0].loop_start = 100;
    // The loop end lies beyond the sample's end of 120 and is still not clamped, as the value
    // expected below shows.
    font.samples[0].loop_end = 200;
    ReadTables t(sf_writer::write_soundfont(font));
    // Without the chunk the version stays 0, yet the sample headers are still read in the short
    // form.
    EXPECT_EQ(t->version_major, GetParam().version_chunk ? 1 : 0);
    ASSERT_EQ(t->sample_count, 3);
    const SfSample& s = t->samples[0];
    EXPECT_EQ(s.start, 0u);
    EXPECT_EQ(s.end, 120u);
    // For old files the loop start moves up by 1 and the loop end by 2: 100 becomes 101 and 200
    // becomes 202.
    EXPECT_EQ(s.loop_start, 101u);
    EXPECT_EQ(s.loop_end, 202u);
    // The short header has no room for these fields, so the fixture's rate of 22050 and root key
    // of 64 are lost and fixed values take their place.
    EXPECT_EQ(s.sample_rate, 44100u);
    EXPECT_EQ(s.root_key, 60);
    EXPECT_EQ(s.pitch_correction, 0);
    EXPECT_EQ(s.sample_link, 0);
    // Two and not three: this list has no terminal record, unlike the sample headers.
    ASSERT_EQ(t->sample_name_count, 2);  // from "snam"
    EXPECT_EQ(name_of(t->sample_names[1]), "beta");
    // The terminal records still count.
    EXPECT_EQ(t->preset_count, 3);
}

INSTANTIATE_TEST_SUITE_P(, SoundFontFileVersion1,
                         ::testing::Values(Version1Case{"no_ifil", false}, Version1Case{"ifil_1_0", true}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(SoundFontFile, Version1SamplesBeforeTheFirstStartingAtZeroAreInRom) {
    Font font = small_font(1);
    // Without terminal records the count of 3 below is just the three samples listed here.
    font.terminal_records = false;
    font.samples = {{"rom", 4000, 4100, 4010, 4090}, {"first", 0, 100, 10, 90}, {"later", 500, 600, 510, 590}};
    ReadTables t(sf_writer::write_soundfont(font));
    ASSERT_EQ(t->sample_count, 3);
    EXPECT_EQ(t->samples[0].sample_type, SF_SAMPLE_ROM);
    EXPECT_EQ(t->samples[1].sample_type, SF_SAMPLE_MONO);
    // Position alone does not decide: this sample starts at 500, but it comes after one that
    // starts at 0, so it is not taken for ROM.
    EXPECT_EQ(t->samples[2].sample_type, SF_SAMPLE_MONO);
    EXPECT_EQ(t->rom_flag, 0);
}

TEST(SoundFontFile, SampleNamesInAVersion2FileAreObsoleteAndIgnored) {
    Font plain = small_font(2);
    Font with_names = plain;
    with_names.sample_names_chunk = true;
    ReadTables expected(sf_writer::write_soundfont(plain));
    ::testing::internal::CaptureStderr();
    // The plain font was read before the capture began, so the text caught comes from this reading
    // alone.
    ReadTables t(sf_writer::write_soundfont(with_names));
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "**** version 2 has obsolete format??\n");
    ASSERT_EQ(t->sample_name_count, expected->sample_name_count);
    EXPECT_EQ(name_of(t->sample_names[0]), "alpha");
    EXPECT_EQ(t->sample_count, expected->sample_count);
    EXPECT_EQ(t->preset_count, expected->preset_count);
    EXPECT_EQ(t->sample_data_size, expected->sample_data_size);
    EXPECT_EQ(t->instrument_generator_count, expected->instrument_generator_count);
}

TEST(SoundFontFile, ExtraSampleDataChunkIsPassedOver) {
    Font font = small_font(2);
    font.extra_sdta_chunks.push_back({"sm24", std::vector<uint8_t>(300, 0x4C)});
    std::vector<uint8_t> bytes = sf_writer::write_soundfont(font);
    ReadTables t(bytes);
    // The position and size must still be those of "smpl", not of the 300 bytes in the other
    // chunk.
    EXPECT_EQ(t->sample_data_position, static_cast<int32_t>(offset_of(bytes, "smpl") + 8));
    EXPECT_EQ(t->sample_data_size, static_cast<int32_t>(font.sample_data.size() * 2));
    EXPECT_EQ(t->preset_count, 3);
    EXPECT_EQ(t->sample_count, 3);
    EXPECT_EQ(t->instrument_generator_count, 4);
}

TEST(SoundFontFile, UnknownChunkInPresetDataIsReportedAndSkipped) {
    Font font = small_font(2);
    font.extra_pdta_chunks.push_back({"zzzz", std::vector<uint8_t>(12, 0xEE)});
    // The length is passed explicitly to make a four-byte identifier with two unprintable bytes,
    // which the message shows as question marks.
    font.extra_pdta_chunks.push_back({std::string("z\x01z\n", 4), std::vector<uint8_t>(4, 0xEE)});
    font.extra_pdta_chunks.push_back({"phdr", std::vector<uint8_t>(38 * 2, 0)});
    // The name the file was opened under.
    std::snprintf(last_opened_name, LAST_OPENED_NAME_SIZE, "%s", "/banks/odd.sf2");
    ::testing::internal::CaptureStderr();
    ReadTables t(sf_writer::write_soundfont(font));
    std::string err = ::testing::internal::GetCapturedStderr();
    // The name is global and would otherwise head the messages of later tests.
    last_opened_name[0] = '\0';
    EXPECT_EQ(err, "/banks/odd.sf2: unknown id zzzz\n/banks/odd.sf2: unknown id z?z?\n");
    // The chunk after the unknown one was read: it replaced the presets.
    EXPECT_EQ(t->preset_count, 2);
    // The first preset was in bank 3; the zeroed records that replaced it give bank 0.
    EXPECT_EQ(t->presets[0].bank, 0);
    EXPECT_EQ(t->sample_count, 3);
}

TEST(SoundFontFile, IdentifiersOfTheFormatOutsideTheirListAreSkippedQuietly) {
    Font font = small_font(2);
    // "INAM" belongs to the INFO list. Found among the preset data it is passed over without the
    // message that "zzzz" gets.
    font.extra_pdta_chunks.push_back({"INAM", {'x', 0}});
    ::testing::internal::CaptureStderr();
    ReadTables t(sf_writer::write_soundfont(font));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(t->preset_count, 3);
}

TEST(SoundFontFile, ModulatorsNeverReachTheTables) {
    Font font = small_font(2);
    font.presets[0].zones[0].modulators = 3;
    font.instruments[0].zones[0].modulators = 2;
    ReadTables t(sf_writer::write_soundfont(font));
    ASSERT_EQ(t->preset_bag_count, 4);
    // In the file a bag holds a generator index and a modulator index. The three modulators of the
    // first zone would make the second kind run 0, 3, 3, 3, so these values show that the
    // generator index is the one kept.
    const uint16_t preset_bags[] = {0, 1, 2, 3};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(t->preset_bags[i], preset_bags[i]) << i;
    ASSERT_EQ(t->instrument_bag_count, 3);
    EXPECT_EQ(t->instrument_bags[1], 1);
    // Organ's zone has one generator and the Drums zone two, so the terminal bag starts at 3.
    EXPECT_EQ(t->instrument_bags[2], 3);
    ASSERT_EQ(t->instrument_generator_count, 4);
    EXPECT_EQ(t->instrument_generators[1].oper, SF_GEN_KEY_RANGE);
    EXPECT_EQ(t->instrument_generators[1].amount, sf_writer::range_amount(36, 36));
}

TEST(SoundFontFile, FreeingEmptiesTheRecordAndCanBeRepeated) {
    SfTables t{};
    ByteStream stream(sf_writer::write_soundfont(small_font(2)));
    read_soundfont_tables(stream.get(), &t);
    ASSERT_FALSE(tables_empty(t));
    free_soundfont_tables(&t);
    EXPECT_TRUE(tables_empty(t));
    // A second call finds null pointers and zero counts and must leave them so; a pointer left
    // over from the first would be freed twice.
    free_soundfont_tables(&t);
    EXPECT_TRUE(tables_empty(t));
}

TEST(SoundFontFile, AStreamWithoutTheListsGivesEmptyTables) {
    std::vector<uint8_t> wave = {'R', 'I', 'F', 'F', 20, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                 4, 0, 0, 0, 1, 2, 3, 4, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    ReadTables t(wave);
    EXPECT_EQ(std::string(t->form_type, 4), "WAVE");
    // The flag starts at 1 and is cleared by a sample that starts at 0. There are no samples here,
    // so it stays set.
    EXPECT_EQ(t->rom_flag, 1);
    // The flag and the RIFF header are filled in even for a stream of another form. They are
    // cleared by hand so that tables_empty judges the tables alone.
    t->rom_flag = 0;
    std::memset(t->riff_id, 0, 4);
    t->riff_size = 0;
    std::memset(t->form_type, 0, 4);
    EXPECT_TRUE(tables_empty(t.tables));
}

TEST(SoundFontFile, AnEmptyStreamGivesEmptyTables) {
    ReadTables t(std::vector<uint8_t>{});
    t->rom_flag = 0;
    EXPECT_TRUE(tables_empty(t.tables));
}

// A table whose size claims more than the file holds is read up to the end of
// what is there.
TEST(SoundFontFile, TableSizesBeyondTheFileAreCutToWhatIsThere) {
    std::vector<uint8_t> bytes = sf_writer::write_soundfont(small_font(2));
    size_t shdr = offset_of(bytes, "shdr");
    // Only the size field is changed; it sits four bytes after the identifier.
    put_u32(bytes, shdr + 4, 0xFFFFFFF0u);
    bytes.resize(shdr + 8 + 46 * 2 + 20);  // two whole headers and part of a third
    ReadTables t(bytes);
    ASSERT_EQ(t->sample_count, 2);
    EXPECT_EQ(t->sample_name_count, 2);
    EXPECT_EQ(t->samples[1].end, 286u);
    EXPECT_EQ(t->preset_count, 3);
}

// A chunk whose size is not a whole number of records leaves the rest unread,
// and the next sub-chunk header starts there: here a "phdr" chunk begins two
// bytes before the bag chunk claims to end.
struct RemainderCase {
    const char* what;
    int32_t whole_bags;
};

void PrintTo(const RemainderCase& c, std::ostream* os) { *os << c.what; }

class SoundFontFileRemainder : public ::testing::TestWithParam<RemainderCase> {};

TEST_P(SoundFontFileRemainder, NextHeaderIsReadFromTheRemainder) {
    const RemainderCase& c = GetParam();
    // Filler for the whole bag records, four bytes each. With none of them, the "phdr" header
    // comes first in the chunk.
    std::vector<uint8_t> data(static_cast<size_t>(c.whole_bags) * 4, 0x11);
    const uint8_t phdr_header[] = {'p', 'h', 'd', 'r', 38, 0, 0, 0};
    data.insert(data.end(), std::begin(phdr_header), std::end(phdr_header));
    std::vector<uint8_t> preset(38, 0);
    preset[20] = 9;   // preset number
    preset[22] = 42;  // bank
    data.insert(data.end(), preset.begin(), preset.end());
    Font font = small_font(2);
    font.extra_pdta_chunks.push_back({"pbag", data});
    std::vector<uint8_t> bytes = sf_writer::write_soundfont(font);
    // The search starts at "shdr" because the font's regular "pbag" comes before it and would be
    // found first.
    size_t extra = offset_of(bytes, "pbag", offset_of(bytes, "shdr"));
    // Claims two bytes more than the whole records: 2 for no bags, 6 for one. Those two bytes are
    // the "ph" of the next header, so a reader that skipped to the claimed end would miss it.
    put_u32(bytes, extra + 4, static_cast<uint32_t>(c.whole_bags * 4 + 2));
    ::testing::internal::CaptureStderr();
    ReadTables t(bytes);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The bags from this chunk replace the four regular ones, even when there are none.
    EXPECT_EQ(t->preset_bag_count, c.whole_bags);
    ASSERT_EQ(t->preset_count, 1);
    EXPECT_EQ(t->presets[0].preset, 9);
    EXPECT_EQ(t->presets[0].bank, 42);
}

INSTANTIATE_TEST_SUITE_P(, SoundFontFileRemainder,
                         ::testing::Values(RemainderCase{"less_than_one_record", 0},
                                           RemainderCase{"one_record_and_a_part", 1}));

TEST(SoundFontFile, SampleDataSizeIsLimitedToTheFile) {
    std::vector<uint8_t> bytes = sf_writer::write_soundfont(small_font(2));
    size_t smpl = offset_of(bytes, "smpl");
    put_u32(bytes, smpl + 4, 0x7FFFFFF0u);
    ReadTables t(bytes);
    EXPECT_EQ(t->sample_data_position, static_cast<int32_t>(smpl + 8));
    // Limited to what follows the eight-byte chunk header, up to the end of the file.
    EXPECT_EQ(t->sample_data_size, static_cast<int32_t>(bytes.size() - smpl - 8));
    EXPECT_EQ(t->preset_count, 0);  // the presets lay inside the claimed data
}

TEST(SoundFontFile, TruncatedFilesOfEveryLengthAreReadSafely) {
    std::vector<uint8_t> whole = sf_writer::write_soundfont(small_font(2));
    // Steps of 7 are odd, so the cuts fall at varying places inside records and fields made of
    // even numbers of bytes. Length 0 is included.
    for (size_t length = 0; length < whole.size(); length += 7) {
        std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<long>(length));
        ReadTables t(part);
        // A shorter file cannot hold more than the whole one, whose tables have three records
        // each. Only upper bounds are checked, since the exact counts depend on where the cut
        // falls.
        EXPECT_LE(t->preset_count, 3) << length;
        EXPECT_LE(t->sample_count, 3) << length;
        EXPECT_LE(t->sample_data_size, static_cast<int32_t>(length)) << length;
    }
}

namespace {

// Shared between fail_one_size and the guard class below, because the allocator is a plain
// function pointer and cannot carry state of its own.
size_t failing_size = 0;
size_t largest_request = 0;

// Refuses requests of exactly one size and passes the rest to malloc. The largest request is noted
// before the decision, so a refused one counts too.
void* fail_one_size(size_t size) {
    largest_request = std::max(largest_request, size);
    return size == failing_size ? nullptr : std::malloc(size);
}

// Puts fail_one_size in place of the reader's allocator for as long as the object lives, then
// restores the earlier one. Create it before the ReadTables it should affect; the tables are then
// also freed before the allocator is restored. Two at once would share one failing size.
class FailingTableAllocator {
public:
    explicit FailingTableAllocator(size_t size) : saved_(soundfont_table_allocator) {
        failing_size = size;
        largest_request = 0;
        soundfont_table_allocator = fail_one_size;
    }
    ~FailingTableAllocator() { soundfont_table_allocator = saved_; }
    FailingTableAllocator(const FailingTableAllocator&) = delete;
    FailingTableAllocator& operator=(const FailingTableAllocator&) = delete;

private:
    SfTableAllocator saved_;
};

}  // namespace

TEST(SoundFontFile, ATableThatCannotBeAllocatedStaysEmpty) {
    // The size picks out the table: two presets and the terminal record. It works only while no
    // other table of this font asks for the same number of bytes.
    FailingTableAllocator failing(3 * sizeof(SfPreset));
    ReadTables t(sf_writer::write_soundfont(small_font(2)));
    EXPECT_EQ(t->preset_count, 0);
    EXPECT_EQ(t->presets, nullptr);
    // The tables after it are still read.
    EXPECT_EQ(t->preset_bag_count, 4);
    EXPECT_EQ(t->instrument_count, 3);
    EXPECT_EQ(t->sample_count, 3);
}

TEST(SoundFontFile, SampleNamesThatCannotBeAllocatedLeaveTheHeaders) {
    // Names and headers both come from "shdr" but are allocated separately, so losing the names
    // leaves the headers whole.
    FailingTableAllocator failing(3 * sizeof(SfName));
    ReadTables t(sf_writer::write_soundfont(small_font(2)));
    EXPECT_EQ(t->sample_name_count, 0);
    EXPECT_EQ(t->sample_names, nullptr);
    ASSERT_EQ(t->sample_count, 3);
    EXPECT_EQ(t->samples[1].sample_rate, 32000u);
}

TEST(SoundFontFile, AHugeClaimedTableIsNeverAllocated) {
    std::vector<uint8_t> bytes = sf_writer::write_soundfont(small_font(2));
    // The claimed size is an exact multiple of the four-byte record, 1073741823 of them, so only
    // the length of the file can bring the count down.
    put_u32(bytes, offset_of(bytes, "pgen") + 4, 0xFFFFFFFCu);
    // No table is meant to fail here: the object is used for its record of the largest request.
    FailingTableAllocator watching(0);
    ReadTables t(bytes);
    EXPECT_LE(largest_request, bytes.size());
    EXPECT_GT(t->preset_generator_count, 0);
    EXPECT_LE(t->preset_generator_count, static_cast<int32_t>(bytes.size() / 4));
}

// ---- pad bytes after chunks of odd size ------------------------------------

// What a reading kept, field by field, as text that a failure shows.
std::string tables_summary(const SfTables& t) {
    // File positions are left out on purpose, since a pad byte may shift them while everything
    // else stays equal.
    std::string s = "version " + std::to_string(t.version_major) + "." + std::to_string(t.version_minor) +
                    " data " + std::to_string(t.sample_data_size) + " presets";
    for (int32_t i = 0; i < t.preset_count; ++i)
        s += " " + name_of(t.presets[i].name) + "/" + std::to_string(t.presets[i].bank) + "/" +
             std::to_string(t.presets[i].preset) + "/" + std::to_string(t.presets[i].bag_index);
    s += " samples";
    // Names are looked up by the index of the sample header, so there must be at least as many
    // names as headers. That holds for the version 2 fonts compared here.
    for (int32_t i = 0; i < t.sample_count; ++i)
        s += " " + name_of(t.sample_names[i]) + "/" + std::to_string(t.samples[i].start) + "-" +
             std::to_string(t.samples[i].end) + "/" + std::to_string(t.samples[i].sample_rate);
    s += " generators " + std::to_string(t.preset_generator_count) + "+" + std::to_string(t.instrument_generator_count);
    s += " bags " + std::to_string(t.preset_bag_count) + "+" + std::to_string(t.instrument_bag_count);
    return s;
}

// `add` puts one chunk of odd size into the font. The last field is how far its pad byte moves the
// sample data: 1 if the chunk comes before the data, 0 if after.
struct OddChunkCase {
    const char* where;
    void (*add)(Font& font);
    int32_t pad_bytes_before_samples;
};

class SoundFontFileOddChunk : public ::testing::TestWithParam<OddChunkCase> {};

TEST_P(SoundFontFileOddChunk, ReadsTheSameWithAndWithoutThePadByte) {
    Font padded = small_font(2);
    GetParam().add(padded);
    Font unpadded = padded;
    unpadded.pad_odd_chunks = false;
    std::vector<uint8_t> with_pad = sf_writer::write_soundfont(padded);
    std::vector<uint8_t> without_pad = sf_writer::write_soundfont(unpadded);
    // Makes sure the two files really differ by a pad byte; otherwise the comparisons below would
    // prove nothing.
    ASSERT_EQ(with_pad.size(), without_pad.size() + 1);  // the fixture holds one odd chunk

    // The font without the extra chunk is the yardstick, so an error shared by the padded and
    // unpadded readings is still noticed.
    ReadTables reference(sf_writer::write_soundfont(small_font(2)));
    ReadTables with(with_pad);
    ReadTables without(without_pad);
    ASSERT_EQ(reference->preset_count, 3);
    EXPECT_EQ(tables_summary(with.tables), tables_summary(reference.tables));
    EXPECT_EQ(tables_summary(without.tables), tables_summary(reference.tables));
    // The sample data is found where it is in each file.
    EXPECT_EQ(with->sample_data_position - without->sample_data_position, GetParam().pad_bytes_before_samples);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, SoundFontFileOddChunk,
    ::testing::Values(
        // Followed by the next chunk of its list.
        OddChunkCase{"INFO, before the next chunk",
                     [](Font& f) { f.extra_info_chunks.push_back({"ICMT", {'o', 'd', 'd', '!', 0}}); }, 1},
        // Followed by the next list's header, as the sample data of a compressed bank is.
        OddChunkCase{"sdta, before the next list",
                     [](Font& f) { f.extra_sdta_chunks.push_back({"sm24", {1, 2, 3}}); }, 0},
        // The last bytes of the file.
        OddChunkCase{"pdta, at the end of the file",
                     [](Font& f) { f.extra_pdta_chunks.push_back({"imod", {'e', 'n', 'd'}}); }, 0}));
