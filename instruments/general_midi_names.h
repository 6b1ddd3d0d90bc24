// The names of the 128 General MIDI programs, as the standard gives them.
#pragma once

#include <cstdint>

// The name of program 0..127; null for any other number.
const char* general_midi_program_name(int32_t program);
