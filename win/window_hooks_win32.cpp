#include "win/window_hooks_win32.h"

#include <windows.h>

#include <cstring>

#include "win/front_end_links.h"
#include "win/main_window.h"
#include "win/main_window_win32.h"
#include "win/message_window_win32.h"
#include "win/window_hooks.h"

namespace {

// Posts a request with its own copy of the text; the handler frees it. A
// request the window can no longer take is dropped here.
void post_text(UINT message, const char* text) {
    const size_t size = std::strlen(text) + 1;
    char* copy = new char[size];
    std::memcpy(copy, text, size);
    if (!PostMessageA(main_window, message, 0, reinterpret_cast<LPARAM>(copy))) delete[] copy;
}

void post_message_line(const char* text) { post_text(WM_PLAYER_MESSAGE, text); }
// On the GUI thread (start-up, the dialogs) the box is shown at once and
// closed before anything goes on: boxes come one after the other, in the order
// of their causes, and nothing plays behind them. Only the play thread posts.
void error_box(const char* text) {
    if (GetCurrentThreadId() == GetWindowThreadProcessId(main_window, nullptr))
        show_error_box(text);
    else
        post_text(WM_PLAYER_ERROR, text);
}
void post_caption() { PostMessageA(main_window, WM_PLAYER_CAPTION, 0, 0); }
void post_status_line() { PostMessageA(main_window, WM_PLAYER_STATUS, 0, 0); }

void show_or_hide(bool shown) {
    if (shown)
        show_message_window_now();
    else
        hide_message_window();
}

}  // namespace

void install_window_hooks() {
    window_hooks.append_message = post_message_line;
    window_hooks.update_caption = post_caption;
    window_hooks.draw_status_line = post_status_line;
    window_hooks.show_error_box = error_box;
    window_hooks.create_message_window = create_message_window;
    window_hooks.destroy_message_window = destroy_message_window;
    front_end.set_trackbar_amplification = set_trackbar_amplification;
    front_end.show_message_window_now = show_or_hide;
}
