// The read-only message window: an edit control used as a top-level tool
// window, to which every shown engine message adds a line.
//
// Threads: GUI thread only; the play thread's lines arrive as posted requests.
#pragma once

#include <windows.h>

extern HWND message_window;

// Creates the window, shown at once only when show_message_window is 1.
void create_message_window();
void show_message_window_now();
void hide_message_window();
// Inserts text at the current selection, replacing it; dropped without a window.
void append_message_text(const char* text);
void destroy_message_window();
