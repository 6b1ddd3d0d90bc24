// The play thread of the window program: it walks the playlist, opening the
// current output mode, playing one file and closing the mode for every entry,
// and lets the code the engine returns pick the next entry. The transport
// operations of the toolbar and the menu start, stop, hold and move it.
//
// Threads: every operation here except play_thread_main runs on the GUI
// thread. The play thread talks to the windows only through window_hooks,
// whose requests never wait for the GUI thread, so stop may block the GUI
// thread until the play thread has ended. While the thread runs, the GUI
// thread reaches it only through the command store (gui_interface.h) and the
// pause gate, and the playlist under playlist_lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// 1 from the start of the play thread until it ends.
extern std::atomic<int32_t> playing;
// 1 while the play thread is held by pause.
extern std::atomic<int32_t> paused;
extern std::thread play_thread;

// What plays one entry: the engine's play_file, unless a test puts another in.
using SongPlayer = int32_t (*)(const char* name);
extern SongPlayer play_song;

void start_play_thread();
// Stores CMD_QUIT and waits for the thread to end; does nothing while held.
void stop_play_thread();
// For quitting the program: a held thread is released first, then stopped.
void quit_play_thread();
void toggle_pause();
void previous_entry();
void next_entry();
void play_thread_main();

// Files dropped on the window: stop what plays, play these instead. A held
// thread stays held and goes on with the new list when released.
void play_dropped_files(std::vector<std::string> names);

// Menu Open: shows the dialog (choose fills the names and returns true, or
// returns false when cancelled) only when nothing plays; in every case the
// current entry becomes entry 0.
using FileChooser = bool (*)(std::vector<std::string>& names);
void open_files_command(FileChooser choose);
