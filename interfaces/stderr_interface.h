// The command-line program's control interface: engine messages on standard
// error, one per line, filtered by verbosity (errors always shown); an optional
// progress line while a song renders; stop requests that arrive by signal or
// end the song that plays.
//
// The terminal interface (terminal_interface.h) shares the message, status-line
// and stop parts of this one.
//
// Threads: everything runs on the thread that plays, except request_quit, which
// a signal handler may call.
#pragma once

#include <cstdint>

#include "engine/settings.h"

extern ControlInterface stderr_interface;

// Fills stderr_interface and makes it current_interface.
void install_stderr_interface(int32_t verbosity, bool show_progress);

// An interface that prints its messages with stderr_message and has nothing to
// open; the caller adds its own operations.
ControlInterface stderr_based_interface(const char* id_name, int32_t id_letter, int32_t verbosity);

int32_t stderr_message(int32_t kind, int32_t level, const char* format, ...) SONIVERA_PRINTF(3, 4);

// One status line kept at the bottom of standard error: messages are printed
// above it and it is drawn again after them.
void show_status_line(const char* text);
void clear_status_line();

// Asks the song that plays to stop and the program to end (async-signal-safe).
void request_quit();
bool quit_requested();

// Asks the song that plays to end, the program going on with the next one (its
// output is cut at the time limit, or can take no more).
void request_song_end();
bool song_end_requested();

// The command that a stop request or a song end asks for, else CMD_NONE.
int32_t pending_stop_command();

// Forgets the per-song state (song end request, progress clock) at the start of a song.
void begin_song_timing();
// Which render of the song plays (the volume choice may render it more than
// once); the progress line names any after the first.
void set_progress_render(int32_t number);

// Whole seconds in a number of output samples at the current rate.
int32_t play_seconds(int32_t samples);

// "m:ss" for a number of output samples at the current rate.
void format_play_time(char* buffer, int32_t size, int32_t samples);
