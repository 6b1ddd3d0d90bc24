// What the rest of the Windows program asks of the main window: error boxes,
// the volume slider, the caption and the status line. The Win32 layer
// (main_window_win32.cpp) implements them.
//
// Threads: GUI thread only. The play thread reaches the caption and the status
// line through the window hooks, which post requests to the GUI thread.
#pragma once

#include <cstdint>

// A modal box owned by the main window, captioned "Sonivera95", with the error
// icon and an OK button.
void show_error_box(const char* text);

// Moves the volume slider to 800 - amplification (limited to 0..800).
void set_trackbar_amplification(int32_t amplification);
// The slider's amplification, 1..800, loudest at the top.
int32_t read_trackbar_amplification();

// The title from the current playlist entry, or "Sonivera95".
void update_caption();
// Track number, play position and song length, and "0dB" beside the slider.
void draw_status_line();
// The two etched lines that part the toolbar, the slider and the status line.
void draw_frame_lines();
