// The window program's control interface: engine messages become lines of the
// message window, the file name the window title, the song length and play
// position the status line; transport and volume commands wait in a one-slot
// store until the play thread fetches them with read. Text the readers write
// for the standard streams comes here too (print_to_stream), as verbose info.
//
// The window side goes through window_hooks (win/window_hooks.h).
//
// Threads: read, message, file_name, total_time and current_time run on the
// play thread while a song plays; message also on the GUI thread while nothing
// plays (the two never overlap, so the line buffer needs no lock). The command
// store is written on the GUI thread and read on the play thread, each side
// under command_store_lock. The shown times are written on the play thread and
// read by the status line on the GUI thread. The pause gate is closed and
// opened on the GUI thread and waited at by the play thread in read, where it
// holds no lock.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>

#include "engine/settings.h"

// The record the window program installs as current_interface.
extern ControlInterface gui_interface;

// Clears every field of the record, then fills it with the operations below;
// also sends the standard streams' text to the message window.
void install_gui_interface(ControlInterface* record);

int32_t gui_open(int32_t, int32_t);
void gui_close();
int32_t gui_read(int32_t* value);
int32_t gui_message(int32_t kind, int32_t level, const char* format, ...) SONIVERA_PRINTF(3, 4);
int32_t gui_vmessage(int32_t kind, int32_t level, const char* format, va_list args);
void gui_file_name(const char* name);
void gui_total_time(int32_t samples);
void gui_current_time(int32_t samples);

// One formatted message and its line end fit; a longer text is cut.
constexpr int32_t MESSAGE_LINE_BYTES = 4096;

// The command store. A new command replaces one not yet fetched.
extern std::mutex command_store_lock;
extern int32_t pending_command;
extern int32_t pending_volume_delta;
extern int32_t applied_amplification;

// GUI thread: stores a command (CMD_QUIT, CMD_NEXT, CMD_PREVIOUS_FILE,
// CMD_FORWARD, CMD_BACK) as one step.
void store_command(int32_t command);
// GUI thread: the volume slider now reads `amplification`; the change from
// applied_amplification waits as CMD_VOLUME (nothing is stored for no change).
void store_volume_change(int32_t amplification);
// Settings load and General dialog: the amplification the slider stands for.
void set_applied_amplification(int32_t amplification);
// Drops a stored command of this code (a stop that the ended thread never read).
void forget_command(int32_t command);

// Song length and play position as shown, in minutes and seconds; they keep
// their values after play ends.
extern std::atomic<int32_t> total_minutes;
extern std::atomic<int32_t> total_seconds;
extern std::atomic<int32_t> shown_minutes;
extern std::atomic<int32_t> shown_seconds;

// The pause gate: while held, the play thread waits at its next read.
void hold_play_thread();
void release_play_thread();
// Whether the play thread is waiting at the gate now; the wait gives up after
// timeout_ms and tells whether it came.
bool play_thread_waiting();
bool wait_for_play_thread_at_gate(int32_t timeout_ms);
