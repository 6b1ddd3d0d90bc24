// The control interface for playing on the sound card from a terminal: keys
// control the song (space pause, q quit, n/p next/previous file, arrows skip 5
// seconds, +/- volume) and a status line shows the file, its place in the list,
// the position and the length. Messages are those of the standard-error
// interface.
//
// Threads: the thread that plays; the terminal is restored by close, which the
// program also calls on every way out.
#pragma once

#include <cstdint>

#include "engine/settings.h"

extern ControlInterface terminal_interface;

// Fills terminal_interface, makes it current_interface and puts the terminal into
// key mode (keys are read only when standard input is a terminal).
void install_terminal_interface(int32_t verbosity);

// The place of the file about to play in the list, counting from 1.
void set_terminal_track(int32_t number, int32_t count);

constexpr int32_t SKIP_SECONDS = 5;
constexpr int32_t VOLUME_STEP = 10;
constexpr int32_t KEY_PAUSE = ' ';

// The engine command for a key, with its value in *value, or CMD_NONE.
int32_t command_for_key(int32_t key, int32_t rate, int32_t* value);
