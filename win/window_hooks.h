// The requests that the GUI control interface and the play thread make of the
// program's windows: message-window lines, the title, the status line and error
// boxes. The Win32 layer fills the record at start-up; a slot left empty drops
// its request, which is also what happens before start-up and in tests that
// leave it alone.
//
// Threads: append_message, update_caption, draw_status_line and show_error_box
// are called on the play thread while a song plays (and on the GUI thread at
// other times). They must hand the request to the GUI thread without waiting
// for it (post, never send): the GUI thread blocks while it stops the play
// thread, and a request that waited for it would never end. A text argument
// lives only for the call, so a posted request carries its own copy. Requests
// keep their order. create_message_window and destroy_message_window are
// called on the GUI thread only.
#pragma once

struct WindowHooks {
    // Inserts one formatted line, ended by "\r\n", at the message window's
    // selection (when the window exists).
    void (*append_message)(const char* text);
    // Sets the main window's title from the current playlist entry.
    void (*update_caption)();
    // Redraws the status line from the playlist and the shown times.
    void (*draw_status_line)();
    // A modal error box captioned "Sonivera95". On the GUI thread it is shown
    // and closed before the call returns; from the play thread it is posted.
    void (*show_error_box)(const char* text);
    // Create (hidden unless the setting shows it) and destroy the message window.
    void (*create_message_window)();
    void (*destroy_message_window)();
};

inline WindowHooks window_hooks{};
