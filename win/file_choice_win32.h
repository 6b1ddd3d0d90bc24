// Filling the playlist from the Open dialog and from files dropped on the
// main window.
//
// Threads: GUI thread only.
#pragma once

#include <windows.h>
#include <shellapi.h>

// The Open dialog with several files allowed; replaces the playlist's names
// when the user confirms, leaves them on cancel.
void choose_midi_files();
// Menu Open: only while nothing plays does it empty the list and show the
// dialog; either way the current entry becomes the first.
void open_files_command();
// Stops play, replaces the list with the dropped files and plays them.
void drop_files(HDROP drop);
