// Whether the message window is to be shown (the settings file's
// "ShowOutputWindow", the General dialog's "View output msg"), where it
// opens, and which of its lines it keeps. The window itself is the Win32
// layer's (message_window_win32.h).
//
// Threads: GUI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// 0 at program start; 1 when the message window is to be shown.
extern int32_t show_message_window;

constexpr int32_t MESSAGE_WINDOW_WIDTH = 500;
constexpr int32_t MESSAGE_WINDOW_HEIGHT = 200;

// A rectangle on the screen; right and bottom are one past its last pixel.
struct ScreenRect {
    int32_t left, top, right, bottom;
    bool operator==(const ScreenRect&) const = default;
};

// Where the message window opens: beside the main window, so that both stay
// in view: below it, else right of it, else above, else left of it, the first
// that lies inside the work area; below it, pushed inside the work area, when
// none does.
ScreenRect message_window_place(const ScreenRect& main_window, const ScreenRect& work_area);

// The most text (UTF-16 units) the message window holds.
constexpr size_t MESSAGE_WINDOW_TEXT_LIMIT = 60000;

// How many units at the start of `text` go before `incoming` more are added,
// so that the window keeps the newest lines: none while everything fits in
// `limit`; otherwise whole oldest lines, down to three quarters of the limit
// with the new text (so that this happens seldom), or all of it.
size_t message_text_to_drop(std::u16string_view text, size_t incoming, size_t limit);
