#include "engine/live_play.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "engine/channel.h"
#include "engine/convert.h"
#include "engine/play.h"
#include "engine/reverb.h"
#include "engine/settings.h"
#include "engine/spsc_ring.h"
#include "engine/voice.h"
#include "input/event_list.h"
#include "input/midi_file.h"
#include "input/midi_message.h"
#include "instruments/banks.h"
#include "instruments/instrument.h"

namespace {

// Frames mixed at a time: a period of any size goes through these buffers.
constexpr int32_t RENDER_CHUNK = 1024;
int32_t mix_scratch[2 * RENDER_CHUNK];
float float_scratch[2 * RENDER_CHUNK];

// A message from its period until the play position reaches its frame. Longer
// system exclusive messages than the drum-part message are none the engine
// understands: their bytes are not kept.
struct PendingMessage {
    uint32_t frame;
    uint32_t size;
    uint8_t bytes[GS_MESSAGE_SIZE + 1];
};
// A period's messages, and those of the last LIVE_DELAY_FRAMES of the one before.
constexpr int32_t PENDING_CAPACITY = 2 * LIVE_MAX_PERIOD_MESSAGES;
PendingMessage pending[PENDING_CAPACITY];
int32_t pending_first = 0;
int32_t pending_count = 0;

// Where the play position stands on the server's clock, which blocks end on.
struct Position {
    bool running = false;
    bool in_block = false;
    uint32_t frame = 0;
};
Position position;

ParameterRegisters registers;
ChannelSelection selection;

std::atomic<uint64_t> messages_seen{0};
std::atomic<uint64_t> messages_lost{0};
std::atomic<uint64_t> notes_skipped{0};
std::atomic<int32_t> voices_sounding{0};
std::atomic<uint32_t> last_message{0};
std::atomic<int32_t> amplification_now{0};
SpscRing<int32_t, 64> volume_changes;

// Whether a slot's instrument may be played: with LOAD_ON_DEMAND a slot is asked
// for by the audio thread and made ready by the loader thread, which alone
// touches the slot in between.
enum : uint8_t { SLOT_IDLE, SLOT_ASKED, SLOT_READY };
constexpr int32_t TABLES = 2;  // tone banks, drum sets
std::atomic<uint8_t> slot_state[TABLES][128][128];

struct SlotRequest {
    uint8_t drum;
    uint8_t bank;
    uint8_t slot;
};
SpscRing<SlotRequest, 1024> requests;
std::thread loader;
std::atomic<bool> loader_stop{false};
bool on_demand = false;

ToneBank** table_of(bool drum) { return drum ? drum_sets : tone_banks; }

void set_all_slots(uint8_t state) {
    for (auto& table : slot_state)
        for (auto& bank : table)
            for (auto& slot : bank) slot.store(state, std::memory_order_relaxed);
}

// Loads one slot when it is mapped and not loaded yet; fill_bank reports failures.
void load_slot(bool drum, int32_t bank, int32_t slot) {
    ToneBank* slots = table_of(drum)[bank];
    if (!slots) return;
    ToneBankEntry& entry = slots->entries[slot];
    if (entry.instrument != nullptr || !entry.name) return;
    entry.instrument = INSTRUMENT_TO_LOAD;
    fill_bank(drum, bank);
}

void load_everything(void (*progress)(int32_t, int32_t)) {
    int32_t total = 0;
    for (int32_t drum = 0; drum < TABLES; ++drum)
        for (int32_t b = 0; b < 128; ++b)
            if (ToneBank* slots = table_of(drum)[b])
                for (const ToneBankEntry& entry : slots->entries) total += entry.name && !entry.instrument;
    int32_t done = 0;
    for (int32_t drum = 0; drum < TABLES; ++drum) {
        for (int32_t b = 0; b < 128; ++b) {
            ToneBank* slots = table_of(drum)[b];
            if (!slots) continue;
            for (int32_t s = 0; s < 128; ++s) {
                if (!slots->entries[s].name || slots->entries[s].instrument) continue;
                load_slot(drum, b, s);
                if (progress) progress(++done, total);
            }
        }
    }
}

void serve_requests() {
    while (!loader_stop.load(std::memory_order_acquire)) {
        SlotRequest request{};
        if (!requests.pop(request)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        load_slot(request.drum != 0, request.bank, request.slot);
        slot_state[request.drum][request.bank][request.slot].store(SLOT_READY, std::memory_order_release);
    }
}

// Whether the slot is ready; asks the loader for it the first time it is not.
bool slot_ready(bool drum, int32_t bank, int32_t slot) {
    std::atomic<uint8_t>& state = slot_state[drum][bank][slot];
    uint8_t now = state.load(std::memory_order_acquire);
    if (now == SLOT_READY) return true;
    if (now == SLOT_IDLE) {
        state.store(SLOT_ASKED, std::memory_order_relaxed);
        SlotRequest request{static_cast<uint8_t>(drum), static_cast<uint8_t>(bank), static_cast<uint8_t>(slot)};
        if (!requests.push(request)) state.store(SLOT_IDLE, std::memory_order_relaxed);  // asked again later
    }
    return false;
}

// The slot a note plays, and the slot of bank 0 (or drum set 0) the engine falls
// back to: both must be ready.
bool instrument_ready(const MidiEvent& event) {
    if (!on_demand) return true;
    const int32_t c = event.channel;
    const bool drum = is_drum_channel(c);
    int32_t bank = drum ? selection.drum_set[c] : selection.bank[c];
    int32_t slot = drum ? event.data1 : selection.program[c];
    if (slot < 0) return true;  // the default instrument, loaded before play
    bool ready = slot_ready(drum, bank, slot);
    if (bank != 0) ready = slot_ready(drum, 0, slot) && ready;
    return ready;
}

// Converts the mixed frames to floats at `out`, `right` (or only `out` in mono).
void convert_part(float* left, float* right, int32_t n) {
    if (current_output->encoding & FLAG_MONO) {
        convert_to_floats(mix_scratch, left, n);
        if (right && right != left) std::memcpy(right, left, static_cast<size_t>(n) * sizeof(float));
        return;
    }
    convert_to_floats(mix_scratch, float_scratch, 2 * n);
    for (int32_t i = 0; i < n; ++i) {
        left[i] = float_scratch[2 * i];
        right[i] = float_scratch[2 * i + 1];
    }
}

uint32_t packed(const PendingMessage& m) {
    uint32_t value = 0;
    for (size_t i = 0; i < std::min<size_t>(m.size, 3); ++i) value |= static_cast<uint32_t>(m.bytes[i]) << (8 * i);
    return value;
}

void apply_system_exclusive(const PendingMessage& m) {
    if (engine_settings.gs_drum_part_check != 1 || m.size > sizeof m.bytes) return;
    int32_t change = gs_drum_part_change(m.bytes + 1, m.size - 1);
    if (change != 0) set_channel_bit(&engine_settings.drum_channel_mask, change, "Drum channel");
}

void apply_message(const PendingMessage& m) {
    messages_seen.fetch_add(1, std::memory_order_relaxed);
    if (m.size == 0) return;
    last_message.store(packed(m), std::memory_order_relaxed);
    if (m.bytes[0] == 0xF0) {
        apply_system_exclusive(m);
        return;
    }
    MidiEvent event{};
    if (!channel_message_event(registers, play_state.current_sample, m.bytes, m.size, event)) return;
    if ((quiet_channel_mask >> event.channel) & 1) return;
    if (!follow_selection(selection, event)) return;
    if (event.type == EV_NOTE_ON && event.data2 != 0 && !instrument_ready(event)) {
        notes_skipped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    dispatch_event(event);
}

// Whether frame `a` of the server's wrapping clock comes before or at `b`.
bool at_or_before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }

// The first period, or one after the server skipped frames: the clock starts
// here, and the next frame begins a block.
void start_playing_at(uint32_t frame) {
    position.running = true;
    position.in_block = false;
    position.frame = frame;
}

// Queues the period's messages at their frames on the server's clock: a frame
// past the period's end counts as its last, and no message goes before the
// one ahead of it. Messages beyond the queue's room are dropped and counted.
void take_messages(const LiveMessage* messages, int32_t count, uint32_t period_start, int32_t frames) {
    uint32_t earliest = pending_count > 0 ? pending[(pending_first + pending_count - 1) % PENDING_CAPACITY].frame
                                          : period_start;
    for (int32_t i = 0; i < count; ++i) {
        if (pending_count == PENDING_CAPACITY) {
            messages_lost.fetch_add(static_cast<uint64_t>(count - i), std::memory_order_relaxed);
            return;
        }
        const LiveMessage& m = messages[i];
        uint32_t frame = period_start + std::min<uint32_t>(m.frame, static_cast<uint32_t>(frames - 1));
        if (at_or_before(frame, earliest)) frame = earliest;
        earliest = frame;
        PendingMessage& kept = pending[(pending_first + pending_count++) % PENDING_CAPACITY];
        kept.frame = frame;
        kept.size = static_cast<uint32_t>(std::min<size_t>(m.size, UINT32_MAX));
        if (m.size <= sizeof kept.bytes) std::memcpy(kept.bytes, m.bytes, m.size);
    }
}

// Applies the messages due at the play position; true if there were any.
bool apply_due_messages() {
    bool any = false;
    while (pending_count > 0 && at_or_before(pending[pending_first].frame, position.frame)) {
        apply_message(pending[pending_first]);
        pending_first = (pending_first + 1) % PENDING_CAPACITY;
        --pending_count;
        any = true;
    }
    return any;
}

// Plays the frames of the period that ends before `known_until`, the frame up
// to which every message is known, into `left` and `right`. The audio runs
// LIVE_DELAY_FRAMES behind the messages so that, when a block begins, the
// engine knows how its first frames go on, as the file player knows it from
// the events ahead: blocks end where the file player's end (at every message
// and at every MIX_FRAMES-th frame), and a song played live gives the samples
// of its render.
void play_until(uint32_t known_until, float* left, float* right) {
    const uint32_t end = known_until - LIVE_DELAY_FRAMES;
    int32_t done = 0;
    while (position.frame != end) {
        bool starts_block = apply_due_messages() || !position.in_block || position.frame % MIX_FRAMES == 0;
        uint32_t ahead = MIX_FRAMES - position.frame % MIX_FRAMES;
        const uint32_t next = pending_count > 0 ? pending[pending_first].frame : known_until;
        ahead = std::min(ahead, next - position.frame);
        const auto n = static_cast<int32_t>(std::min({ahead, end - position.frame, uint32_t{RENDER_CHUNK}}));
        mix_block_part(mix_scratch, n, BlockPart{starts_block, static_cast<int32_t>(ahead)});
        convert_part(left + done, right ? right + done : nullptr, n);
        position.in_block = true;
        position.frame += static_cast<uint32_t>(n);
        done += n;
    }
}

int32_t count_sounding_voices() {
    int32_t sounding = 0;
    for (int32_t i = 0; i < voices_in_use(); ++i) sounding += voice_table[i].status != VOICE_FREE;
    return sounding;
}

}  // namespace

void live_start(int32_t load_policy, void (*progress)(int32_t, int32_t)) {
    on_demand = load_policy == LOAD_ON_DEMAND;
    if (on_demand) {
        set_all_slots(SLOT_IDLE);
    } else {
        load_everything(progress);
        set_all_slots(SLOT_READY);
    }
    engine_settings.drum_channel_mask = engine_settings.drum_channel_default_mask;
    reset_channels_and_voices();
    play_state.current_sample = 0;
    update_amp_factor();
    reset_reverb();
    reset_clipped_values();
    position = Position{};
    pending_first = 0;
    pending_count = 0;
    registers = ParameterRegisters{};
    selection = start_channel_selection();
    amplification_now.store(engine_settings.amplification, std::memory_order_relaxed);
    if (on_demand) {
        loader_stop.store(false, std::memory_order_relaxed);
        loader = std::thread(serve_requests);
    }
}

void live_finish() {
    loader_stop.store(true, std::memory_order_release);
    if (loader.joinable()) loader.join();
}

void live_run_period(const LiveMessage* messages, int32_t count, uint32_t lost, float* left, float* right,
                     int32_t frames, uint32_t period_start) {
    int32_t delta = 0;
    while (volume_changes.pop(delta)) change_volume(delta);
    amplification_now.store(engine_settings.amplification, std::memory_order_relaxed);
    if (lost > 0) messages_lost.fetch_add(lost, std::memory_order_relaxed);
    const uint32_t first_frame = period_start - LIVE_DELAY_FRAMES;
    if (!position.running || position.frame != first_frame) start_playing_at(first_frame);
    take_messages(messages, count, period_start, frames);
    play_until(period_start + static_cast<uint32_t>(frames), left, right);
    voices_sounding.store(count_sounding_voices(), std::memory_order_relaxed);
}

LiveStatistics live_statistics() {
    return LiveStatistics{messages_seen.load(std::memory_order_relaxed),
                          messages_lost.load(std::memory_order_relaxed),
                          notes_skipped.load(std::memory_order_relaxed),
                          voices_sounding.load(std::memory_order_relaxed),
                          last_message.load(std::memory_order_relaxed),
                          amplification_now.load(std::memory_order_relaxed)};
}

void live_change_volume(int32_t delta) { volume_changes.push(delta); }

void describe_live_message(uint32_t message, char* text, size_t size) {
    const int32_t status = message & 0xFF;
    const int32_t a = (message >> 8) & 0x7F;
    const int32_t b = (message >> 16) & 0x7F;
    const int32_t channel = (status & 0x0F) + 1;
    static const char* const kinds[] = {"note off", "note on", "key pressure", "control", "program",
                                        "channel pressure", "pitch bend"};
    if (message == 0) {
        std::snprintf(text, size, "none yet");
    } else if (status == 0xF0) {
        std::snprintf(text, size, "system exclusive");
    } else if (status >= 0x80 && status < 0xF0) {
        const int32_t kind = (status >> 4) & 7;
        if (kind == 4 || kind == 5)
            std::snprintf(text, size, "%s ch %d %d", kinds[kind], channel, a);
        else if (kind == 6)
            std::snprintf(text, size, "%s ch %d %d", kinds[kind], channel, b * 128 + a - 8192);
        else
            std::snprintf(text, size, "%s ch %d %d %d", kinds[kind], channel, a, b);
    } else {
        std::snprintf(text, size, "system 0x%02X", status);
    }
}
