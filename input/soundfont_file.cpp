#include "input/soundfont_file.h"

#include <cstdlib>
#include <cstring>

#include "input/little_endian.h"
#include "input/search_path.h"
#include "interfaces/print_to_stream.h"

SfTables soundfont_tables;
SfTableAllocator soundfont_table_allocator = std::malloc;

namespace {

constexpr const char* KNOWN_IDS[] = {"LIST", "INFO", "sdta", "snam", "smpl", "pdta", "phdr", "pbag",
                                     "pmod", "pgen", "inst", "ibag", "imod", "igen", "shdr", "ifil",
                                     "isng", "irom", "iver", "INAM", "IPRD", "ICOP"};

bool is_id(const uint8_t* bytes, const char* id) { return std::memcmp(bytes, id, 4) == 0; }

bool is_known_id(const uint8_t* bytes) {
    for (const char* id : KNOWN_IDS)
        if (is_id(bytes, id)) return true;
    return false;
}

void copy_name(SfName* name, const uint8_t* p) { std::memcpy(name->text, p, SF_NAME_SIZE); }

// The stream and how much of it is left, so that no size read from the file is
// trusted beyond what the file really holds.
struct Input {
    FILE* stream;
    int64_t end;

    int64_t here() const { return std::ftell(stream); }
    int64_t left() const {
        int64_t position = here();
        return position < 0 || position > end ? 0 : end - position;
    }
    bool read(uint8_t* bytes, size_t count) { return std::fread(bytes, 1, count, stream) == count; }
    void skip(uint32_t size) {
        if (size >= left())
            std::fseek(stream, 0, SEEK_END);
        else
            std::fseek(stream, static_cast<long>(size), SEEK_CUR);
    }
};

int64_t stream_end(FILE* stream) {
    long start = std::ftell(stream);
    if (start < 0 || std::fseek(stream, 0, SEEK_END) != 0) return 0;
    long end = std::ftell(stream);
    std::fseek(stream, start, SEEK_SET);
    return end < 0 ? 0 : end;
}

// Records of a chunk of this size, no more than the stream still holds.
int32_t records_held(const Input& in, uint32_t size, int32_t record_size) {
    int64_t records = size / static_cast<uint32_t>(record_size);
    int64_t fitting = in.left() / record_size;
    return static_cast<int32_t>(records < fitting ? records : fitting);
}

template <typename Record>
Record* allocate_records(int32_t count) {
    if (count <= 0) return nullptr;
    size_t bytes = static_cast<size_t>(count) * sizeof(Record);
    auto* array = static_cast<Record*>(soundfont_table_allocator(bytes));
    if (array) std::memset(static_cast<void*>(array), 0, bytes);
    return array;
}

// Reads size / record_size records (no more than the stream holds) into a new
// array, replacing an earlier one. A remainder that is not a whole record stays
// unread; an array that cannot be had leaves the table empty and the chunk skipped.
template <typename Record, typename Decode>
void read_table(Input& in, uint32_t size, int32_t record_size, int32_t* count, Record** array,
                Decode decode) {
    std::free(*array);
    *array = nullptr;
    *count = 0;
    int32_t records = records_held(in, size, record_size);
    if (records == 0) return;  // the bytes of a part record are read as the next header
    Record* table = allocate_records<Record>(records);
    if (!table) {
        in.skip(size);
        return;
    }
    uint8_t bytes[SF_SAMPLE_RECORD_SIZE];
    for (int32_t n = 0; n < records && in.read(bytes, static_cast<size_t>(record_size)); ++n)
        decode(table[n], bytes, n);
    *array = table;
    *count = records;
}

void read_presets(Input& in, uint32_t size, SfTables* t) {
    read_table(in, size, SF_PRESET_RECORD_SIZE, &t->preset_count, &t->presets,
               [](SfPreset& p, const uint8_t* b, int32_t) {
                   copy_name(&p.name, b);
                   p.preset = le16_at(b + 20);
                   p.bank = le16_at(b + 22);
                   p.bag_index = le16_at(b + 24);
               });
}

void read_instruments(Input& in, uint32_t size, SfTables* t) {
    read_table(in, size, SF_INSTRUMENT_RECORD_SIZE, &t->instrument_count, &t->instruments,
               [](SfInstrument& i, const uint8_t* b, int32_t) {
                   copy_name(&i.name, b);
                   i.bag_index = le16_at(b + 20);
               });
}

void read_bags(Input& in, uint32_t size, int32_t* count, uint16_t** bags) {
    read_table(in, size, SF_BAG_RECORD_SIZE, count, bags,
               [](uint16_t& bag, const uint8_t* b, int32_t) { bag = le16_at(b); });
}

void read_generators(Input& in, uint32_t size, int32_t* count, SfGenerator** generators) {
    read_table(in, size, SF_GENERATOR_RECORD_SIZE, count, generators,
               [](SfGenerator& g, const uint8_t* b, int32_t) {
                   g.oper = le16_at(b);
                   g.amount = static_cast<int16_t>(le16_at(b + 2));
               });
}

void read_sample_names(Input& in, uint32_t size, SfTables* t) {
    read_table(in, size, SF_SAMPLE_NAME_RECORD_SIZE, &t->sample_name_count, &t->sample_names,
               [](SfName& name, const uint8_t* b, int32_t) { copy_name(&name, b); });
}

void read_sample_headers_v2(Input& in, uint32_t size, SfTables* t) {
    std::free(t->sample_names);
    t->sample_names = nullptr;
    t->sample_name_count = 0;
    SfName* names = allocate_records<SfName>(records_held(in, size, SF_SAMPLE_RECORD_SIZE));
    read_table(in, size, SF_SAMPLE_RECORD_SIZE, &t->sample_count, &t->samples,
               [names](SfSample& s, const uint8_t* b, int32_t index) {
                   if (names) copy_name(&names[index], b);
                   s.start = le32_at(b + 20);
                   s.end = le32_at(b + 24);
                   s.loop_start = le32_at(b + 28);
                   s.loop_end = le32_at(b + 32);
                   s.sample_rate = le32_at(b + 36);
                   s.root_key = b[40];
                   s.pitch_correction = static_cast<int8_t>(b[41]);
                   s.sample_link = le16_at(b + 42);
                   s.sample_type = le16_at(b + 44);
               });
    if (names && t->samples) {
        t->sample_names = names;
        t->sample_name_count = t->sample_count;
    } else {
        std::free(names);
    }
}

// Version 1 headers carry only the positions; the rest takes the fixed values of
// that format, and every sample before the first one starting at 0 is in ROM.
void read_sample_headers_v1(Input& in, uint32_t size, SfTables* t) {
    read_table(in, size, SF_SAMPLE_RECORD_SIZE_V1, &t->sample_count, &t->samples,
               [t](SfSample& s, const uint8_t* b, int32_t) {
                   s.start = le32_at(b);
                   s.end = le32_at(b + 4);
                   s.loop_start = le32_at(b + 8) + 1;
                   s.loop_end = le32_at(b + 12) + 2;
                   if (s.start == 0) t->rom_flag = 0;
                   s.sample_rate = 44100;
                   s.root_key = 60;
                   s.pitch_correction = 0;
                   s.sample_link = 0;
                   s.sample_type = t->rom_flag ? SF_SAMPLE_ROM : SF_SAMPLE_MONO;
               });
}

void read_info_chunk(Input& in, const uint8_t* id, uint32_t size, SfTables* t) {
    if (!is_id(id, "ifil")) {
        in.skip(size);
        return;
    }
    uint8_t version[4];
    if (!in.read(version, sizeof version)) return;
    t->version_major = le16_at(version);
    t->version_minor = le16_at(version + 2);
}

void read_sdta_chunk(Input& in, const uint8_t* id, uint32_t size, SfTables* t) {
    if (is_id(id, "smpl")) {
        // Only data the file holds, and at positions a 32-bit offset reaches.
        int64_t here = in.here();
        if (here >= 0 && here <= INT32_MAX) {
            int64_t data_size = size < in.left() ? size : in.left();
            if (data_size > INT32_MAX - here) data_size = INT32_MAX - here;
            t->sample_data_position = static_cast<int32_t>(here);
            t->sample_data_size = static_cast<int32_t>(data_size);
        }
        in.skip(size);
    } else if (is_id(id, "snam")) {
        if (t->version_major > 1) {
            // Standard error, not standard output: the audio itself may be going there.
            print_to_stream(stderr, "%s", "**** version 2 has obsolete format??\n");
            in.skip(size);
        } else {
            read_sample_names(in, size, t);
        }
    } else {
        in.skip(size);
    }
}

// Names the file being read (the name it was opened under) and the chunk.
void report_unknown_id(const uint8_t* id) {
    char shown[5];
    for (int i = 0; i < 4; ++i) shown[i] = id[i] >= 0x20 && id[i] <= 0x7E ? static_cast<char>(id[i]) : '?';
    shown[4] = '\0';
    print_to_stream(stderr, "%s: unknown id %s\n", last_opened_name, shown);
}

void read_pdta_chunk(Input& in, const uint8_t* id, uint32_t size, SfTables* t) {
    if (is_id(id, "phdr")) {
        read_presets(in, size, t);
    } else if (is_id(id, "pbag")) {
        read_bags(in, size, &t->preset_bag_count, &t->preset_bags);
    } else if (is_id(id, "pgen")) {
        read_generators(in, size, &t->preset_generator_count, &t->preset_generators);
    } else if (is_id(id, "inst")) {
        read_instruments(in, size, t);
    } else if (is_id(id, "ibag")) {
        read_bags(in, size, &t->instrument_bag_count, &t->instrument_bags);
    } else if (is_id(id, "igen")) {
        read_generators(in, size, &t->instrument_generator_count, &t->instrument_generators);
    } else if (is_id(id, "shdr")) {
        if (t->version_major > 1)
            read_sample_headers_v2(in, size, t);
        else
            read_sample_headers_v1(in, size, t);
    } else {
        if (!is_known_id(id)) report_unknown_id(id);
        in.skip(size);
    }
}

enum class ListKind { INFO, SDTA, PDTA };

// Whether a chunk header could start at the stream's position: four printable
// characters and a size that the rest of the file holds. The stream is left
// where it was.
bool chunk_header_fits_at(Input& in, int64_t position) {
    uint8_t header[8];
    if (position < 0 || std::fseek(in.stream, static_cast<long>(position), SEEK_SET) != 0) return false;
    bool fits = in.read(header, sizeof header) && le32_at(header + 4) <= in.left();
    for (int i = 0; i < 4 && fits; ++i) fits = header[i] >= 0x20 && header[i] <= 0x7E;
    return fits;
}

// After a chunk of odd size the format puts a pad byte, but some writers of
// compressed banks leave it out: the next header is taken after the pad byte
// when one fits there, else right after the data.
void pass_pad_byte(Input& in) {
    int64_t data_end = in.here();
    int64_t next = chunk_header_fits_at(in, data_end + 1) ? data_end + 1 : data_end;
    std::fseek(in.stream, static_cast<long>(next), SEEK_SET);
}

// Sub-chunks up to the next "LIST" header (left for the top level) or the end.
void read_list(Input& in, ListKind kind, SfTables* t) {
    uint8_t header[8];
    while (in.read(header, sizeof header)) {
        if (is_id(header, "LIST")) {
            std::fseek(in.stream, -8, SEEK_CUR);
            return;
        }
        uint32_t size = le32_at(header + 4);
        int64_t data_end = in.here() + size;
        switch (kind) {
            case ListKind::INFO: read_info_chunk(in, header, size, t); break;
            case ListKind::SDTA: read_sdta_chunk(in, header, size, t); break;
            case ListKind::PDTA: read_pdta_chunk(in, header, size, t); break;
        }
        // A chunk left with a remainder has its next header read from there.
        if (size % 2 == 1 && in.here() == data_end) pass_pad_byte(in);
    }
}

void read_top_level(Input& in, SfTables* t) {
    uint8_t word[4];
    while (in.read(word, sizeof word)) {
        if (!is_id(word, "LIST")) continue;
        uint8_t header[8];
        if (!in.read(header, sizeof header)) return;
        const uint8_t* type = header + 4;
        if (is_id(type, "INFO"))
            read_list(in, ListKind::INFO, t);
        else if (is_id(type, "sdta"))
            read_list(in, ListKind::SDTA, t);
        else if (is_id(type, "pdta"))
            read_list(in, ListKind::PDTA, t);
    }
}

}  // namespace

void read_soundfont_tables(FILE* stream, SfTables* tables) {
    Input in{stream, stream_end(stream)};
    uint8_t riff[12] = {};
    bool whole = in.read(riff, sizeof riff);
    std::memcpy(tables->riff_id, riff, 4);
    tables->riff_size = le32_at(riff + 4);
    std::memcpy(tables->form_type, riff + 8, 4);
    tables->rom_flag = 1;
    if (whole) read_top_level(in, tables);
}

void free_soundfont_tables(SfTables* tables) {
    std::free(tables->sample_names);
    std::free(tables->presets);
    std::free(tables->samples);
    std::free(tables->instruments);
    std::free(tables->preset_bags);
    std::free(tables->instrument_bags);
    std::free(tables->preset_generators);
    std::free(tables->instrument_generators);
    *tables = SfTables{};
}
