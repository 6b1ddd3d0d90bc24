// The event record of the play list and of the reader's intermediate list.
//
// Threads: the reader builds the lists on the play thread, which alone plays them.
#pragma once

#include <cstdint>

constexpr uint8_t EV_NONE = 0;
constexpr uint8_t EV_NOTE_ON = 1;
constexpr uint8_t EV_NOTE_OFF = 2;
constexpr uint8_t EV_KEY_PRESSURE = 3;
constexpr uint8_t EV_VOLUME = 4;
constexpr uint8_t EV_PAN = 5;
constexpr uint8_t EV_SUSTAIN = 6;
constexpr uint8_t EV_EXPRESSION = 7;
constexpr uint8_t EV_PITCH_BEND = 8;
constexpr uint8_t EV_PROGRAM = 9;
constexpr uint8_t EV_TEMPO = 10;
constexpr uint8_t EV_BEND_RANGE = 11;
constexpr uint8_t EV_ALL_SOUND_OFF = 12;
constexpr uint8_t EV_RESET_CONTROLLERS = 13;
constexpr uint8_t EV_ALL_NOTES_OFF = 14;
constexpr uint8_t EV_BANK_SELECT = 15;
constexpr uint8_t EV_END_OF_SONG = 99;

struct MidiEvent {
    int32_t time;
    uint8_t channel;
    uint8_t type;
    uint8_t data1;
    uint8_t data2;
};

// Reading stage: a singly linked list in tick times, headed by an EV_NONE node.
struct EventNode {
    MidiEvent event;
    EventNode* next;
};

// Play stage: a contiguous array in sample times ending with EV_END_OF_SONG.
struct EventList {
    MidiEvent* events = nullptr;  // released with std::free
    int32_t count = 0;            // entries, the end entry included
    int32_t length = 0;           // song length in samples (time of the end entry)
};

inline int32_t tempo_of(const MidiEvent& e) {
    return e.data1 * 65536 + e.data2 * 256 + e.channel;
}
