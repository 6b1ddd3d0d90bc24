/*
 * Turns raw MIDI bytes into player events. channel_message_event splits the status byte into
 * channel and kind and hands controller changes to controller_event, which fills the event,
 * updates the caller's ParameterRegisters, or just logs. Order matters for data entry: controller
 * 6 applies to whatever parameter controllers 98 to 101 chose before it, so one set of registers
 * must see a stream's messages in sequence. gs_drum_part_change stands apart and keeps no state.
 */
#include "input/midi_message.h"

#include "engine/settings.h"

namespace {

constexpr int32_t CHANNELS = 16;

MidiEvent make_event(int32_t time, uint8_t channel, uint8_t type, uint8_t data1, uint8_t data2) {
    return MidiEvent{time, channel, type, data1, data2};
}

// Leaves event untouched when it returns false. The channel indexes 16-element arrays, so it must
// be below 16; channel_message_event ensures that by masking with 0x0F.
bool data_entry(ParameterRegisters& r, int32_t time, uint8_t channel, uint8_t value, MidiEvent& event) {
    int32_t lsb = r.lsb[channel];
    int32_t msb = r.msb[channel];
    if (r.non_registered) {
        current_interface->message(MSG_INFO, LEVEL_DEBUG, "(Data entry (MSB) for NRPN %02x,%02x: %d)", lsb, msb,
                                   static_cast<int32_t>(value));
        return false;
    }
    // The LSB goes in the high byte: LSB 1 with MSB 0 gives 0x0100, which is only logged. Fresh
    // registers are zero and give key 0, the bend range.
    int32_t key = lsb * 256 + msb;
    if (key == 0) {
        event = make_event(time, channel, EV_BEND_RANGE, value, 0);
        return true;
    }
    if (key == 0x7F7F) {
        event = make_event(time, channel, EV_BEND_RANGE, 2, 0);
        return true;
    }
    current_interface->message(MSG_INFO, LEVEL_DEBUG, "(Data entry (MSB) for RPN %02x,%02x: %d)", lsb, msb,
                               static_cast<int32_t>(value));
    return false;
}

// Returns false in every case, so that controller_event can pass the result straight on: choosing
// a parameter makes no event.
bool select_parameter(ParameterRegisters& r, bool is_non_registered, uint8_t* registers, uint8_t channel,
                      uint8_t value) {
    r.non_registered = is_non_registered;
    registers[channel] = value;
    return false;
}

}  // namespace

bool controller_event(ParameterRegisters& r, int32_t time, uint8_t channel, uint8_t number, uint8_t value,
                      MidiEvent& event) {
    auto simple = [&](uint8_t type) {
        event = make_event(time, channel, type, value, 0);
        return true;
    };
    switch (number) {
        case 0: return simple(EV_BANK_SELECT);
        case 6: return data_entry(r, time, channel, value, event);
        case 7: return simple(EV_VOLUME);
        case 10: return simple(EV_PAN);
        case 11: return simple(EV_EXPRESSION);
        case 32:
            if (value == 0) return simple(EV_BANK_SELECT);
            current_interface->message(MSG_INFO, LEVEL_DEBUG, "(Strange: tone bank change 0x20%02x)",
                                       static_cast<int32_t>(value));
            return false;
        case 64: return simple(EV_SUSTAIN);
        case 98: return select_parameter(r, true, r.lsb, channel, value);
        case 99: return select_parameter(r, true, r.msb, channel, value);
        case 100: return select_parameter(r, false, r.lsb, channel, value);
        case 101: return select_parameter(r, false, r.msb, channel, value);
        case 120: return simple(EV_ALL_SOUND_OFF);
        case 121: return simple(EV_RESET_CONTROLLERS);
        case 123: return simple(EV_ALL_NOTES_OFF);
        default:
            current_interface->message(MSG_INFO, LEVEL_DEBUG, "(Control %d: %d)", static_cast<int32_t>(number),
                                       static_cast<int32_t>(value));
            return false;
    }
}

bool channel_message_event(ParameterRegisters& r, int32_t time, const uint8_t* m, size_t size, MidiEvent& event) {
    if (size < 2 || m[0] < 0x80 || m[0] >= 0xF0) return false;
    const auto channel = static_cast<uint8_t>(m[0] & 0x0F);
    // With the status limited to 0x80..0xEF, kind runs from 0 to 6. For example, 0x93 is channel
    // 3, kind 1.
    const int32_t kind = (m[0] >> 4) & 7;
    const uint8_t first = m[1] & 0x7F;
    // Program change and channel pressure carry one data byte, the others two.
    const bool one_byte = kind == 4 || kind == 5;
    if (!one_byte && size < 3) return false;
    // A one-byte message may end at m[1], so m[2] is read only after the size check for the other
    // kinds.
    const uint8_t second = one_byte ? 0 : m[2] & 0x7F;
    switch (kind) {
        case 0: event = make_event(time, channel, EV_NOTE_OFF, first, second); return true;
        // A second byte of 0 still makes EV_NOTE_ON; it is not turned into a note-off here.
        case 1: event = make_event(time, channel, EV_NOTE_ON, first, second); return true;
        case 2: event = make_event(time, channel, EV_KEY_PRESSURE, first, second); return true;
        case 3: return controller_event(r, time, channel, first, second, event);
        case 4: event = make_event(time, channel, EV_PROGRAM, first, 0); return true;
        case 6: event = make_event(time, channel, EV_PITCH_BEND, first, second); return true;
        default: return false;  // channel pressure is not played
    }
}

int32_t gs_drum_part_change(const uint8_t* m, size_t size) {
    if (size != GS_MESSAGE_SIZE) return 0;
    bool rhythm_part = m[0] == 0x41 && m[2] == 0x42 && m[3] == 0x12 && m[4] == 0x40 && (m[5] >> 4) == 1 &&
                       m[6] == 0x15;
    if (!rhythm_part) return 0;
    int32_t part = m[5] & 0x0F;
    // Part 0 is channel 10, parts 1 to 9 keep their number, and parts 10 to 15 move up by one:
    // m[5] = 0x1A is part 10, hence channel 11.
    int32_t channel = part == 0 ? 10 : part <= 9 ? part : part + 1;
    static_assert(CHANNELS == 16);
    // The channel is at least 1, so its sign can carry on or off and 0 stays free for "not that
    // message".
    return m[7] != 0 ? channel : -channel;
}
