#include "win/message_window_win32.h"

#include "win/main_window_win32.h"
#include "win/message_window.h"

HWND message_window = nullptr;

void create_message_window() {
    message_window = CreateWindowExA(WS_EX_CLIENTEDGE | WS_EX_TOOLWINDOW | WS_EX_DLGMODALFRAME, "EDIT", "",
                                     WS_THICKFRAME | WS_VSCROLL | ES_READONLY | ES_AUTOVSCROLL | ES_MULTILINE,
                                     CW_USEDEFAULT, 30, 500, 200, nullptr, nullptr, program_instance, nullptr);
    if (show_message_window) show_message_window_now();
}

void show_message_window_now() {
    if (message_window != nullptr) ShowWindow(message_window, SW_SHOWNOACTIVATE);
}

void hide_message_window() {
    if (message_window != nullptr) ShowWindow(message_window, SW_HIDE);
}

void append_message_text(const char* text) {
    if (message_window != nullptr && IsWindow(message_window))
        SendMessageA(message_window, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text));
}

void destroy_message_window() {
    if (message_window != nullptr && IsWindow(message_window)) DestroyWindow(message_window);
    message_window = nullptr;
}
