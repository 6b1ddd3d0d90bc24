// The Win32 side of filling the playlist: the Open dialog and files dropped
// on the main window.
//
// Threads: GUI thread only.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

// The Open dialog with several files allowed: true with the full path of each
// chosen file, false when cancelled.
bool choose_midi_files(std::vector<std::string>& names);
// Plays the dropped files instead of the list, and releases the drop.
void drop_files(HDROP drop);
