// What one MIDI message means to the player, the same for a file and for a live
// input: the event a channel message makes (with the parameter-number registers
// that data entry needs), and the GS "use for rhythm part" message.
//
// Threads: whoever owns the registers (the file reader, or the live input's
// audio thread).
#pragma once

#include <cstddef>
#include <cstdint>

#include "input/event.h"

// The registered and non-registered parameter numbers chosen on each channel.
struct ParameterRegisters {
    uint8_t lsb[16] = {};
    uint8_t msb[16] = {};
    bool non_registered = false;
};

// The event a controller change makes; false when it makes none (it may still
// choose a parameter number). `time` is copied into the event.
bool controller_event(ParameterRegisters& registers, int32_t time, uint8_t channel, uint8_t number, uint8_t value,
                      MidiEvent& event);

// The event of a complete channel message (status 0x80..0xEF and its data
// bytes, `size` bytes in all); false when it makes none or is cut short.
bool channel_message_event(ParameterRegisters& registers, int32_t time, const uint8_t* message, size_t size,
                           MidiEvent& event);

// The 10 bytes that follow F0 and its length in a GS "use for rhythm part"
// message: the channel (1..16) it turns into a drum channel, minus that channel
// when it turns it melodic; 0 when the bytes are not that message.
int32_t gs_drum_part_change(const uint8_t* bytes, size_t size);
constexpr size_t GS_MESSAGE_SIZE = 10;
