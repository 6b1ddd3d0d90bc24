#include "input/event_list.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "engine/settings.h"
#include "input/search_path.h"
#include "instruments/instrument.h"

int32_t samples_per_tick = 0;
int32_t tick_fraction = 0;

namespace {

constexpr int32_t CHANNELS = 16;
constexpr int32_t START_TEMPO = 500000;  // 120 beats per minute
constexpr int64_t LAST_SAMPLE_TIME = std::numeric_limits<int32_t>::max();
// Keeps samples_per_tick within 32 bits whatever tempo and rate are given.
constexpr double LARGEST_TICK_LENGTH = static_cast<double>(LAST_SAMPLE_TIME) * 65536.0;

enum class LeadIn { WAITING, FIRST_NOTE, COUNTING };

struct BuildState {
    ChannelSelection selection = start_channel_selection();
    LeadIn lead_in = LeadIn::WAITING;
    int32_t previous_tick = 0;
    // 64 bits so that long deltas and long songs are caught before they wrap.
    int64_t sample_time = 0;
    int64_t fraction = 0;
};

bool channel_in(int32_t mask, int32_t channel) { return ((mask >> channel) & 1) != 0; }

bool is_drum_channel(int32_t channel) { return channel_in(engine_settings.drum_channel_mask, channel); }

void mark_needed(ToneBankEntry& entry) {
    if (entry.instrument == nullptr) entry.instrument = INSTRUMENT_TO_LOAD;
}

// The number itself when that bank or drum set exists, else 0 with a warning.
uint8_t defined_or_zero(ToneBank* const* table, uint8_t number, const char* what) {
    if (table[number] != nullptr) return number;
    current_interface->message(MSG_WARNING, LEVEL_VERBOSE, "%s %d is undefined", what, number);
    return 0;
}

void note_needs_instrument(const ChannelSelection& selection, const MidiEvent& event) {
    int32_t channel = event.channel;
    if (is_drum_channel(channel)) {
        mark_needed(drum_sets[selection.drum_set[channel]]->entries[event.data1]);
    } else if (selection.program[channel] != -1) {
        mark_needed(tone_banks[selection.bank[channel]]->entries[selection.program[channel]]);
    }
}

// Follows the channel state through one event; false when the event changes
// nothing and is left out. May rewrite an undefined bank or drum set to 0.
bool follow_event(BuildState& state, MidiEvent& event) {
    if (event.type == EV_NOTE_ON) {
        if (state.lead_in == LeadIn::WAITING) state.lead_in = LeadIn::FIRST_NOTE;
        note_needs_instrument(state.selection, event);
        return true;
    }
    return follow_selection(state.selection, event);
}

}  // namespace

ChannelSelection start_channel_selection() {
    ChannelSelection selection;
    std::fill_n(selection.program, CHANNELS, initial_program);
    return selection;
}

bool follow_selection(ChannelSelection& state, MidiEvent& event) {
    int32_t channel = event.channel;
    switch (event.type) {
        case EV_PROGRAM:
            if (is_drum_channel(channel)) {
                event.data1 = defined_or_zero(drum_sets, event.data1, "Drum set");
                if (event.data1 == state.drum_set[channel]) return false;
                state.drum_set[channel] = event.data1;
                return true;
            }
            // A fixed default instrument ignores every program change.
            if (state.program[channel] == -1 || state.program[channel] == event.data1) return false;
            state.program[channel] = event.data1;
            return true;
        case EV_BANK_SELECT:
            if (is_drum_channel(channel)) return false;
            event.data1 = defined_or_zero(tone_banks, event.data1, "Tone bank");
            if (event.data1 == state.bank[channel]) return false;
            state.bank[channel] = event.data1;
            return true;
        default:
            return true;
    }
}

namespace {

// Moves the sample time on to `tick`; false when it would pass the 32-bit limit.
// Nothing counts before the first note-on, nor that note itself.
bool advance_time(BuildState& state, int32_t tick) {
    int64_t dt = static_cast<int64_t>(tick) - state.previous_tick;
    if (dt != 0 && state.lead_in == LeadIn::COUNTING) {
        int64_t samples = samples_per_tick * dt;
        state.fraction += tick_fraction * dt;
        samples += state.fraction >> 16;
        state.fraction &= 0xFFFF;
        if (state.sample_time + samples > LAST_SAMPLE_TIME) return false;
        state.sample_time += samples;
    } else if (state.lead_in == LeadIn::FIRST_NOTE) {
        state.lead_in = LeadIn::COUNTING;
    }
    return true;
}

int64_t count_nodes(const EventNode* head) {
    int64_t count = 0;
    for (const EventNode* node = head; node != nullptr; node = node->next) ++count;
    return count;
}

// Room for every node and the end entry.
MidiEvent* allocate_event_array(int64_t nodes) {
    uint64_t bytes = static_cast<uint64_t>(nodes + 1) * sizeof(MidiEvent);
    // A size past 32 bits is beyond the allocator's limit too: asking for the
    // largest 32-bit size lets it refuse the request in its usual way.
    uint64_t request = std::min<uint64_t>(bytes, std::numeric_limits<uint32_t>::max());
    return static_cast<MidiEvent*>(alloc_or_exit(static_cast<uint32_t>(request)));
}

void trace_event(const MidiEvent& event) {
    current_interface->message(MSG_INFO, LEVEL_TRACE, "%6d: ch %2d: event %d (%d,%d)", event.time,
                               event.channel + 1, event.type, event.data1, event.data2);
}

}  // namespace

void set_samples_per_tick(int32_t tempo, int32_t division) {
    double value = static_cast<double>(tempo) * current_output->rate * 0.065536 / division;
    auto fixed = static_cast<int64_t>(std::clamp(value, 0.0, LARGEST_TICK_LENGTH));
    samples_per_tick = static_cast<int32_t>(fixed >> 16);
    tick_fraction = static_cast<int32_t>(fixed & 0xFFFF);
    current_interface->message(MSG_INFO, LEVEL_DEBUG, "Samples per delta-t: %d (correction %d)",
                               samples_per_tick, tick_fraction);
}

MidiEvent* build_event_list(EventNode* head, int32_t division, int32_t* count, int32_t* samples) {
    BuildState state;
    set_samples_per_tick(START_TEMPO, division);

    MidiEvent* events = allocate_event_array(count_nodes(head));
    int32_t written = 0;
    for (const EventNode* node = head; node != nullptr; node = node->next) {
        MidiEvent event = node->event;
        trace_event(event);
        // A tempo event's channel field is a tempo byte, not a channel.
        bool keep = event.type != EV_TEMPO && !channel_in(quiet_channel_mask, event.channel) &&
                    follow_event(state, event);
        if (!advance_time(state, event.time)) {
            current_interface->message(MSG_WARNING, LEVEL_NORMAL,
                                       "Song too long: events from tick %d on are left out (the song ends at "
                                       "sample %d)",
                                       event.time, static_cast<int32_t>(state.sample_time));
            break;
        }
        // Ticks up to a tempo event still count at the old tempo.
        if (event.type == EV_TEMPO) set_samples_per_tick(tempo_of(event), division);
        if (keep) {
            event.time = static_cast<int32_t>(state.sample_time);
            events[written++] = event;
        }
        state.previous_tick = node->event.time;
    }
    int32_t length = static_cast<int32_t>(state.sample_time);
    events[written] = MidiEvent{length, 0, EV_END_OF_SONG, 0, 0};
    *count = written + 1;
    *samples = length;
    release_event_nodes(head);
    return events;
}

void release_event_nodes(EventNode* head) {
    while (head != nullptr) {
        EventNode* next = head->next;
        std::free(head);
        head = next;
    }
}
