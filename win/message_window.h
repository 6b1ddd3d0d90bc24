// Whether the message window is to be shown (the settings file's
// "ShowOutputWindow", the General dialog's "View output msg"). The window
// itself is the Win32 layer's (message_window_win32.h).
//
// Threads: GUI thread only.
#pragma once

#include <cstdint>

// 0 at program start; 1 when the message window is to be shown.
extern int32_t show_message_window;
