// What the settings file and the dialogs need from the Win32 side of the
// main window and the message window: moving the volume slider, and showing
// or hiding the message window. The program entry fills the record before it
// loads the configuration; a slot left empty does nothing (tests fill it with
// their own recorders).
//
// Threads: the GUI thread only.
#pragma once

#include <cstdint>

struct FrontEndLinks {
    // Moves the volume slider to the amplification (set_trackbar_amplification).
    void (*set_trackbar_amplification)(int32_t amplification);
    // Shows or hides the message window; the flag show_message_window is the
    // caller's to set.
    void (*show_message_window_now)(bool shown);
};

extern FrontEndLinks front_end;

void move_volume_slider(int32_t amplification);
void show_or_hide_message_window(bool shown);
// The error box "Sonivera95" with the text, through the window hooks.
void show_error_box_request(const char* text);
