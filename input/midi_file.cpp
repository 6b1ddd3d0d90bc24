#include "input/midi_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "engine/settings.h"
#include "input/event_list.h"
#include "input/midi_message.h"
#include "input/search_path.h"

namespace {

constexpr uint32_t MACBINARY_HEADER_SIZE = 128;
constexpr uint32_t CHUNK_HEAD_SIZE = 8;  // four letters and a 32-bit length
constexpr int32_t HEADER_FIELDS_SIZE = 6;
constexpr uint32_t PIECE_SIZE = 1024;
constexpr int32_t CHANNELS = 16;

constexpr uint8_t STATUS_SYSEX = 0xF0;
constexpr uint8_t STATUS_SYSEX_CONTINUED = 0xF7;
constexpr uint8_t STATUS_META = 0xFF;
constexpr uint8_t META_END_OF_TRACK = 47;
constexpr uint8_t META_TEMPO = 81;
constexpr uint8_t META_TRACK_NAME = 3;
constexpr uint8_t META_LAST_TEXT = 15;

// One file is read at a time.
FILE* input = nullptr;
int32_t track_tick = 0;
std::string first_track_name;
EventNode* list_head = nullptr;

// Running status and the parameter-number registers outlive tracks and files.
int32_t running_kind = 0;
int32_t running_channel = 0;
ParameterRegisters parameters;

EventNode end_of_track_marker{};
EventNode* const END_OF_TRACK = &end_of_track_marker;

bool read_bytes(void* buffer, uint32_t size) { return std::fread(buffer, 1, size, input) == size; }

bool read_byte(uint8_t* byte) { return read_bytes(byte, 1); }

// A data byte whose short read is left to the next status read to find: 0 then.
uint8_t data_byte() {
    uint8_t byte = 0;
    read_byte(&byte);
    return byte & 0x7F;
}

bool read_u32be(uint32_t* value) {
    uint8_t b[4];
    if (!read_bytes(b, sizeof b)) return false;
    *value = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
             static_cast<uint32_t>(b[2]) << 8 | b[3];
    return true;
}

bool read_u32le(uint32_t* value) {
    uint8_t b[4];
    if (!read_bytes(b, sizeof b)) return false;
    *value = static_cast<uint32_t>(b[3]) << 24 | static_cast<uint32_t>(b[2]) << 16 |
             static_cast<uint32_t>(b[1]) << 8 | b[0];
    return true;
}

bool read_u16be(uint16_t* value) {
    uint8_t b[2];
    if (!read_bytes(b, sizeof b)) return false;
    *value = static_cast<uint16_t>(b[0] << 8 | b[1]);
    return true;
}

bool read_i16be(int16_t* value) {
    uint16_t raw;
    if (!read_u16be(&raw)) return false;
    *value = static_cast<int16_t>(raw);
    return true;
}

// At the end of the stream errno says nothing about it.
const char* input_error_text() { return std::ferror(input) ? std::strerror(errno) : "unexpected end of file"; }

void report_not_midi() {
    current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s: Not a MIDI file!", last_opened_name);
}

void report_unreadable_header() {
    if (std::ferror(input)) {
        current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s: %s", last_opened_name, input_error_text());
    } else {
        report_not_midi();
    }
}

// Skips through skip_input, but stops at the end of the stream: a length that
// claims more than the file holds costs one message, not one per kilobyte.
void skip_bytes(uint32_t count) {
    while (count > 0 && !std::feof(input) && !std::ferror(input)) {
        uint32_t piece = std::min(count, PIECE_SIZE);
        skip_input(input, piece);
        count -= piece;
    }
}

// Reads and drops count bytes; false when the stream ends first.
bool discard_bytes(uint32_t count) {
    char scratch[PIECE_SIZE];
    while (count > 0) {
        uint32_t piece = std::min(count, PIECE_SIZE);
        if (!read_bytes(scratch, piece)) return false;
        count -= piece;
    }
    return true;
}

uint32_t read_var_length() {
    uint32_t value = 0;
    uint8_t byte;
    while (read_byte(&byte)) {
        value += byte & 0x7F;
        if ((byte & 0x80) == 0) break;
        value <<= 7;
    }
    return value;
}

// Tick times stop at the 32-bit limit instead of wrapping, so they never decrease.
void advance_track_tick(uint32_t delta) {
    int64_t tick = static_cast<int64_t>(track_tick) + delta;
    track_tick = static_cast<int32_t>(std::min<int64_t>(tick, std::numeric_limits<int32_t>::max()));
}

EventNode* new_node(uint8_t channel, uint8_t type, uint8_t data1, uint8_t data2) {
    auto* node = static_cast<EventNode*>(alloc_or_exit(sizeof(EventNode)));
    node->event = MidiEvent{track_tick, channel, type, data1, data2};
    node->next = nullptr;
    return node;
}

// Leading and trailing blanks and control characters are no part of a name.
std::string trimmed(const char* text) {
    std::string s(text);
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!s.empty() && blank(s.back())) s.pop_back();
    size_t first = 0;
    while (first < s.size() && blank(s[first])) ++first;
    return s.substr(first);
}

const char* text_label(uint8_t type) {
    static const char* const labels[] = {"Text: ",       "Copyright: ", "Track name: ", "Instrument: ",
                                         "Lyric: ",      "Marker: ",    "Cue point: "};
    constexpr uint8_t named = sizeof labels / sizeof labels[0];
    return type <= named ? labels[type - 1] : "Text event: ";
}

// Shows at most what one message holds; the rest of the text is read and dropped,
// so no claimed length is ever allocated.
int32_t show_text_event(uint32_t length, uint8_t type) {
    char text[MESSAGE_MAX];
    uint32_t kept = std::min<uint32_t>(length, MESSAGE_MAX - 1);
    if (!read_bytes(text, kept) || !discard_bytes(length - kept)) return -1;
    text[kept] = '\0';
    if (type == META_TRACK_NAME && first_track_name.empty()) first_track_name = trimmed(text);
    current_interface->message(MSG_TEXT, LEVEL_VERBOSE, "%s%s", text_label(type), text);
    return 0;
}

// A GS "use for rhythm part" message changes drum_channel_mask for the whole song.
void check_gs_drum_part() {
    uint8_t m[GS_MESSAGE_SIZE] = {};
    read_bytes(m, sizeof m);  // a short read shows at the next status read
    int32_t change = gs_drum_part_change(m, sizeof m);
    if (change != 0) set_channel_bit(&engine_settings.drum_channel_mask, change, "Drum channel");
}

void system_exclusive() {
    uint32_t length = read_var_length();
    if (length == GS_MESSAGE_SIZE && engine_settings.gs_drum_part_check == 1) {
        check_gs_drum_part();
    } else {
        skip_bytes(length);
    }
}

// In this and the following readers null means "no event here, read on".
EventNode* meta_event() {
    uint8_t type = 0;
    read_byte(&type);
    uint32_t length = read_var_length();
    if (type >= 1 && type <= META_LAST_TEXT) {
        show_text_event(length, type);
        return nullptr;
    }
    if (type == META_END_OF_TRACK) return END_OF_TRACK;
    if (type == META_TEMPO) {
        uint8_t tempo[3] = {};
        read_bytes(tempo, sizeof tempo);
        return new_node(tempo[2], EV_TEMPO, tempo[0], tempo[1]);
    }
    current_interface->message(MSG_INFO, LEVEL_DEBUG, "(Meta event type 0x%02x, length %u)", type,
                               static_cast<unsigned>(length));
    skip_bytes(length);
    return nullptr;
}

EventNode* controller_node(uint8_t channel, uint8_t number, uint8_t value) {
    MidiEvent event{};
    if (!controller_event(parameters, track_tick, channel, number, value, event)) return nullptr;
    return new_node(event.channel, event.type, event.data1, event.data2);
}

// `byte` is a status byte, or under running status the first data byte.
EventNode* channel_message(uint8_t byte) {
    if ((byte & 0x80) != 0) {
        running_channel = byte & 0x0F;
        running_kind = (byte >> 4) & 7;
        byte = data_byte();
    }
    auto channel = static_cast<uint8_t>(running_channel);
    uint8_t first = byte & 0x7F;
    switch (running_kind) {
        case 0: return new_node(channel, EV_NOTE_OFF, first, data_byte());
        case 1: return new_node(channel, EV_NOTE_ON, first, data_byte());
        case 2: return new_node(channel, EV_KEY_PRESSURE, first, data_byte());
        case 3: return controller_node(channel, first, data_byte());
        case 4: return new_node(channel, EV_PROGRAM, first, 0);
        case 5: return nullptr;  // channel pressure is not played
        case 6: return new_node(channel, EV_PITCH_BEND, first, data_byte());
        default:
            current_interface->message(MSG_ERROR, LEVEL_NORMAL, "*** Can't happen: status 0x%02X, channel 0x%02X",
                                       running_kind, running_channel);
            return nullptr;
    }
}

// The next event of the track, END_OF_TRACK, or null after its message.
EventNode* read_midi_event() {
    for (;;) {
        advance_track_tick(read_var_length());
        uint8_t byte;
        if (!read_byte(&byte)) {
            current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s: read_midi_event: %s", last_opened_name,
                                       input_error_text());
            return nullptr;
        }
        EventNode* node = nullptr;
        if (byte == STATUS_SYSEX || byte == STATUS_SYSEX_CONTINUED) {
            system_exclusive();  // never an event, running status untouched
        } else if (byte == STATUS_META) {
            node = meta_event();
        } else {
            node = channel_message(byte);
        }
        if (node != nullptr) return node;
    }
}

// Links `node` in after the nodes from `cursor` on that are strictly earlier, so
// at equal times it goes before what earlier tracks put there.
EventNode* insert_from(EventNode* cursor, EventNode* node) {
    while (cursor->next != nullptr && cursor->next->event.time < node->event.time) cursor = cursor->next;
    node->next = cursor->next;
    cursor->next = node;
    return node;
}

bool read_chunk_id_and_length(char* id, uint32_t* length) {
    if (read_bytes(id, 4) && read_u32be(length)) return true;
    current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s: Can't read track header.", last_opened_name);
    return false;
}

constexpr int32_t TRACK_READ = 0;
constexpr int32_t TRACK_HEADER_UNREADABLE = -1;
constexpr int32_t TRACK_CORRUPT = -2;
constexpr int32_t NO_MORE_TRACKS = -3;  // the file ends where a track would start

bool at_end_of_file() {
    int next = std::fgetc(input);
    if (next == EOF) return !std::ferror(input);
    std::ungetc(next, input);
    return false;
}

// TRACK_READ, or why no track was read.
int32_t merge_track(bool append) {
    EventNode* cursor = list_head;
    track_tick = 0;
    if (append) {
        while (cursor->next != nullptr) cursor = cursor->next;
        track_tick = cursor->event.time;
    }
    char id[4];
    // The chunk length is not trusted: a track ends at its end-of-track event.
    uint32_t chunk_length;
    if (at_end_of_file()) return NO_MORE_TRACKS;
    if (!read_chunk_id_and_length(id, &chunk_length)) return TRACK_HEADER_UNREADABLE;
    // Chunks of other kinds may stand before and between the tracks; the file
    // format has them skipped by their length. One that claims more than the
    // file holds means the file is not what it says.
    while (std::memcmp(id, "MTrk", sizeof id) != 0) {
        if (!discard_bytes(chunk_length)) {
            current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s: Corrupt MIDI file.", last_opened_name);
            return TRACK_CORRUPT;
        }
        if (!read_chunk_id_and_length(id, &chunk_length)) return TRACK_HEADER_UNREADABLE;
    }
    for (;;) {
        EventNode* node = read_midi_event();
        if (node == nullptr) return TRACK_CORRUPT;
        if (node == END_OF_TRACK) return TRACK_READ;
        cursor = insert_from(cursor, node);
    }
}

bool is_header_chunk(const uint8_t* id, int32_t length) {
    return std::memcmp(id, "MThd", 4) == 0 && length >= HEADER_FIELDS_SIZE;
}

bool read_chunk_head(uint8_t* id, int32_t* length) {
    uint32_t value;
    if (!read_bytes(id, 4) || !read_u32be(&value)) return false;
    *length = static_cast<int32_t>(value);
    return true;
}

// Windows keeps a Standard MIDI File in the data chunk of a RIFF file of form
// RMID (".rmi"); the chunks before it are passed over by their even-padded
// lengths. True when the stream stands at the start of that data.
bool find_riff_midi_data() {
    uint8_t form[4];
    if (!read_bytes(form, sizeof form) || std::memcmp(form, "RMID", 4) != 0) return false;
    for (;;) {
        uint8_t id[4];
        uint32_t length;
        if (!read_bytes(id, sizeof id) || !read_u32le(&length)) return false;
        if (std::memcmp(id, "data", 4) == 0) return true;
        if (!discard_bytes(length) || ((length & 1) != 0 && !discard_bytes(1))) return false;
    }
}

// Finds "MThd" at the start, behind a MacBinary header or in a RIFF MIDI file;
// false after its message.
bool read_header_chunk(int32_t* length) {
    uint8_t id[4];
    if (!read_chunk_head(id, length)) {
        report_unreadable_header();
        return false;
    }
    if (is_header_chunk(id, *length)) return true;
    if (std::memcmp(id, "RIFF", 4) == 0) {
        bool found = find_riff_midi_data() && read_chunk_head(id, length) && is_header_chunk(id, *length);
        if (!found) report_unreadable_header();
        return found;
    }
    uint8_t macbinary_rest[MACBINARY_HEADER_SIZE - CHUNK_HEAD_SIZE];
    bool found = id[0] == 0 && read_bytes(macbinary_rest, sizeof macbinary_rest) && read_chunk_head(id, length) &&
                 is_header_chunk(id, *length);
    if (!found) report_not_midi();
    return found;
}

// Ticks per quarter note; an SMPTE division counts frames per second times ticks per frame.
int32_t ticks_per_quarter(int16_t division) {
    if (division >= 0) return division;
    auto frames = static_cast<int8_t>(static_cast<uint16_t>(division) >> 8);
    return -frames * (division & 0xFF);
}

// A file that ends after fewer tracks than its header counts (a common fault
// of writers) plays the tracks it has.
bool read_tracks(int32_t format, int32_t tracks) {
    int32_t to_read = format == 0 ? 1 : tracks;
    for (int32_t i = 0; i < to_read; ++i) {
        int32_t rc = merge_track(format == 2);
        if (rc == NO_MORE_TRACKS && i > 0) {
            current_interface->message(MSG_WARNING, LEVEL_NORMAL,
                                       "%s: the header counts %d tracks, the file holds %d; playing those",
                                       last_opened_name, tracks, i);
            return true;
        }
        if (rc == NO_MORE_TRACKS)
            current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s: Can't read track header.", last_opened_name);
        if (rc != TRACK_READ) return false;
    }
    return true;
}

}  // namespace

MidiEvent* load_midi_file(FILE* stream, int32_t* count, int32_t* samples) {
    input = stream;
    track_tick = 0;
    list_head = nullptr;
    first_track_name.clear();

    int32_t header_length;
    if (!read_header_chunk(&header_length)) return nullptr;
    if (engine_settings.gs_drum_part_check == 1) {
        engine_settings.drum_channel_mask = engine_settings.drum_channel_default_mask;
    }
    int16_t format;
    uint16_t tracks;
    int16_t division_field;
    if (!read_i16be(&format) || !read_u16be(&tracks) || !read_i16be(&division_field)) {
        report_unreadable_header();
        return nullptr;
    }
    int32_t division = ticks_per_quarter(division_field);
    if (header_length > HEADER_FIELDS_SIZE) {
        current_interface->message(MSG_WARNING, LEVEL_NORMAL, "%s: MIDI file header size %d bytes", last_opened_name,
                                   header_length);
        skip_bytes(static_cast<uint32_t>(header_length - HEADER_FIELDS_SIZE));
    }
    if (format < 0 || format > 2) {
        current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s: Unknown MIDI file format %d", last_opened_name,
                                   static_cast<int32_t>(format));
        return nullptr;
    }
    if (division <= 0) {
        current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s: MIDI file has no usable time division.",
                                   last_opened_name);
        return nullptr;
    }
    current_interface->message(MSG_INFO, LEVEL_VERBOSE, "Format: %d  Tracks: %d  Divisions: %d",
                               static_cast<int32_t>(format), static_cast<int32_t>(tracks), division);

    list_head = new_node(0, EV_NONE, 0, 0);
    bool read = read_tracks(format, tracks);
    EventNode* head = list_head;
    list_head = nullptr;
    if (!read) {
        release_event_nodes(head);
        return nullptr;
    }
    return build_event_list(head, division, count, samples);
}

void set_channel_bit(int32_t* mask, int32_t channel, const char* name) {
    if (channel == 0) {
        *mask = 0;
    } else if (channel >= 1 && channel <= CHANNELS) {
        *mask |= 1 << (channel - 1);
    } else if (channel <= -1 && channel >= -CHANNELS) {
        *mask &= ~(1 << (-channel - 1));
    } else {
        current_interface->message(MSG_WARNING, LEVEL_NORMAL, "%s %d is out of range", name, channel);
    }
}

const std::string& midi_track_name() { return first_track_name; }
